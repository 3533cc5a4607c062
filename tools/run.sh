#!/usr/bin/env bash
# Builds everything and runs Skiv.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/tools/configure.sh"
cmake --build "$top/build"
exec "$top/build/tools/headless/skiv-headless" "$@"
