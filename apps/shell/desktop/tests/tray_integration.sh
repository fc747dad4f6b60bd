#!/usr/bin/env bash
# The tray as a desktop's tray host meets it: the agent under a private X server and
# D-Bus session (scripts/session.sh), a stand-in StatusNotifierWatcher
# (platform/tests/sni_watcher.py), dunst as the notification server and the stand-in
# sidecar, all in a network namespace of their own when run as root. The host's side is
# platform/tests/sni_host.py.
# Usage: tray_integration.sh BIN_DIR SOURCE_DIR [window|tray]
#   window: what brings up the window (the hand-over, Activate, a failed turn-off, Open);
#   tray:   the tray alone (a late watcher, the proxy dying, signals, no session bus).
# Without a part, both, one after the other. Each part starts its own session, so CTest
# runs them as two tests: the tray part needs no window, so it runs beside other tests.
set -uo pipefail
bin="$1"
src="$2"
part="${3:-both}"
case "$part" in
  window | tray | both) ;;
  *) echo "usage: tray_integration.sh BIN_DIR SOURCE_DIR [window|tray]" >&2; exit 2 ;;
esac
py=/usr/bin/python3  # Debian's, with its GObject bindings

# Own network namespace (the sidecar's per-user ports).
if [ -z "${KV_TRAY_NETNS:-}" ] && [ "$(id -u)" -eq 0 ] && unshare --net true 2>/dev/null; then
  exec env KV_TRAY_NETNS=1 unshare --net -- bash -c 'ip link set lo up && exec "$0" "$@"' "$0" "$@"
fi

. "$src/scripts/session.sh"
kv_session_begin tray --home
work="$KV_WORK"
export KESTRELON_LOG=debug QUESSEL_FAULT_SECONDS=3
unset QUESSEL_FAULT
mkdir -p "$HOME/.kestrelon"
data="$HOME/.kestrelon"
agent_pid=""

cleanup() {
  kv_end_process "$agent_pid"
  exec 7>&-
  rm -f "$data/quessel-fault"
  "$bin/quessel" stop >/dev/null 2>&1
}
fail() {
  echo "FAIL: $*"
  echo "--- watcher"; cat "$KV_WATCHER_LOG" 2>/dev/null
  echo "--- agent output"; cat "$work/agent.out" 2>/dev/null
  echo "--- agent log"; cat "$data"/logs/* 2>/dev/null
  exit 1
}
host() { "$py" "$src/platform/tests/sni_host.py" "$@"; }
registrations() { grep -c "^registered " "$KV_WATCHER_LOG"; }
registered_count_is() { [ "$(registrations)" -eq "$1" ]; }
# Each start of the agent registers its item once more: waits for the next registration.
registered=0
next_registration() {
  registered=$((registered + 1))
  kv_wait_until "$1" registered_count_is "$registered" || fail "$2"
}
icons="$src/apps/shell/desktop/icons"
icon_is() { [ "$(host icon "$icons")" = "$1" ]; }
tooltip_is() { [ "$(host tooltip)" = "$1" ]; }
# What the item sends, as images, for a look on a light and a dark panel.
shots="$bin/../tray-shots"
mkdir -p "$shots"
viewable() { xwininfo -name Kestrelon 2>/dev/null | grep -q "Map State: IsViewable"; }
hidden() { ! viewable; }
window_gone() { ! xwininfo -name Kestrelon >/dev/null 2>&1; }
logged() { cat "$data"/logs/* 2>/dev/null | grep -qF -- "$1"; }
layout_has() { host layout | grep -qxF -- "$1"; }
start_watcher() { kv_session_watcher_start || fail "the stand-in watcher did not start"; }
start_agent() {
  "$bin/quessel-shell" >>"$work/agent.out" 2>&1 &
  agent_pid=$!
}
agent_gone() { ! kill -0 "$agent_pid" 2>/dev/null; }
# The menu's Quit ends the agent with 0 within 3 s.
quit_agent() {
  host click "Quit Kestrelon" || fail "no Quit entry to click"
  kv_wait_until 3 agent_gone || fail "the agent still runs $(kv_scaled 3) s after Quit"
  local rc=0
  wait "$agent_pid" || rc=$?
  agent_pid=""
  [ "$rc" -eq 0 ] || fail "Quit ended the agent with $rc, not 0"
  # Its window program ends with it, a moment later on a busy machine: the next agent's
  # first look at the window must not see the old one.
  kv_wait_until 10 window_gone || fail "the window stayed after Quit"
}
# Closing moves a notification into the history; none is left on screen once all are in.
none_displayed() {
  dunstctl close-all && [ "$(dunstctl count displayed)" -eq 0 ] && [ "$(dunstctl count waiting)" -eq 0 ]
}
# Every notification dunst showed, oldest first, as "summary | body".
notes() {
  kv_wait_until 10 none_displayed
  dunstctl history | "$py" -c '
import json, sys
for n in reversed(json.load(sys.stdin)["data"][0]):
    print(n["summary"]["data"] + " | " + n["body"]["data"])'
}
note_count_is() { [ "$(notes | wc -l)" -eq "$1" ]; }
proxy_port=$((20000 + 3 * ($(id -u) % 4000)))
proxy_listens() { (exec 5<>"/dev/tcp/127.0.0.1/$proxy_port") 2>/dev/null; }

kv_session_display
kv_session_bus
kv_session_dunst
start_watcher
kv_on_exit cleanup

window_part() {
  # 1. A connected device: one registration, the window stays hidden, the first state.
  printf '{"api_key":"kt_test_device_key"}' >"$data/config.json"
  start_agent
  next_registration 10 "the item did not register with the watcher"
  [ "$(host tooltip)" = "Kestrelon Vantle — Off" ] || fail "tooltip is '$(host tooltip)'"
  [ "$(host prop ItemIsMenu)" = "false" ] || fail "ItemIsMenu is $(host prop ItemIsMenu)"
  icon_is not-protected || fail "the icon is $(host icon "$icons"), not the not-protected one"
  # Every size the icon was drawn for, and the symbolic icon where its theme path says.
  [ "$(host sizes)" = "16 22 24 32 48 128" ] || fail "the icon's sizes are '$(host sizes)'"
  [ "$(host prop IconName)" = "'kestrelon-not-protected-symbolic'" ] || fail "IconName is $(host prop IconName)"
  theme="$(host prop IconThemePath | tr -d "'")"
  cmp -s "$theme/hicolor/scalable/status/kestrelon-not-protected-symbolic.svg" \
    "$icons/kestrelon-not-protected-symbolic.svg" || fail "no symbolic icon under the theme path '$theme'"
  expected_menu="Protection: Off (disabled)
---
Turn protection on
---
Open Kestrelon
Check for updates
---
Quit Kestrelon"
  [ "$(host layout)" = "$expected_menu" ] || fail "the menu is: $(host layout)"
  kv_holds_for 0.5 hidden || fail "the window is shown although the device has a key"

  # A second launch hands over and adds no registration.
  rc=0
  timeout "$(kv_scaled 5)" "$bin/quessel-shell" >"$work/second.out" 2>&1 || rc=$?
  [ "$rc" -eq 0 ] || fail "the second launch ended with $rc"
  kv_wait_until 10 viewable || fail "the second launch did not bring up the window"
  kv_holds_for 0.5 registered_count_is "$registered" || fail "the second launch registered another item"
  quit_agent
  kv_wait_until 10 grep -q "^unregistered " "$KV_WATCHER_LOG" || fail "the item did not leave the watcher on Quit"

  # 2. Activate (the host's left click) brings up the window.
  start_agent
  next_registration 10 "the item did not register again"
  viewable && fail "the window is shown before the click"
  host activate || fail "Activate failed"
  kv_wait_until 10 viewable || fail "Activate did not bring up the window"
  quit_agent

  # 3. Toggle on (slowed down), a second click meanwhile, then a turn-off that cannot
  # finish while another process holds the sidecar's lock.
  start_agent
  next_registration 10 "the item did not register a third time"
  echo slow-start >"$data/quessel-fault"
  host click "Turn protection on" || fail "no toggle entry"
  kv_wait_until 10 layout_has "Connecting… (disabled)" || fail "the toggle did not show Connecting…: $(host layout)"
  host click "Connecting…"
  kv_wait_until 10 logged "tray toggle ignored - one is already in flight" || fail "the second click was not ignored"
  kv_wait_until 30 layout_has "Turn protection off" || fail "the toggle did not end: $(host layout)"
  rm -f "$data/quessel-fault"
  kv_wait_until 10 layout_has "Protection: On (disabled)" || fail "the status line is not On: $(host layout)"
  kv_wait_until 10 tooltip_is "Kestrelon Vantle — Protected" || fail "tooltip is '$(host tooltip)'"
  kv_wait_until 10 icon_is protected || fail "the icon is $(host icon "$icons"), not the protected one"
  # What the item sends, on a light and a dark panel, at the sizes panels use most.
  for size in 16 22; do
    host pixmap "$size" "$shots/sent-protected-$size.png" || fail "no $size px image"
  done
  viewable && fail "a successful toggle brought up the window"
  [ "$(cat "$data/protection.json")" = '{"enabled":true}' ] || fail "protection.json is $(cat "$data/protection.json")"

  # This shell holds the lock itself (on descriptor 7), so letting go of it is certain.
  exec 7>"$data/quessel.lock"
  flock 7 || fail "could not take the sidecar's lock"
  notes_before="$(notes | wc -l)"
  host click "Turn protection off" || fail "no toggle entry to turn off"
  kv_wait_until 10 layout_has "Disconnecting… (disabled)" || fail "the toggle did not show Disconnecting…"
  kv_wait_until 45 viewable || fail "the failed turn-off did not bring up the window"
  kv_wait_until 10 note_count_is $((notes_before + 1)) || fail "no notification for the failed turn-off: $(notes)"
  [ "$(notes | tail -n1)" = "Couldn't turn protection off | protection did not turn off within 30s" ] ||
    fail "the notification is '$(notes | tail -n1)'"
  logged "ERROR quessel_shell_lib::tray: tray toggle failed" || fail "the failure was not logged"
  kv_wait_until 10 layout_has "Turn protection off" || fail "the toggle item did not come back: $(host layout)"
  quit_agent
  [ "$(cat "$data/protection.json")" = '{"enabled":true}' ] || fail "Quit changed protection.json"
  proxy_listens || fail "the proxy stopped listening when the agent quit"
  # The turn-off's sidecar, let go of but still waiting for the lock, now stops the proxy.
  exec 7>&-
  kv_wait_until 10 sh -c '! pgrep -f "[q]uessel stop" >/dev/null' || fail "the waiting sidecar did not finish"

  # 4. Protection enabled and nothing listening: the first state is Not working. Then
  # "Open Kestrelon" and "Check for updates" (one notification from the table).
  "$bin/quessel" stop >/dev/null 2>&1
  echo exit0-no-listen >"$data/quessel-fault"  # the re-arm gets nowhere meanwhile
  start_agent
  next_registration 10 "the item did not register a fourth time"
  kv_wait_until 10 layout_has "Protection: Not working (disabled)" || fail "the first state is not Not working: $(host layout)"
  [ "$(host tooltip)" = "Kestrelon Vantle — Not protecting you" ] || fail "tooltip is '$(host tooltip)'"
  host click "Open Kestrelon" || fail "no Open entry"
  kv_wait_until 10 viewable || fail "Open Kestrelon did not bring up the window"
  notes_before="$(notes | wc -l)"
  host click "Check for updates" || fail "no update entry"
  kv_wait_until 10 note_count_is $((notes_before + 1)) || fail "the update check gave no notification"
  note="$(notes | tail -n1)"
  case "$note" in
    "Couldn't check for updates | Check your connection and try again.")
      logged "WARN quessel_shell_lib::tray: tray update check failed error=" || fail "the failed check was not logged" ;;
    "Kestrelon is up to date | Version "* | "Update available — v"*" | Open Kestrelon to install it." | \
      "Update ready — v"*" | Quit and reopen Kestrelon to apply it." | \
      "Update checks are turned off | Turn them back on in Settings." | \
      "Update checks are turned off | Your organisation manages software updates on this device." | \
      "Not connected yet | Kestrelon checks for updates once this device is connected.") ;;
    *) fail "the update notification is '$note'" ;;
  esac
  quit_agent
  rm -f "$data/quessel-fault"
}

tray_part() {
  printf '{"api_key":"kt_test_device_key"}' >"$data/config.json"
  # 5. No watcher at start: the agent runs on and says so; a watcher that starts later
  # gets the item.
  kv_session_watcher_stop
  start_agent
  kv_wait_until 10 logged "WARN quessel_shell_lib::tray: no tray host is running; the tray icon will show once one starts" ||
    fail "no warn line for the missing tray host"
  kill -0 "$agent_pid" 2>/dev/null || fail "the agent ended without a tray host"
  start_watcher
  next_registration 5 "a watcher that started later did not get the item within $(kv_scaled 5) s"
  quit_agent

  # 6. Protection on, then the proxy dies and the supervisor's restart is slow: the tray
  # says so within 20 s, once, and says once that protection is back after the restart.
  # Before that, a quiet stretch: the item sends nothing while nothing changes.
  "$bin/quessel" stop >/dev/null 2>&1
  printf '{"enabled":true}' >"$data/protection.json"
  "$bin/quessel" start --yes >/dev/null 2>&1 || fail "the stand-in sidecar did not start"
  QUESSEL_FAULT_SECONDS=15 start_agent
  next_registration 10 "the item did not register after the proxy was set up"
  kv_wait_until 10 tooltip_is "Kestrelon Vantle — Protected" || fail "tooltip is '$(host tooltip)'"
  # Everything the Protected state shows is in place before the quiet stretch opens.
  kv_wait_until 10 icon_is protected || fail "the icon is $(host icon "$icons"), not the protected one"
  kv_wait_until 10 layout_has "Protection: On (disabled)" || fail "the status line is not On: $(host layout)"
  kv_wait_until 10 layout_has "Turn protection off" || fail "the toggle is not Turn off: $(host layout)"
  # Over 11 s (two status-monitor turns, a supervisor look, an idle agent) the item sends
  # no signal at all.
  kv_bus_watch 11 "$work/quiet.out" "type='signal',path='/StatusNotifierItem'" "type='signal',path='/MenuBar'" ||
    fail "dbus-monitor did not start: $(cat "$work/quiet.out.raw")"
  quiet_signals="$(grep -c '^signal ' "$work/quiet.out" | tr -d ' ')"
  [ "$quiet_signals" -eq 0 ] || { cat "$work/quiet.out"; fail "$quiet_signals tray signals over a quiet 11 s"; }

  notes_before="$(notes | wc -l)"
  echo proxy-dies >"$data/quessel-fault"
  proxy_down() { ! proxy_listens; }
  kv_wait_until 10 proxy_down || fail "the proxy did not die"
  died=$SECONDS
  echo slow-start >"$data/quessel-fault"  # the supervisor's restart takes 15 s
  tooltip_is_not() { ! tooltip_is "$1"; }
  notes_have() { notes | grep -qxF -- "$1"; }
  kv_wait_until 20 tooltip_is_not "Kestrelon Vantle — Protected" ||
    fail "the tooltip still reads Protected 20 s after the proxy died"
  stopped="Kestrelon stopped protecting you | The inspection proxy stopped, so your AI apps are not being checked."
  kv_wait_until 10 notes_have "$stopped" || fail "no notification that protection stopped: $(notes)"
  for size in 16 22; do
    host pixmap "$size" "$shots/sent-not-protected-$size.png" || fail "no $size px image"
  done
  [ $((SECONDS - died)) -le "$(kv_scaled 20)" ] || fail "the tray took $((SECONDS - died)) s to say protection stopped"
  kv_wait_until 20 logged "proxy is not running but protection is enabled" || fail "the supervisor did not restart"
  rm -f "$data/quessel-fault"
  kv_wait_until 40 tooltip_is "Kestrelon Vantle — Protected" || fail "not Protected after the restart: '$(host tooltip)'"
  again="Kestrelon is protecting you again | Your AI apps are being checked."
  kv_wait_until 10 notes_have "$again" || fail "no notification that protection is back: $(notes)"
  # One more monitor turn and more: nothing more to say.
  kv_bus_watch 6 "$work/after.out" "type='method_call',interface='org.freedesktop.Notifications',member='Notify'" ||
    fail "dbus-monitor did not start: $(cat "$work/after.out.raw")"
  [ "$(grep -c '^method call ' "$work/after.out")" -eq 0 ] || fail "notifications after the restart's: $(cat "$work/after.out")"
  [ "$(notes | tail -n +$((notes_before + 1)))" = "$stopped
$again" ] || fail "the notifications were: $(notes | tail -n +$((notes_before + 1)))"
  quit_agent
  "$bin/quessel" stop >/dev/null 2>&1

  # 7. SIGTERM, then a logout's SIGTERM and SIGHUP, while "Turn protection on"
  # waits for a 4 s sidecar start: the agent settles the change before it ends by SIGTERM,
  # so the next start finds protection.json and the proxy agreeing. Then the reverse of a
  # change never recorded (a kill -9): protection.json says off while the proxy runs, and
  # the start stops it, saying so once.
  starting_sidecar() { pgrep -P "$agent_pid" -x quessel >/dev/null; }
  sigterms() { cat "$data"/logs/* 2>/dev/null | grep -c "INFO quessel_shell_lib: ending on SIGTERM"; }
  for round in 1 2; do
    "$bin/quessel" stop >/dev/null 2>&1
    printf '{"enabled":false}' >"$data/protection.json"
    QUESSEL_FAULT_SECONDS=4 start_agent
    next_registration 10 "the item did not register (SIGTERM round $round)"
    echo slow-start >"$data/quessel-fault"
    host click "Turn protection on" || fail "no toggle entry (SIGTERM round $round)"
    kv_wait_until 10 starting_sidecar || fail "the toggle did not start the sidecar (SIGTERM round $round)"
    sigterms_before="$(sigterms)"
    kill -TERM "$agent_pid"
    if [ "$round" -eq 2 ]; then
      # The session's stop: SIGHUP once the agent has taken SIGTERM (two signals pending at
      # once reach a process lowest number first, SIGHUP before SIGTERM).
      took_sigterm() { [ "$(sigterms)" -gt "$sigterms_before" ]; }
      kv_wait_until 10 took_sigterm || fail "the agent did not take SIGTERM (round $round)"
      kill -HUP "$agent_pid"
    fi
    kv_wait_until 10 agent_gone || fail "the agent still runs after SIGTERM (SIGTERM round $round)"
    rc=0
    wait "$agent_pid" || rc=$?
    agent_pid=""
    [ "$rc" -eq 143 ] || fail "the agent ended with $rc, not by SIGTERM (143) (round $round)"
    rm -f "$data/quessel-fault"
    [ "$(cat "$data/protection.json")" = '{"enabled":true}' ] ||
      fail "after SIGTERM during the turn-on protection.json is $(cat "$data/protection.json") (round $round)"
    kv_wait_until 20 proxy_listens || fail "the turn-on's sidecar did not bring the proxy up (round $round)"
    start_agent
    next_registration 10 "the item did not register after SIGTERM (round $round)"
    kv_wait_until 10 tooltip_is "Kestrelon Vantle — Protected" || fail "the next start shows '$(host tooltip)' (round $round)"
    quit_agent
  done
  printf '{"enabled":false}' >"$data/protection.json"
  proxy_listens || fail "the proxy is not running before the start that finds it unwanted"
  start_agent
  kv_wait_until 20 proxy_down || fail "the start left the unwanted proxy running"
  unwanted="the proxy is running but protection was saved as off; stopping it to match the saved choice"
  [ "$(cat "$data"/logs/* | grep -cF "$unwanted")" -eq 1 ] || fail "the stop of the unwanted proxy was not logged once"
  [ "$(cat "$data/protection.json")" = '{"enabled":false}' ] || fail "the start changed protection.json"
  quit_agent

  # 8. No session bus at all: the tray cannot be built, which is fatal.
  rc=0
  DBUS_SESSION_BUS_ADDRESS="unix:path=$work/no-bus" timeout 20 "$bin/quessel-shell" >"$work/nobus.out" 2>&1 || rc=$?
  [ "$rc" -eq 101 ] || fail "without a session bus the exit code is $rc, not 101: $(cat "$work/nobus.out")"
  logged "PANIC - the agent is aborting" || fail "no panic record without a session bus"
  logged "Failed to setup app: " || fail "the panic record does not name the set-up step"
}

case "$part" in
  window) window_part ;;
  tray) tray_part ;;
  both) window_part && tray_part ;;
esac
echo "PASS"
