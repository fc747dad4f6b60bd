#!/usr/bin/env bash
# The agent (quessel-shell) on a private X server and D-Bus session, with HOME and the
# update settings already in the environment (the calling test prepared them): waits at
# most 30 s (times KV_TIMEOUT_SCALE) after start for the installer to record its run,
# then ends the agent.
# Usage: agent_update_start.sh BIN_DIR INSTALLER_RECORD
set -uo pipefail
bin="$1"
record="$2"
. "$(dirname "$0")/../../../scripts/session.sh"
kv_session_begin agent-update
work="$KV_WORK"
fail() {
  echo "FAIL: $*"
  cat "$work/agent.log" "$HOME"/.kestrelon/logs/* 2>/dev/null
  exit 1
}

kv_session_display
kv_session_bus
"$bin/quessel-shell" >"$work/agent.log" 2>&1 &
agent_pid=$!
kv_on_exit kv_end_process "$agent_pid"
started=$(date +%s)
kv_wait_until 30 test -s "$record" || fail "the installer did not run within $(kv_scaled 30) s of start"
echo "installer ran $(( $(date +%s) - started )) s after start"
echo "PASS"
