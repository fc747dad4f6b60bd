#!/usr/bin/env bash
# A desktop session killed the way CTest ends a test past its limit (the script stopped,
# its descendants found by parent and killed with SIGKILL, then the script) leaves
# nothing behind: no process of it (the session bus forked away from the tree), no
# work folder; the next session opens its display. A session started meanwhile
# outside the killed one's network namespace takes another display number and leaves
# the other server's socket in place.
# Usage: session_after_kill.sh            (the test)
#        session_after_kill.sh --inner F  (the session to kill: writes "WORK DISPLAY" to F)
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
. "$here/../session.sh"

if [ "${1:-}" = "--inner" ]; then
  kv_session_begin killed
  kv_session_display
  kv_session_bus
  # Something the bus starts for the session, outside the script's tree as well.
  gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.StartServiceByName org.a11y.Bus 0 >/dev/null 2>&1
  echo "$KV_WORK $DISPLAY" >"$2.tmp" && mv "$2.tmp" "$2"
  # Ended from outside only.
  sleep infinity &
  wait
  exit 0
fi

kv_session_begin after-kill
work="$KV_WORK"
fail() {
  echo "FAIL: $*"
  exit 1
}
# The killed session runs in a network namespace of its own where it can, as the
# end-to-end tests do.
inner=("$0" --inner "$work/inner")
[ "$(id -u)" -eq 0 ] && unshare -n true 2>/dev/null && inner=(unshare -n "${inner[@]}")
"${inner[@]}" >"$work/inner.out" 2>&1 &
inner_pid=$!
kv_on_exit kv_end_process "$inner_pid"
kv_wait_until 60 test -s "$work/inner" || fail "the session to kill did not start: $(cat "$work/inner.out")"
read -r inner_work inner_display <"$work/inner"
# The killed session's processes: those that carry its mark.
tagged() {
  grep -lsxzF "KV_SESSION=$inner_work" /proc/[0-9]*/environ | cut -d/ -f3
  return 0
}
[ -n "$(tagged)" ] || fail "no process carries the killed session's mark"

kv_session_display
[ "$DISPLAY" != "$inner_display" ] || fail "a second server took $inner_display while the first still ran"
[ -S "/tmp/.X11-unix/X${inner_display#:}" ] || fail "starting a server removed the running one's socket"

kill_tree() {
  local child
  kill -STOP "$1" 2>/dev/null
  for child in $(pgrep -P "$1"); do kill_tree "$child"; done
  kill -KILL "$1" 2>/dev/null
}
kill_tree "$inner_pid"
{ wait "$inner_pid"; } 2>/dev/null

nothing_left() { [ -z "$(tagged)" ] && [ ! -e "$inner_work" ]; }
if ! kv_wait_until 30 nothing_left; then
  ps -o pid,ppid,pgid,stat,args -p "$(tagged | paste -sd, -)" 2>/dev/null
  fail "the killed session left processes or its work folder ($inner_work)"
fi

# The next session opens a display; this one's still serves.
rm -f "$work/inner"
"$0" --inner "$work/inner" >"$work/next.out" 2>&1 &
next_pid=$!
kv_on_exit kv_end_process "$next_pid"
kv_wait_until 60 test -s "$work/inner" || fail "the next session did not start: $(cat "$work/next.out")"
read -r _ next_display <"$work/inner"
xdpyinfo -display "$next_display" >/dev/null 2>&1 || fail "the next session's display $next_display does not open"
xdpyinfo >/dev/null 2>&1 || fail "the display $DISPLAY stopped serving"
echo "PASS"
