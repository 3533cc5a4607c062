#!/usr/bin/env bash
# Builds everything and starts Skiv. Without a display (no DISPLAY or WAYLAND_DISPLAY) it boots
# the interface script headlessly instead and prints what it rendered.
#
# A development build talks to a matchmaker on loopback. When nothing answers there, this
# script starts a local skiv-matchmaker with its data in "$XDG_DATA_HOME/skiv-matchmaker"
# (default ~/.local/share/skiv-matchmaker) and stops it when the application exits. A build
# pointed at an https matchmaker starts nothing.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/tools/configure.sh"
cmake --build "$top/build"
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "run: no display; booting the interface script headlessly" >&2
  exec "$top/build/tools/headless/skiv-headless"
fi

. "$top/tools/local-matchmaker.sh"
trap stop_local_matchmaker EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
ensure_local_matchmaker "${XDG_DATA_HOME:-$HOME/.local/share}/skiv-matchmaker"
status=0
"$top/build/Skiv.app/Contents/MacOS/skiv" "$@" || status=$?
exit "$status"
