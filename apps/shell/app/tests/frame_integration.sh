#!/usr/bin/env bash
# The agent as a user meets it, on a private X server and D-Bus session: without a
# display it ends with 1 and says why; with one it shows its window, and a second
# launch hands over to it and ends with 0 while the first keeps running. The window
# lives in its own program: a window-manager close hides it and that program ends, the
# next show starts it again; without it the agent goes on in the tray; it opens no
# inspector for WEBKIT_INSPECTOR_HTTP_SERVER.
# Usage: frame_integration.sh BIN_DIR
set -uo pipefail
bin="$1"
work="$(mktemp -d /tmp/kv-frame-XXXXXX)"
xvfb_pid=""
session_pid=""
agent_pid=""
# Ends a D-Bus session by ending the agent inside it: dbus-run-session then stops its
# own bus daemon. Killing dbus-run-session itself would orphan the daemon.
end_session() {
  [ -n "$agent_pid" ] && kill "$agent_pid" 2>/dev/null
  if [ -n "$session_pid" ]; then
    for _ in $(seq 1 50); do kill -0 "$session_pid" 2>/dev/null || break; sleep 0.1; done
    kill "$session_pid" 2>/dev/null
    wait "$session_pid" 2>/dev/null
  fi
  agent_pid=""
  session_pid=""
}
cleanup() {
  end_session
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*"
  [ -f "$work/agent.log" ] && { echo "--- agent output"; cat "$work/agent.log"; }
  cat "$HOME"/.kestrelon/logs/* 2>/dev/null
  exit 1
}
# Waits (as a guard against a hang, not as a measure) until "$@" succeeds.
wait_until() {
  for _ in $(seq 1 200); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
  return 1
}

export HOME="$work/home" XDG_RUNTIME_DIR="$work/run"
mkdir -p "$HOME" && mkdir -m 700 "$XDG_RUNTIME_DIR"
unset WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS

# 1. No display: the application cannot be built.
rc=0
env -u DISPLAY "$bin/quessel-shell" >"$work/nodisplay.out" 2>&1 || rc=$?
[ "$rc" -eq 1 ] || fail "without DISPLAY the exit code is $rc, not 1"
grep -q "the application shell failed to start.*display" "$work/nodisplay.out" ||
  fail "no error line naming the display on standard error: $(cat "$work/nodisplay.out")"
grep -qs "ERROR quessel_shell_lib: the application shell failed to start error=.*display" "$HOME"/.kestrelon/logs/* ||
  fail "the log holds no error event naming the display"

# 2. A private X server on a free display.
exec 3>"$work/display"
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
xvfb_pid=$!
exec 3>&-
wait_until test -s "$work/display" || fail "Xvfb did not start"
export DISPLAY=":$(head -n1 "$work/display")"

# 3. A web view runtime that is missing altogether is a fatal error at start: 101 with
# the panic record.
rc=0
WEBKIT_EXEC_PATH="$work/no-webkit" dbus-run-session -- "$bin/quessel-shell" >"$work/noruntime.out" 2>&1 || rc=$?
[ "$rc" -eq 101 ] || fail "without the web view runtime the exit code is $rc, not 101: $(cat "$work/noruntime.out")"
grep -qs "PANIC - the agent is aborting.*the web view runtime is missing" "$HOME"/.kestrelon/logs/* ||
  fail "no panic record names the missing web view runtime"
rm -rf "$XDG_RUNTIME_DIR"/*

# 4. The first launch (fresh HOME: no device key, so it shows its window).
dbus-run-session -- "$bin/quessel-shell" >"$work/agent.log" 2>&1 &
session_pid=$!
agent_found() { agent_pid="$(pgrep -P "$session_pid" -x quessel-shell)"; }
wait_until agent_found || fail "the agent did not start"
sock_ready() { compgen -G "$XDG_RUNTIME_DIR/*/*-sic.sock" >/dev/null; }
wait_until sock_ready || fail "the first instance does not listen for second launches"

viewable() { xwininfo -name Kestrelon | grep -q "Map State: IsViewable"; }
wait_until viewable || fail "the main window did not become visible"

# 5. A second launch with arguments hands over and ends with 0 within 5 s.
rc=0
timeout 5 "$bin/quessel-shell" --from-test "two words" >"$work/second.out" 2>&1 || rc=$?
[ "$rc" -eq 0 ] || fail "the second launch ended with $rc: $(cat "$work/second.out")"
handed() { cat "$work/agent.log" "$HOME"/.kestrelon/logs/* 2>/dev/null | grep -q "second instance attempted; surfacing the UI"; }
wait_until handed || fail "the running agent did not log the second launch"
kill -0 "$agent_pid" 2>/dev/null || fail "the first instance ended"
viewable || fail "the main window is not visible after the second launch"
size="$(xwininfo -name Kestrelon | awk '/^  Width:/{w=$2} /^  Height:/{h=$2} END{print w "x" h}')"
[ "$size" = "900x640" ] || fail "the window is $size, not 900x640"

# 6. The next start puts the window back where it was saved.
end_session
printf '{"x":40,"y":50,"width":1000.0,"height":700.0}' >"$HOME/.kestrelon/window-state.json"
dbus-run-session -- "$bin/quessel-shell" >>"$work/agent.log" 2>&1 &
session_pid=$!
wait_until agent_found || fail "the agent did not start again"
placed() {
  xwininfo -name Kestrelon | awk '/Absolute upper-left X/{x=$4} /Absolute upper-left Y/{y=$4} /^  Width:/{w=$2}
    /^  Height:/{h=$2} /Map State: IsViewable/{v=1} END{exit !(v && x==40 && y==50 && w==1000 && h==700)}'
}
wait_until placed || fail "the saved geometry was not applied: $(xwininfo -name Kestrelon | grep -E 'Absolute|Width|Height')"

# 7. Odd files in the data directory: a FIFO as protection.json (it once blocked the
# start until someone wrote to it) and a window size no desktop has. The agent starts,
# says why it does not re-arm, shows its window within the 1280x800 screen, and a second
# launch is answered.
end_session
rm -f "$HOME/.kestrelon/protection.json"
mkfifo "$HOME/.kestrelon/protection.json"
printf '{"x":0,"y":0,"width":1e308,"height":5e9}' >"$HOME/.kestrelon/window-state.json"
dbus-run-session -- "$bin/quessel-shell" >>"$work/agent.log" 2>&1 &
session_pid=$!
wait_until agent_found || fail "the agent did not start with a FIFO as protection.json"
wait_until viewable || fail "the main window did not become visible with a FIFO as protection.json"
grep -qs "not re-arming: the protection flag file exists but cannot be read.*not a regular file" \
  "$HOME"/.kestrelon/logs/* || fail "no log line names the unreadable protection.json"
fits() {
  xwininfo -name Kestrelon | awk '/^  Width:/{w=$2} /^  Height:/{h=$2} END{exit !(w > 0 && w <= 1280 && h > 0 && h <= 800)}'
}
fits || fail "the window is not within the screen: $(xwininfo -name Kestrelon | grep -E 'Width|Height')"
rc=0
timeout 5 "$bin/quessel-shell" >"$work/second.out" 2>&1 || rc=$?
[ "$rc" -eq 0 ] || fail "the second launch beside a FIFO protection.json ended with $rc"
# 8. A window-manager close hides the window; its program ends soon after, taking its web
# processes with it, while the agent goes on. The next launch shows the window again
# from a new window program.
end_session
rm -f "$HOME/.kestrelon/protection.json" "$HOME/.kestrelon/window-state.json"
# Nothing may listen here: the page's remote inspector, if WebKit were handed the variable.
inspector_port=$((40000 + RANDOM % 20000))
WEBKIT_INSPECTOR_HTTP_SERVER="127.0.0.1:$inspector_port" WEBKIT_INSPECTOR_SERVER="127.0.0.1:$inspector_port" \
  dbus-run-session -- "$bin/quessel-shell" >>"$work/agent.log" 2>&1 &
session_pid=$!
wait_until agent_found || fail "the agent did not start for the close check"
wait_until viewable || fail "the main window did not become visible for the close check"
window_found() { window_pid="$(pgrep -P "$agent_pid" -x quessel-window)"; }
wait_until window_found || fail "the window does not run in a window program of the agent"
hex_port="$(printf ':%04X' "$inspector_port")"
if awk -v p="$hex_port" '$2 ~ p"$" && $4 == "0A"' /proc/net/tcp | grep -q .; then
  fail "something listens on the inspector port $inspector_port"
fi
first_window="$window_pid"
sleep 1
"$(dirname "$0")/wm_close.py" Kestrelon || fail "no window to close"
hidden() { ! viewable; }
wait_until hidden || fail "a window-manager close did not hide the window"
window_gone() { ! kill -0 "$first_window" 2>/dev/null; }
for _ in $(seq 1 3); do wait_until window_gone && break; done
window_gone || fail "the window program did not end after the window was hidden"
kill -0 "$agent_pid" 2>/dev/null || fail "the agent ended with its window"
rc=0
timeout 5 "$bin/quessel-shell" >"$work/second.out" 2>&1 || rc=$?
[ "$rc" -eq 0 ] || fail "the launch after the close ended with $rc"
wait_until viewable || fail "the window did not come back after the close"
wait_until window_found || fail "no window program after the close"
[ "$window_pid" != "$first_window" ] || fail "the window program did not start again"

# 9. Without its window program the agent goes on in the tray: the failure is logged and
# the next show tries again.
end_session
mkdir -p "$work/lone"
cp "$bin/quessel-shell" "$work/lone/"
dbus-run-session -- "$work/lone/quessel-shell" >>"$work/agent.log" 2>&1 &
session_pid=$!
lone_found() { agent_pid="$(pgrep -P "$session_pid" -x quessel-shell)"; }
wait_until lone_found || fail "the agent without its window program did not start"
failures() { grep -hs "ERROR quessel_shell_lib::window: the window could not be opened" "$HOME"/.kestrelon/logs/* | wc -l; }
logged() { [ "$(failures)" -ge 1 ]; }
wait_until logged || fail "the missing window program was not logged"
timeout 5 "$work/lone/quessel-shell" >/dev/null 2>&1 || fail "the second launch without a window program failed"
logged_twice() { [ "$(failures)" -ge 2 ]; }
wait_until logged_twice || fail "the next show did not try the window again"
kill -0 "$agent_pid" 2>/dev/null || fail "the agent ended without its window program"
echo "PASS"
