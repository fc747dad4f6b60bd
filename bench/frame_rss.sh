#!/usr/bin/env bash
# Prints the agent's memory across all its processes (the agent and every descendant,
# WebKit's web and network processes included): first tray-only (a device key is
# configured, so the window stays hidden and no web view exists), then with the window
# shown (a second launch surfaces it). Runs on a private X server and D-Bus session
# (scripts/session.sh).
# Usage: bench/frame_rss.sh [BIN_DIR]   (default: build/bin)
set -euo pipefail
bin="${1:-$(dirname "$0")/../build/bin}"
. "$(dirname "$0")/../scripts/session.sh"
kv_session_begin bench --home
mkdir -p "$HOME/.kestrelon"
printf '{\n  "api_key": "bench-device-key"\n}\n' >"$HOME/.kestrelon/config.json"
kv_session_display
kv_session_bus

"$bin/quessel-shell" >"$KV_WORK/agent.out" 2>&1 &
agent=$!
kv_on_exit kv_end_process "$agent"
# Started: it listens for second launches.
sock_ready() { compgen -G "$XDG_RUNTIME_DIR/*/*-sic.sock" >/dev/null; }
kv_wait_until 30 sock_ready || { echo "the agent did not start"; cat "$KV_WORK/agent.out"; exit 1; }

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

# The figures are taken after a fixed settling time, the same on every run.
sleep "$(kv_scaled 3)"
report "tray-only"
"$bin/quessel-shell" >/dev/null 2>&1  # a second launch shows the window
viewable() { xwininfo -name Kestrelon | grep -q IsViewable; }
kv_wait_until 30 viewable || { echo "the window did not show"; exit 1; }
web_process() { descendants "$agent" | xargs -r -I{} cat /proc/{}/comm 2>/dev/null | grep -q WebKitWebProc; }  # comm keeps 15 characters
kv_wait_until 30 web_process || { echo "no web process for the window"; exit 1; }
sleep "$(kv_scaled 4)"  # the page loads and settles
report "window shown"
