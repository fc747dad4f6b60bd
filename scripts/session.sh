# A private desktop session for the integration scripts and the benchmarks: sourced,
# never run. It starts only what a script asks for, and one EXIT trap ends all of it in
# reverse order (the script's own clean-up first, the X server last).
#
#   kv_session_begin NAME [--home]  work folder /tmp/kv-NAME-XXXXXX ($KV_WORK), a private
#                                   XDG_RUNTIME_DIR in it (and HOME with --home); no
#                                   display, no session bus, no Wayland yet
#   kv_session_display              private Xvfb on a free display: exports DISPLAY
#
# However the script ends, nothing of its session outlives it: every process it starts
# carries KV_SESSION=$KV_WORK, and scripts/session-guard, outside the script's process
# tree, ends those still running and removes the work folder once the script is gone
# (CTest's time-out kills the script's tree with SIGKILL: no clean-up on exit runs,
# and the session bus, which forked away from the tree, would live on).
#   kv_session_bus                  private D-Bus session bus: exports DBUS_SESSION_BUS_ADDRESS
#   kv_session_dunst                dunst as the notification server ($KV_WORK/dunst.out)
#   kv_session_watcher_start/_stop  the stand-in StatusNotifierWatcher; its event lines
#                                   go to $KV_WATCHER_LOG
#   kv_on_exit COMMAND...           one more clean-up step (runs before the earlier ones)
#   kv_wait_until LIMIT COMMAND...  polls COMMAND until it succeeds or LIMIT seconds pass
#   kv_holds_for WINDOW COMMAND...  polls COMMAND through WINDOW seconds; fails as soon as
#                                   COMMAND does (what must not happen meanwhile)
#   kv_bus_watch WINDOW OUT MATCH... what the session bus carries that MATCH selects
#                                   over WINDOW seconds, into OUT
#   kv_scaled SECONDS               SECONDS times the timeout scale
#   kv_bus_has_owner NAME           whether NAME has an owner on the session bus
#
# KV_TIMEOUT_SCALE (default 1) stretches every limit and every fixed window: the sanitizer
# builds run several times slower and set it (CTest passes it to the tests).
#
# It is the only starter of these for the tests and benchmarks (the frame, tray,
# update-start and end-to-end scripts and bench/frame_rss.sh source it), so a session is
# torn down one way: the session bus goes with everything it activated. CTest sets
# KV_TIMEOUT_SCALE to 3 in the sanitizer builds, and the tests that start a session share
# the resource lock desktop_session (cmake/kv.cmake).

kv_root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
kv_exit_steps=()

# Runs the clean-up steps newest first. A step that fails must not stop the others, and
# the script's exit status stays what it was.
kv__exit() {
  local rc=$? i
  set +e
  for ((i = ${#kv_exit_steps[@]} - 1; i >= 0; i--)); do eval "${kv_exit_steps[i]}"; done
  exit "$rc"
}

kv_on_exit() {
  local quoted
  printf -v quoted '%q ' "$@"
  kv_exit_steps+=("$quoted")
}

kv_scaled() {
  awk -v s="$1" -v k="${KV_TIMEOUT_SCALE:-1}" 'BEGIN { printf "%g\n", s * k }'
}

# A guard against a hang, not a measure: the limit is generous and scales.
kv_wait_until() {
  local deadline
  deadline="$(kv__deadline "$1")"
  shift
  while :; do
    "$@" >/dev/null 2>&1 && return 0
    kv__past "$deadline" && return 1
    sleep 0.1
  done
}
# The moment SECONDS (scaled) from now, and whether it has passed.
kv__deadline() {
  awk -v now="${EPOCHREALTIME/,/.}" -v l="$(kv_scaled "$1")" 'BEGIN { printf "%.3f\n", now + l }'
}
kv__past() { awk -v now="${EPOCHREALTIME/,/.}" -v d="$1" 'BEGIN { exit !(now > d) }'; }

# An observation, not a wait: COMMAND must keep succeeding for the whole window.
kv_holds_for() {
  local deadline
  deadline="$(kv__deadline "$1")"
  shift
  while :; do
    "$@" >/dev/null 2>&1 || return 1
    kv__past "$deadline" && return 0
    sleep 0.1
  done
}

# Counts what the bus carries over a window, so the window is the measurement and its
# length is not scaled. It opens once dbus-monitor has become a monitor (it then reports
# the loss of its own name; those two lines of its own are left out of OUT) and ends
# when dbus-monitor is stopped at the window's end.
kv_bus_watch() {
  local window="$1" out="$2" pid rc=0
  shift 2
  timeout "$window" dbus-monitor --session "$@" >"$out.raw" 2>&1 &
  pid=$!
  kv_wait_until 10 grep -q 'member=NameLost' "$out.raw" || rc=1
  wait "$pid"
  awk '/^[a-z]/ { own = ($0 ~ /path=\/org\/freedesktop\/DBus;/) } !own' "$out.raw" >"$out"
  return "$rc"
}

# Ends PID (a child of this shell) with SIGTERM, then SIGKILL if it is still there after
# LIMIT seconds (scaled), and reaps it.
kv_end_process() {
  local pid="$1" limit="${2:-10}"
  [ -n "$pid" ] || return 0
  kill "$pid" 2>/dev/null
  kv_wait_until "$limit" kv__gone "$pid" || kill -KILL "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  return 0
}
kv__gone() { ! kill -0 "$1" 2>/dev/null; }

kv_session_begin() {
  local name="$1" home=0
  [ "${2:-}" = "--home" ] && home=1
  KV_WORK="$(mktemp -d "/tmp/kv-$name-XXXXXX")"
  export KV_WORK KV_SESSION="$KV_WORK"
  setsid -f env -u KV_SESSION "$kv_root/scripts/session-guard" "$$" "$KV_WORK" </dev/null >/dev/null 2>&1
  trap kv__exit EXIT
  kv_on_exit rm -rf "$KV_WORK"
  export XDG_RUNTIME_DIR="$KV_WORK/run"
  mkdir -m 700 "$XDG_RUNTIME_DIR"
  if [ "$home" -eq 1 ]; then
    export HOME="$KV_WORK/home"
    mkdir -p "$HOME"
  fi
  unset WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS
}

# The display number is chosen here, not by Xvfb (-displayfd): a server that picks its
# own number takes no lock file, and the abstract socket that then keeps two servers
# apart is private to a network namespace (the end-to-end tests run in one of their
# own), so a server inside and one outside took the same number and each replaced the
# other's socket in /tmp/.X11-unix. A server given its number holds /tmp/.X<n>-lock,
# which every namespace sees; of two starts racing for a number, the lock keeps one.
kv_session_display() {
  local n pid
  for ((n = 1; n < 500; n++)); do
    kv__display_taken "$n" && continue
    Xvfb ":$n" -screen 0 1280x800x24 -nolisten tcp >"$KV_WORK/xvfb.log" 2>&1 &
    pid=$!
    if kv_wait_until 30 kv__display_settled "$n" "$pid" && kill -0 "$pid" 2>/dev/null; then
      kv_on_exit kv_end_process "$pid" 5
      export DISPLAY=":$n"
      return 0
    fi
    kv_end_process "$pid" 5
  done
  echo "FAIL: Xvfb did not start"
  cat "$KV_WORK/xvfb.log"
  exit 1
}
# Taken: a live server's lock file (any namespace), or an abstract socket in this one.
kv__display_taken() {
  local owner
  owner="$(tr -dc 0-9 2>/dev/null <"/tmp/.X$1-lock")"
  [ -n "$owner" ] && [ -d "/proc/$owner" ] && return 0
  grep -q "@/tmp/.X11-unix/X$1\$" /proc/net/unix
}
# Settled: the server ended (it lost the number), or it holds the number's lock and
# takes clients.
kv__display_settled() {
  kill -0 "$2" 2>/dev/null || return 0
  [ "$(tr -dc 0-9 2>/dev/null <"/tmp/.X$1-lock")" = "$2" ] && xdpyinfo -display ":$1" >/dev/null 2>&1
}

# The daemon forks into a process group of its own, and everything it starts for the
# session (the accessibility bus launcher and its bus) stays in that group: ending the
# group leaves no bus daemon behind.
kv_session_bus() {
  local pid
  if ! dbus-daemon --session --fork --print-address=3 --print-pid=4 3>"$KV_WORK/bus.address" 4>"$KV_WORK/bus.pid"; then
    echo "FAIL: the D-Bus session bus did not start"
    exit 1
  fi
  pid="$(head -n1 "$KV_WORK/bus.pid")"
  kv_on_exit kv__end_group "$pid"
  DBUS_SESSION_BUS_ADDRESS="$(head -n1 "$KV_WORK/bus.address")"
  export DBUS_SESSION_BUS_ADDRESS
}
kv__end_group() {
  kill -TERM -- "-$1" 2>/dev/null
  kv_wait_until 5 kv__group_gone "$1" || kill -KILL -- "-$1" 2>/dev/null
}
kv__group_gone() { ! kill -0 -- "-$1" 2>/dev/null; }

kv_bus_has_owner() {
  gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.NameHasOwner "$1" | grep -q true
}

kv_session_dunst() {
  local pid
  dunst >"$KV_WORK/dunst.out" 2>&1 &
  pid=$!
  kv_on_exit kv_end_process "$pid"
  if ! kv_wait_until 20 kv_bus_has_owner org.freedesktop.Notifications; then
    echo "FAIL: dunst did not start"
    cat "$KV_WORK/dunst.out"
    exit 1
  fi
}

# The watcher prints "ready" once it owns its name; the log keeps every start's lines.
KV_WATCHER_LOG=""
kv_watcher_pid=""
kv_watcher_stop_registered=""
kv_session_watcher_start() {
  local before
  KV_WATCHER_LOG="$KV_WORK/watcher.out"
  before="$(kv__watcher_ready_count)"
  /usr/bin/python3 "$kv_root/platform/tests/sni_watcher.py" >>"$KV_WATCHER_LOG" &
  kv_watcher_pid=$!
  if [ -z "$kv_watcher_stop_registered" ]; then
    kv_watcher_stop_registered=1
    kv_on_exit kv_session_watcher_stop
  fi
  kv_wait_until 20 kv__watcher_ready_above "${before:-0}"
}
kv_session_watcher_stop() {
  kv_end_process "$kv_watcher_pid"
  kv_watcher_pid=""
}
kv__watcher_ready_count() { grep -c '^ready' "$KV_WATCHER_LOG" 2>/dev/null || true; }
kv__watcher_ready_above() { [ "$(kv__watcher_ready_count)" -gt "$1" ]; }
