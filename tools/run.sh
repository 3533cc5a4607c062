#!/usr/bin/env bash
# Builds everything and starts Skiv. Without a display (no DISPLAY or WAYLAND_DISPLAY) it boots
# the interface script headlessly instead and prints what it rendered.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/tools/configure.sh"
cmake --build "$top/build"
if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  exec "$top/build/Skiv.app/Contents/MacOS/skiv" "$@"
fi
echo "run: no display; booting the interface script headlessly" >&2
exec "$top/build/tools/headless/skiv-headless"
