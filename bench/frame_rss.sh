#!/usr/bin/env bash
# Prints the agent's memory across all its processes (the agent and every descendant,
# WebKit's web and network processes included): first tray-only (a device key is
# configured, so the window stays hidden and no web view exists), then with the window
# shown (a second launch surfaces it). Runs on a private Xvfb and D-Bus session.
# Usage: bench/frame_rss.sh [BIN_DIR]   (default: build/bin)
set -euo pipefail
bin="${1:-$(dirname "$0")/../build/bin}"
work="$(mktemp -d /tmp/kv-bench-XXXXXX)"
pids=()
agent=""
session=""
# The session ends by ending the agent inside it: dbus-run-session then stops its own bus
# daemon, and the accessibility bus started on it goes with it. Killing dbus-run-session
# first would leave both bus daemons running.
cleanup() {
  [ -n "$agent" ] && kill "$agent" 2>/dev/null
  if [ -n "$session" ]; then
    for _ in $(seq 1 50); do kill -0 "$session" 2>/dev/null || break; sleep 0.1; done
  fi
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

export HOME="$work/home" XDG_RUNTIME_DIR="$work/run"
mkdir -p "$HOME/.kestrelon" && mkdir -m 700 "$XDG_RUNTIME_DIR"
printf '{\n  "api_key": "bench-device-key"\n}\n' >"$HOME/.kestrelon/config.json"
unset WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS

exec 3>"$work/display"
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
pids+=($!)
exec 3>&-
for _ in $(seq 1 100); do [ -s "$work/display" ] && break; sleep 0.1; done
export DISPLAY=":$(head -n1 "$work/display")"

dbus-run-session -- "$bin/quessel-shell" >"$work/agent.out" 2>&1 &
pids+=($!)
session=$!
for _ in $(seq 1 100); do
  agent="$(pgrep -P "$session" -x quessel-shell || true)"
  [ -n "$agent" ] && break
  sleep 0.1
done
[ -n "$agent" ] || { echo "the agent did not start"; cat "$work/agent.out"; exit 1; }

descendants() {
  local p="$1"
  echo "$p"
  for c in $(pgrep -P "$p" || true); do descendants "$c"; done
}
report() {
  local label="$1" rss=0 pss=0 n=0 names=""
  for p in $(descendants "$agent"); do
    [ -r "/proc/$p/status" ] || continue
    r=$(awk '/^VmRSS:/{print $2}' "/proc/$p/status")
    s=$(awk '/^Pss:/{print $2}' "/proc/$p/smaps_rollup" 2>/dev/null || echo 0)
    rss=$((rss + ${r:-0})); pss=$((pss + ${s:-0})); n=$((n + 1))
    names="$names $(cat "/proc/$p/comm")"
  done
  printf '%-14s processes=%d rss_total=%d MiB pss_total=%d MiB (%s)\n' \
    "$label" "$n" $((rss / 1024)) $((pss / 1024)) "${names# }"
}

sleep 3
report "tray-only"
"$bin/quessel-shell" >/dev/null 2>&1  # a second launch shows the window
for _ in $(seq 1 100); do
  xwininfo -name Kestrelon 2>/dev/null | grep -q IsViewable && break
  sleep 0.1
done
sleep 4  # let the page load and settle
report "window shown"
