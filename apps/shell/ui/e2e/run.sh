#!/usr/bin/env bash
# The end-to-end tests: the real agent, in its real web view, driven by WebKitWebDriver.
# Starts its own X server and D-Bus session (scripts/session.sh); as root it runs in a
# private network namespace (the sidecar listens on this user's fixed ports), otherwise
# CTest keeps it apart from the other port tests. Screenshots land in SHOTS_DIR, emptied
# first (CTest runs one file per test: build/ui-e2e/<file>/).
# Usage: run.sh BIN_DIR [SHOTS_DIR [VITEST_ARGS...]] (for example e2e/look.e2e.ts -t Activity)
set -euo pipefail
bin="$(cd "$1" && pwd)"
shots="${2:-$(dirname "$bin")/ui-e2e}"
ui="$(cd "$(dirname "$0")/.." && pwd)"

if [ "$(id -u)" -eq 0 ] && [ -z "${KV_E2E_NETNS:-}" ] && unshare -n true 2>/dev/null; then
  exec unshare -n env KV_E2E_NETNS=1 "$0" "$bin" "$shots" "${@:3}"
fi
[ -n "${KV_E2E_NETNS:-}" ] && ip link set lo up

command -v WebKitWebDriver >/dev/null || { echo "WebKitWebDriver is missing (Debian package webkit2gtk-driver)"; exit 1; }

. "$ui/../../../scripts/session.sh"
kv_session_begin e2e
kv_session_display
kv_session_bus

rm -rf "$shots"
mkdir -p "$shots"
export KV_BIN_DIR="$bin" KV_SHOTS_DIR="$shots" KV_E2E_WORK="$KV_WORK"
export LANG=C LC_ALL=C GSETTINGS_BACKEND=keyfile NO_AT_BRIDGE=1
cd "$ui"
npx --no-install vitest run --config vitest.e2e.config.ts "${@:3}"
