#!/usr/bin/env bash
# What a window program can do to the agent through the window link, measured on the
# agent's side with a stand-in window program (bench/window_link_standin.py) in place of
# quessel-window, on a private X server and D-Bus session (scripts/session.sh):
#   - 30 s of `state` invokes from a program that never reads its answers: the agent's
#     RSS at its peak (VmHWM) and 10 s after the flood ends;
#   - the same from a program that reads and throws its answers away (a page posting
#     calls without awaiting them);
#   - 20 s of lines that are not JSON objects, and 20 s of objects whose fields have the
#     wrong type (bad ids, unknown commands...);
#   - for each: the log lines written, and whether the agent answers afterwards: once the
#     flood ends, the window is shown (a second launch, as the tray's Open does: the agent
#     lets go of a program that never reads and, after a few restarts, waits for the next
#     show) and the stand-in that runs then, whichever it is, asks for `state` once.
# Log lines are every line the run's fresh profile logged, start-up included.
# Build for use: cmake -S . -B build-release -G Ninja -DKV_TESTING=OFF -DCMAKE_BUILD_TYPE=Release
# Usage: bench/window_link_flood.sh [BIN_DIR]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
bin="$(cd "${1:-$here/../build-release/bin}" && pwd)"
. "$here/../scripts/session.sh"
kv_session_begin flood --home
work="$KV_WORK"
export NO_AT_BRIDGE=1
kv_session_display
kv_session_bus
kv_session_watcher_start
# The agent finds its window program beside its own executable: a copy of the agent
# with the stand-in beside it.
mkdir -p "$work/agent"
cp "$bin/quessel-shell" "$work/agent/quessel-shell"
cp "$here/window_link_standin.py" "$work/agent/quessel-window"
chmod +x "$work/agent/quessel-window"
agent=""
end_agent() { kv_end_process "$agent" || true; }
kv_on_exit end_agent

kib() { awk -v k="$2" '$1 == k":" { print $2 }' "/proc/$1/status" 2>/dev/null || echo 0; }
log_lines() { cat "$HOME"/.kestrelon/logs/* 2>/dev/null | wc -l; }

# One run: a fresh profile (no device key, so the window is shown at start and the
# stand-in starts with the agent) in MODE for SECONDS.
run() {
  local mode="$1" seconds="$2" label="$3" peak=0 rss lines answered
  rm -rf "$HOME/.kestrelon" "$work/answered"
  mkdir -p "$HOME/.kestrelon"
  export KV_STANDIN_MODE="$mode" KV_STANDIN_ANSWERED="$work/answered"
  export KV_STANDIN_UNTIL=$(( $(date +%s) + seconds + 2 ))
  "$work/agent/quessel-shell" >"$work/agent-$mode.out" 2>&1 &
  agent=$!
  while [ "$(date +%s)" -lt "$KV_STANDIN_UNTIL" ]; do
    rss=$(kib "$agent" VmRSS)
    [ "${rss:-0}" -gt "$peak" ] && peak=$rss
    # A guard for the machine, not a measure: the run stops past 4 GiB.
    if [ "${rss:-0}" -gt $((4 << 20)) ]; then echo "$label: past 4 GiB, stopped"; break; fi
    sleep 0.2
  done
  "$work/agent/quessel-shell" >>"$work/agent-$mode.out" 2>&1 || echo "$label: the second launch failed"
  sleep 10
  rss=$(kib "$agent" VmRSS)
  peak=$(( $(kib "$agent" VmHWM) > peak ? $(kib "$agent" VmHWM) : peak ))
  lines=$(log_lines)
  answered=no
  if [ -s "$work/answered" ]; then answered=yes; fi
  printf '%-34s peak %5d MiB, 10 s after %5d MiB, log lines %6d, answered afterwards: %s\n' \
    "$label" $((peak / 1024)) $((rss / 1024)) "$lines" "$answered"
  kv_end_process "$agent" || true
  agent=""
}

run never-reads 30 "flood, never reads (30 s)"
run reads 30 "flood, reads (30 s)"
run garbage 20 "lines not JSON objects (20 s)"
run bad-types 20 "fields of the wrong type (20 s)"
