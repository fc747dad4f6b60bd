#!/usr/bin/env bash
# The window as a user meets it, on a fresh X server and a private D-Bus session
# (scripts/session.sh), read from the screen's pixels and through the accessibility tree
# (bench/window_probe.py):
#   - RUNS runs, each with a new profile in which everything is new (HOME, XDG_CACHE_HOME,
#     XDG_DATA_HOME, XDG_CONFIG_HOME: the GL driver's shader cache lives in the cache home,
#     so a run after the first must not find it warm) and a new agent: its first show to
#     the Overview's chart on the screen (and to the data in the page's tree), and later
#     shows of the same agent (a new window program after the 10 s that follow a hide, and
#     the program still running); the window's memory (PSS over the window program and
#     WebKit's processes) after each kind of show, which of them map a GL driver and what
#     the shader cache holds; then each figure's better of the runs;
#   - ROUNDS rounds alternating Activity and Settings: open the section, close the
#     window, wait for the window program to end, show again: is the section still open;
#   - the page's web process killed on a section: does the page come back on it.
# The agent holds a device key and 10,000 activity rows.
# Build for use: cmake -S . -B build-release -G Ninja -DKV_TESTING=OFF -DCMAKE_BUILD_TYPE=Release
# Other work on the machine moves the figures: pin it, e.g. `taskset -c 6,7 bench/...`.
# Usage: bench/window_first_show.sh [--runs N] [--rounds N] [BIN_DIR]   (default 2 runs, 20 rounds)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
runs=2
rounds=20
while :; do
  case "${1:-}" in
    --runs) runs="$2"; shift 2 ;;
    --rounds) rounds="$2"; shift 2 ;;
    *) break ;;
  esac
done
bin="$(cd "${1:-$here/../build-release/bin}" && pwd)"

# The sidecar listens on this user's fixed ports: as root, in a network namespace of its own.
if [ "$(id -u)" -eq 0 ] && [ -z "${KV_BENCH_NETNS:-}" ] && unshare -n true 2>/dev/null; then
  exec unshare -n env KV_BENCH_NETNS=1 "$0" --runs "$runs" --rounds "$rounds" "$bin"
fi
[ -n "${KV_BENCH_NETNS:-}" ] && ip link set lo up

. "$here/../scripts/session.sh"
kv_session_begin window-bench --home
# The probe reads the page through the accessibility bus, which the session bus starts.
unset NO_AT_BRIDGE
# The driver's own cache settings would take the shader cache out of the new profile.
unset MESA_SHADER_CACHE_DIR MESA_SHADER_CACHE_DISABLE MESA_GLSL_CACHE_DIR MESA_GLSL_CACHE_DISABLE
export LANG=C LC_ALL=C GSETTINGS_BACKEND=keyfile
kv_session_display
kv_session_bus
kv_session_watcher_start
export KV_WATCHER_LOG
/usr/libexec/at-spi-bus-launcher --launch-immediately >/dev/null 2>&1 &
a11y=$!
kv_on_exit kv_end_process "$a11y"
kv_wait_until 20 kv_bus_has_owner org.a11y.Bus || { echo "the accessibility bus did not start"; exit 1; }

# A new profile in $1: home (with the agent's data), cache, data and config homes.
new_profile() {
  local data="$1/home/.kestrelon"
  mkdir -p "$data" "$1/cache" "$1/data" "$1/config"
  printf '{"base_url":"http://127.0.0.1:9/api/v1","api_key":"kt_device_bench_0123456789","dashboard_url":null}\n' \
    >"$data/config.json"
  sqlite3 "$data/events.db" <<'SQL'
CREATE TABLE events (id INTEGER PRIMARY KEY AUTOINCREMENT, ts REAL NOT NULL,
  host TEXT NOT NULL DEFAULT '', app TEXT NOT NULL DEFAULT '', surface TEXT NOT NULL DEFAULT 'desktop',
  decision TEXT NOT NULL, threat TEXT NOT NULL DEFAULT '', tier TEXT NOT NULL DEFAULT 'web',
  preview TEXT NOT NULL DEFAULT '', event_id TEXT NOT NULL DEFAULT '', findings TEXT NOT NULL DEFAULT '');
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10000)
INSERT INTO events (ts, host, app, decision, preview, findings)
  SELECT strftime('%s', 'now') - i * 50, 'chatgpt.com', 'ChatGPT',
         CASE WHEN i % 9 = 0 THEN 'block' ELSE 'allow' END, 'prompt ' || i, '[]' FROM n;
SQL
}
profiles=()
for ((i = 1; i <= runs; i++)); do
  new_profile "$KV_WORK/profile-$i"
  profiles+=("$KV_WORK/profile-$i")
done

/usr/bin/python3 "$here/window_probe.py" "$bin" "$rounds" "${profiles[@]}"
