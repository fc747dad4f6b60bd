#!/usr/bin/env bash
# The agent as a user meets it, on a private X server and D-Bus session: without a
# display, or without a single-instance lock, it ends with 1 and says why; with one it shows its window, and a second
# launch hands over to it and ends with 0 while the first keeps running, also beside
# 200 idle connections on its socket and under a runtime folder too long for a socket
# path; a logout's SIGTERM and SIGHUP end it through its clean-up. The window
# lives in its own program: a window-manager close hides it and that program ends, the
# next show starts it again; without it the agent goes on in the tray; it opens no
# inspector for WEBKIT_INSPECTOR_HTTP_SERVER.
# Usage: frame_integration.sh BIN_DIR
set -uo pipefail
bin="$1"
. "$(dirname "$0")/../../../../scripts/session.sh"
kv_session_begin frame --home
work="$KV_WORK"
agent_pid=""
no_window() { ! xwininfo -name Kestrelon >/dev/null 2>&1; }
process_gone() { ! kill -0 "$1" 2>/dev/null; }
# Ends the agent and waits for its window program to go with it, so that the next step
# never mistakes the old window for the new agent's.
end_agent() {
  local windows=""
  [ -n "$agent_pid" ] && windows="$(pgrep -P "$agent_pid" -x quessel-window)"
  kv_end_process "$agent_pid"
  agent_pid=""
  for w in $windows; do kv_wait_until 10 process_gone "$w"; done
  kv_wait_until 10 no_window
}
kv_on_exit end_agent
fail() {
  echo "FAIL: $*"
  [ -f "$work/agent.log" ] && { echo "--- agent output"; cat "$work/agent.log"; }
  cat "$HOME"/.kestrelon/logs/* 2>/dev/null
  exit 1
}
start_agent() {
  "$bin/quessel-shell" >>"$work/agent.log" 2>&1 &
  agent_pid=$!
}
running() { kill -0 "$agent_pid"; }

# 1. No display: the application cannot be built.
rc=0
env -u DISPLAY "$bin/quessel-shell" >"$work/nodisplay.out" 2>&1 || rc=$?
[ "$rc" -eq 1 ] || fail "without DISPLAY the exit code is $rc, not 1"
grep -q "the application shell failed to start.*display" "$work/nodisplay.out" ||
  fail "no error line naming the display on standard error: $(cat "$work/nodisplay.out")"
grep -qs "ERROR quessel_shell_lib: the application shell failed to start error=.*display" "$HOME"/.kestrelon/logs/* ||
  fail "the log holds no error event naming the display"

# 2. A private X server on a free display and a session bus.
kv_session_display
kv_session_bus

# 2b. No single-instance lock can be set up (the runtime folder is a file): the agent
# does not run unguarded, where every launch would be an agent; it ends with 1 and says why.
: >"$work/not-a-folder"
rc=0
XDG_RUNTIME_DIR="$work/not-a-folder" timeout "$(kv_scaled 10)" "$bin/quessel-shell" >"$work/noguard.out" 2>&1 || rc=$?
[ "$rc" -eq 1 ] || fail "without a single-instance lock the exit code is $rc, not 1: $(cat "$work/noguard.out")"
grep -q "the application shell failed to start: cannot set up the single-instance lock: .*not-a-folder" "$work/noguard.out" ||
  fail "no error line naming the single-instance lock on standard error: $(cat "$work/noguard.out")"
grep -qs "ERROR quessel_shell_lib: the application shell failed to start error=.*single-instance lock" "$HOME"/.kestrelon/logs/* ||
  fail "the log holds no error event naming the single-instance lock"

# 3. A web view runtime that is missing altogether is a fatal error at start: 101 with
# the panic record.
rc=0
WEBKIT_EXEC_PATH="$work/no-webkit" "$bin/quessel-shell" >"$work/noruntime.out" 2>&1 || rc=$?
[ "$rc" -eq 101 ] || fail "without the web view runtime the exit code is $rc, not 101: $(cat "$work/noruntime.out")"
grep -qs "PANIC - the agent is aborting.*the web view runtime is missing" "$HOME"/.kestrelon/logs/* ||
  fail "no panic record names the missing web view runtime"
rm -rf "$XDG_RUNTIME_DIR"/*

# 4. The first launch (fresh HOME: no device key, so it shows its window).
start_agent
sock_ready() { compgen -G "$XDG_RUNTIME_DIR/*/*-sic.sock" >/dev/null; }
kv_wait_until 20 sock_ready || fail "the first instance does not listen for second launches"
running || fail "the agent did not start"

viewable() { xwininfo -name Kestrelon | grep -q "Map State: IsViewable"; }
kv_wait_until 20 viewable || fail "the main window did not become visible"

# 5. A second launch with arguments hands over and ends with 0 within 5 s.
rc=0
timeout "$(kv_scaled 5)" "$bin/quessel-shell" --from-test "two words" >"$work/second.out" 2>&1 || rc=$?
[ "$rc" -eq 0 ] || fail "the second launch ended with $rc: $(cat "$work/second.out")"
handed() { cat "$work/agent.log" "$HOME"/.kestrelon/logs/* 2>/dev/null | grep -q "second instance attempted; surfacing the UI"; }
kv_wait_until 20 handed || fail "the running agent did not log the second launch"
running 2>/dev/null || fail "the first instance ended"
viewable || fail "the main window is not visible after the second launch"
size="$(xwininfo -name Kestrelon | awk '/^  Width:/{w=$2} /^  Height:/{h=$2} END{print w "x" h}')"
[ "$size" = "900x640" ] || fail "the window is $size, not 900x640"

# 6. The next start puts the window back where it was saved.
end_agent
printf '{"x":40,"y":50,"width":1000.0,"height":700.0}' >"$HOME/.kestrelon/window-state.json"
start_agent
running || fail "the agent did not start again"
placed() {
  xwininfo -name Kestrelon | awk '/Absolute upper-left X/{x=$4} /Absolute upper-left Y/{y=$4} /^  Width:/{w=$2}
    /^  Height:/{h=$2} /Map State: IsViewable/{v=1} END{exit !(v && x==40 && y==50 && w==1000 && h==700)}'
}
kv_wait_until 20 placed || fail "the saved geometry was not applied: $(xwininfo -name Kestrelon | grep -E 'Absolute|Width|Height')"

# 7. Odd files in the data directory: a FIFO as protection.json (it once blocked the
# start until someone wrote to it) and a window size no desktop has. The agent starts,
# says why it does not re-arm, shows its window within the 1280x800 screen, and a second
# launch is answered.
end_agent
rm -f "$HOME/.kestrelon/protection.json"
mkfifo "$HOME/.kestrelon/protection.json"
printf '{"x":0,"y":0,"width":1e308,"height":5e9}' >"$HOME/.kestrelon/window-state.json"
start_agent
kv_wait_until 20 viewable || fail "the main window did not become visible with a FIFO as protection.json"
unreadable_logged() {
  grep -qs "not re-arming: the protection flag file exists but cannot be read.*not a regular file" "$HOME"/.kestrelon/logs/*
}
kv_wait_until 10 unreadable_logged || fail "no log line names the unreadable protection.json"
fits() {
  xwininfo -name Kestrelon | awk '/^  Width:/{w=$2} /^  Height:/{h=$2} END{exit !(w > 0 && w <= 1280 && h > 0 && h <= 800)}'
}
fits || fail "the window is not within the screen: $(xwininfo -name Kestrelon | grep -E 'Width|Height')"
rc=0
timeout "$(kv_scaled 5)" "$bin/quessel-shell" >"$work/second.out" 2>&1 || rc=$?
[ "$rc" -eq 0 ] || fail "the second launch beside a FIFO protection.json ended with $rc"

# 8. 200 idle connections of this user on the socket, opened again as the agent drops
# them, then 20 second launches in a row: each hands over, none becomes a second agent.
sock="$(compgen -G "$XDG_RUNTIME_DIR/*/*-sic.sock")"
handovers_before="$(cat "$HOME"/.kestrelon/logs/* | grep -c "second instance attempted; surfacing the UI")"
python3 - "$sock" >"$work/flood.out" 2>&1 <<'PY' &
import select, socket, sys
path, conns, poller, ready = sys.argv[1], {}, select.poll(), False
while True:
    while len(conns) < 200:
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.connect(path)
        conns[s.fileno()] = s
        poller.register(s, select.POLLIN)
    if not ready:
        print("open", flush=True)
        ready = True
    for fd, _ in poller.poll(5):
        poller.unregister(fd)
        conns.pop(fd).close()
PY
flood_pid=$!
flood_open() { grep -qx open "$work/flood.out" || ! kill -0 "$flood_pid"; }
kv_wait_until 10 flood_open
grep -qx open "$work/flood.out" || fail "the idle connections could not be opened: $(cat "$work/flood.out")"
for i in $(seq 1 20); do
  rc=0
  timeout "$(kv_scaled 10)" "$bin/quessel-shell" >"$work/second.out" 2>&1 || rc=$?
  [ "$rc" -eq 0 ] || { kill "$flood_pid"; fail "second launch $i beside 200 idle connections ended with $rc: $(cat "$work/second.out")"; }
done
kill "$flood_pid"
wait "$flood_pid" 2>/dev/null
kill -0 "$agent_pid" 2>/dev/null || fail "the first instance ended during the second launches"
surfaced() { [ "$(cat "$HOME"/.kestrelon/logs/* | grep -c "second instance attempted; surfacing the UI")" -ge "$1" ]; }
kv_wait_until 10 surfaced $((handovers_before + 20)) || fail "the running agent did not take all 20 hand-overs"

# 9. A logout (SIGTERM, then SIGHUP) ends the agent through its own clean-up,
# run once, and by SIGTERM; its window program goes with it.
endings() { cat "$HOME"/.kestrelon/logs/* | grep -c "INFO quessel_shell_lib: ending on SIG"; }
endings_before="$(endings)"
windows="$(pgrep -P "$agent_pid" -x quessel-window)"
[ -n "$windows" ] || fail "no window program before the logout"
kill -TERM "$agent_pid"
# The session's stop: SIGHUP a few milliseconds after SIGTERM, sent once the agent has
# taken SIGTERM: two signals pending at once reach a process lowest number first (SIGHUP
# before SIGTERM), and the agent cannot tell which was sent first.
took_sigterm() { [ "$(endings)" -gt "$endings_before" ]; }
kv_wait_until 10 took_sigterm || fail "the agent did not take SIGTERM"
kill -HUP "$agent_pid"
kv_wait_until 10 process_gone "$agent_pid" || fail "the agent still runs after SIGTERM and SIGHUP"
rc=0
wait "$agent_pid" || rc=$?
agent_pid=""
[ "$rc" -eq 143 ] || fail "after SIGTERM and SIGHUP the agent ended with $rc, not by SIGTERM (143)"
for w in $windows; do kv_wait_until 10 process_gone "$w" || fail "the window program outlived the agent"; done
kv_wait_until 10 no_window || fail "the window stayed after the logout"
[ "$(endings)" -eq $((endings_before + 1)) ] || fail "the clean-up did not run once: $(endings) endings, $endings_before before"
grep -qs "INFO quessel_shell_lib: ending on SIGTERM" "$HOME"/.kestrelon/logs/* || fail "SIGTERM ended the agent without its clean-up"
# 10. A window-manager close hides the window; its program ends soon after, taking its
# web processes with it, while the agent goes on. The next launch shows the window again
# from a new window program. Nothing listens on the port named for WebKit's inspector.
rm -f "$HOME/.kestrelon/protection.json" "$HOME/.kestrelon/window-state.json"
inspector_port=$((40000 + RANDOM % 20000))
WEBKIT_INSPECTOR_HTTP_SERVER="127.0.0.1:$inspector_port" WEBKIT_INSPECTOR_SERVER="127.0.0.1:$inspector_port" \
  "$bin/quessel-shell" >>"$work/agent.log" 2>&1 &
agent_pid=$!
kv_wait_until 20 viewable || fail "the main window did not become visible for the close check"
window_found() { window_pid="$(pgrep -P "$agent_pid" -x quessel-window)"; }
kv_wait_until 20 window_found || fail "the window does not run in a window program of the agent"
web_found() { pgrep -P "$window_pid" -x WebKitWebProces >/dev/null; }
kv_wait_until 20 web_found || fail "the window program has no web process"
listening() { awk -v p="$(printf ':%04X' "$inspector_port")" '$2 ~ p"$" && $4 == "0A"' /proc/net/tcp /proc/net/tcp6 | grep -q .; }
listening && fail "something listens on the inspector port $inspector_port"
first_window="$window_pid"
"$(dirname "$0")/wm_close.py" Kestrelon || fail "no window to close"
hidden() { ! viewable; }
kv_wait_until 20 hidden || fail "a window-manager close did not hide the window"
window_gone() { ! kill -0 "$first_window" 2>/dev/null; }
kv_wait_until 40 window_gone || fail "the window program did not end after the window was hidden"
running || fail "the agent ended with its window"
rc=0
timeout "$(kv_scaled 5)" "$bin/quessel-shell" >"$work/second.out" 2>&1 || rc=$?
[ "$rc" -eq 0 ] || fail "the launch after the close ended with $rc"
kv_wait_until 20 viewable || fail "the window did not come back after the close"
kv_wait_until 20 window_found || fail "no window program after the close"
[ "$window_pid" != "$first_window" ] || fail "the window program did not start again"

# 11. Without its window program the agent goes on in the tray: the failure is logged and
# the next show tries again.
end_agent
mkdir -p "$work/lone"
cp "$bin/quessel-shell" "$work/lone/"
"$work/lone/quessel-shell" >>"$work/agent.log" 2>&1 &
agent_pid=$!
failures() { cat "$HOME"/.kestrelon/logs/* | grep -c "ERROR quessel_shell_lib::window: the window could not be opened"; }
logged() { [ "$(failures)" -ge "$1" ]; }
kv_wait_until 20 logged 1 || fail "the missing window program was not logged"
timeout "$(kv_scaled 5)" "$work/lone/quessel-shell" >/dev/null 2>&1 || fail "the second launch without a window program failed"
kv_wait_until 20 logged 2 || fail "the next show did not try the window again"
running || fail "the agent ended without its window program"

# 12. A runtime folder of 100 characters, too long for the guard's socket path: the agent
# listens on an abstract socket instead, a second launch hands over and ends with 0, and
# one agent runs.
end_agent
long_run="$work/r"
long_run="$long_run$(printf '%*s' $((100 - ${#long_run})) '' | tr ' ' r)"
mkdir -m 700 "$long_run"
export XDG_RUNTIME_DIR="$long_run"
start_agent
abstract_ready() { grep -q " @.*-$(id -u)-.*-sic$" /proc/net/unix; }
kv_wait_until 20 abstract_ready || fail "the agent does not listen for second launches under a 100-character runtime folder"
handovers_before="$(cat "$HOME"/.kestrelon/logs/* | grep -c "second instance attempted; surfacing the UI")"
rc=0
timeout "$(kv_scaled 5)" "$bin/quessel-shell" >"$work/second.out" 2>&1 || rc=$?
[ "$rc" -eq 0 ] || fail "the second launch under a 100-character runtime folder ended with $rc: $(cat "$work/second.out")"
kv_wait_until 10 surfaced $((handovers_before + 1)) || fail "the running agent did not take the hand-over"
running || fail "the first instance ended"
agents_here() {
  for p in $(pgrep -x quessel-shell); do
    tr '\0' '\n' <"/proc/$p/environ" 2>/dev/null | grep -qxF "XDG_RUNTIME_DIR=$long_run" && echo "$p"
  done
}
[ "$(agents_here)" = "$agent_pid" ] || fail "the agents under the long runtime folder are: $(agents_here | tr '\n' ' ')"
echo "PASS"
