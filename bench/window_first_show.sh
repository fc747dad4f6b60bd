#!/usr/bin/env bash
# The window as a user meets it, on a fresh X server and a private D-Bus session
# (scripts/session.sh), read through the accessibility tree (bench/window_probe.py):
#   - the first show of a new profile (empty ~/.kestrelon/webview/) to the Overview's data,
#     and later shows of the same agent (a new window program after the 10 s that follow a
#     hide, and the program still running);
#   - ROUNDS rounds alternating Activity and Settings: open the section, close the
#     window, wait for the window program to end, show again: is the section still open;
#   - the page's web process killed on a section: does the page come back on it.
# The agent holds a device key and 10,000 activity rows.
# Build for use: cmake -S . -B build-release -G Ninja -DKV_TESTING=OFF -DCMAKE_BUILD_TYPE=Release
# Usage: bench/window_first_show.sh [--rounds N] [BIN_DIR]   (default 20 rounds)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
rounds=20
if [ "${1:-}" = "--rounds" ]; then rounds="$2"; shift 2; fi
bin="$(cd "${1:-$here/../build-release/bin}" && pwd)"

# The sidecar listens on this user's fixed ports: as root, in a network namespace of its own.
if [ "$(id -u)" -eq 0 ] && [ -z "${KV_BENCH_NETNS:-}" ] && unshare -n true 2>/dev/null; then
  exec unshare -n env KV_BENCH_NETNS=1 "$0" --rounds "$rounds" "$bin"
fi
[ -n "${KV_BENCH_NETNS:-}" ] && ip link set lo up

. "$here/../scripts/session.sh"
kv_session_begin window-bench --home
# The probe reads the page through the accessibility bus, which the session bus starts.
unset NO_AT_BRIDGE
export LANG=C LC_ALL=C GSETTINGS_BACKEND=keyfile
kv_session_display
kv_session_bus
kv_session_watcher_start
export KV_WATCHER_LOG
/usr/libexec/at-spi-bus-launcher --launch-immediately >/dev/null 2>&1 &
a11y=$!
kv_on_exit kv_end_process "$a11y"
kv_wait_until 20 kv_bus_has_owner org.a11y.Bus || { echo "the accessibility bus did not start"; exit 1; }

data="$HOME/.kestrelon"
mkdir -p "$data"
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

/usr/bin/python3 "$here/window_probe.py" "$bin" "$rounds"
