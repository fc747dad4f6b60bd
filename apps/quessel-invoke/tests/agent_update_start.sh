#!/usr/bin/env bash
# The agent (quessel-shell) on a private X server and D-Bus session, with HOME and the
# update settings already in the environment (the calling test prepared them): waits at
# most 30 s after start for the installer to record its run, then ends the agent.
# Usage: agent_update_start.sh BIN_DIR INSTALLER_RECORD
set -uo pipefail
bin="$1"
record="$2"
work="$(mktemp -d /tmp/kv-agent-update-XXXXXX)"
xvfb_pid=""
session_pid=""
agent_pid=""
cleanup() {
  [ -n "$agent_pid" ] && kill "$agent_pid" 2>/dev/null
  if [ -n "$session_pid" ]; then
    for _ in $(seq 1 50); do kill -0 "$session_pid" 2>/dev/null || break; sleep 0.1; done
    kill "$session_pid" 2>/dev/null
    wait "$session_pid" 2>/dev/null
  fi
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*"
  cat "$work/agent.log" "$HOME"/.kestrelon/logs/* 2>/dev/null
  exit 1
}

export XDG_RUNTIME_DIR="$work/run"
mkdir -m 700 "$XDG_RUNTIME_DIR"
unset WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS
exec 3>"$work/display"
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
xvfb_pid=$!
exec 3>&-
for _ in $(seq 1 100); do [ -s "$work/display" ] && break; sleep 0.1; done
[ -s "$work/display" ] || fail "Xvfb did not start"
export DISPLAY=":$(head -n1 "$work/display")"

dbus-run-session -- "$bin/quessel-shell" >"$work/agent.log" 2>&1 &
session_pid=$!
started=$(date +%s)
for _ in $(seq 1 300); do
  [ -z "$agent_pid" ] && agent_pid="$(pgrep -P "$session_pid" -x quessel-shell)"
  [ -s "$record" ] && break
  sleep 0.1
done
[ -s "$record" ] || fail "the installer did not run within 30 s of start"
echo "installer ran $(( $(date +%s) - started )) s after start"
echo "PASS"
