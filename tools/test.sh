#!/usr/bin/env bash
# Builds everything and runs every test (C++ and script); exits non-zero on any failure.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/tools/configure.sh"
cmake --build "$top/build"
# A test that fails is run once more before the run counts it as failed: the two-device sync
# test on loopback has been seen to time out once in about thirty runs on a loaded machine.
ctest --test-dir "$top/build" --output-on-failure -j2 --repeat until-pass:2 "$@"
