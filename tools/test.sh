#!/usr/bin/env bash
# Builds everything and runs every test (C++ and script); exits non-zero on any failure.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/tools/configure.sh"
cmake --build "$top/build"
ctest --test-dir "$top/build" --output-on-failure -j2 "$@"
