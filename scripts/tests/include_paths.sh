#!/usr/bin/env bash
# No include climbs out of its folder with "../": a unit of one room that reached another
# room's folder that way would compile whatever the rooms' include directories say.
# Usage: include_paths.sh SOURCE_DIR
set -uo pipefail
cd "${1:?usage: include_paths.sh SOURCE_DIR}"
found="$(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"]([^>"]*/)?\.\./' \
  --include='*.h' --include='*.hpp' --include='*.cpp' --include='*.cc' apps platform libs tools fuzz bench || true)"
if [ -n "$found" ]; then
  echo "includes that climb with ../ (name the file from an include directory instead):"
  echo "$found"
  exit 1
fi
echo "no include climbs with ../"
