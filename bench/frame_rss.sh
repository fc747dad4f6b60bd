#!/usr/bin/env bash
# The agent's weight as a user's desktop carries it, on a fresh X server (no GTK program
# has run on it) and a private D-Bus session with a stand-in tray host (scripts/session.sh):
#   - start to tray: exec to RegisterStatusNotifierItem seen by the stand-in watcher,
#     the median of 10 starts tray-only (a device key is set) and 10 with the window
#     shown at start (none is set);
#   - tray-only memory 10 s and 5 min after start: RSS, PSS and anonymous memory of the
#     agent and everything it started, the agent's own threads (idle blocking-pool threads
#     end after 30 s), and which heavy libraries the agent maps (GTK, GDK, WebKit,
#     JavaScriptCore, LLVM, a GL driver: there should be none);
#   - with the window shown (a second launch), 30 s after a window-manager close, and
#     after a second show.
# Build for use: cmake -S . -B build-release -G Ninja -DKV_TESTING=OFF -DCMAKE_BUILD_TYPE=Release
# Usage: bench/frame_rss.sh [--quick] [BIN_DIR]   (--quick: 30 s instead of 5 min)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
long=300
if [ "${1:-}" = "--quick" ]; then long=30; shift; fi
bin="$(cd "${1:-$here/../build/bin}" && pwd)"
wm_close="$here/../apps/shell/app/tests/wm_close.py"
. "$here/../scripts/session.sh"
kv_session_begin bench --home
work="$KV_WORK"
export NO_AT_BRIDGE=1
mkdir -p "$HOME/.kestrelon"
kv_session_display
kv_session_bus
kv_session_watcher_start
agent=""
end_agent() { kv_end_process "$agent"; }
kv_on_exit end_agent
device_key() { printf '{\n  "api_key": "bench-device-key"\n}\n' >"$HOME/.kestrelon/config.json"; }

# Start to tray: the watcher's "registered" line, timed by a reader that waits for it.
start_to_tray() {
  /usr/bin/python3 - "$bin/quessel-shell" "$KV_WATCHER_LOG" <<'PY'
import signal, subprocess, sys, time
agent, out = sys.argv[1], sys.argv[2]
def registered():
    with open(out) as f:
        return sum(1 for line in f if line.startswith("registered "))
times = []
for _ in range(10):
    seen = registered()
    t0 = time.monotonic()
    p = subprocess.Popen([agent], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    while registered() == seen:
        if p.poll() is not None:
            sys.exit("the agent ended before its tray registered")
        time.sleep(0.001)
    times.append((time.monotonic() - t0) * 1000)
    p.send_signal(signal.SIGTERM)
    p.wait()
    time.sleep(0.5)
times.sort()
print("median %.0f ms (min %.0f, max %.0f)" % ((times[4] + times[5]) / 2, times[0], times[-1]))
PY
}

descendants() {
  local p="$1"
  echo "$p"
  for c in $(pgrep -P "$p" || true); do descendants "$c"; done
}
report() {
  local label="$1" rss=0 pss=0 anon=0 n=0 names=""
  for p in $(descendants "$agent"); do
    [ -r "/proc/$p/status" ] || continue
    r=$(awk '/^VmRSS:/{print $2}' "/proc/$p/status")
    a=$(awk '/^RssAnon:/{print $2}' "/proc/$p/status")
    s=$(awk '/^Pss:/{print $2}' "/proc/$p/smaps_rollup" 2>/dev/null || echo 0)
    rss=$((rss + ${r:-0})); pss=$((pss + ${s:-0})); anon=$((anon + ${a:-0})); n=$((n + 1))
    names="$names $(cat "/proc/$p/comm")"
  done
  printf '%-26s processes=%d rss=%d MiB pss=%d MiB anon=%d MiB agent threads=%d (%s)\n' \
    "$label" "$n" $((rss / 1024)) $((pss / 1024)) $((anon / 1024)) "$(ls "/proc/$agent/task" | wc -l)" "${names# }"
}
heavy() {
  local libs
  libs=$(grep -oE '[^/ ]*(libwebkit2gtk|libjavascriptcoregtk|libgtk-3|libgdk-3|libLLVM|_dri\.so)[^/ ]*' \
    "/proc/$agent/maps" 2>/dev/null | sort -u | tr '\n' ' ' || true)
  printf '%-26s %s\n' "heavy libraries ($1)" "${libs:-none}"
}
viewable() { xwininfo -name Kestrelon 2>/dev/null | grep -q IsViewable; }
hidden() { ! viewable; }

device_key
printf '%-26s %s\n' "start to tray, tray-only" "$(start_to_tray)"
rm -f "$HOME/.kestrelon/config.json"
printf '%-26s %s\n' "start to tray, window" "$(start_to_tray)"
device_key

"$bin/quessel-shell" >"$work/agent.out" 2>&1 &
agent=$!
sleep 10
report "tray-only, 10 s"
heavy "tray-only"
sleep $((long - 10))
report "tray-only, $long s"
"$bin/quessel-shell" >/dev/null 2>&1  # a second launch shows the window
kv_wait_until 30 viewable || { echo "the window did not show"; exit 1; }
sleep 5
report "window shown"
heavy "window shown"
/usr/bin/python3 "$wm_close" Kestrelon
# A close that did not reach the window would measure the window still open.
kv_wait_until 10 hidden || { echo "the close did not hide the window"; exit 1; }
sleep 30
report "30 s after the close"
heavy "after the close"
t0=$(date +%s%N)
"$bin/quessel-shell" >/dev/null 2>&1
kv_wait_until 30 viewable || { echo "the window did not show again"; exit 1; }
printf '%-26s %d ms\n' "second show to mapped" $((($(date +%s%N) - t0) / 1000000))
sleep 5
report "second show"
