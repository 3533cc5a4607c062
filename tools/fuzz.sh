#!/usr/bin/env bash
# Builds the fuzz targets with clang, libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer
# in their own build tree (./build-fuzz), then runs them one after another, each starting from
# its seed corpus.
#
#   tools/fuzz.sh                  every target, 600 seconds each
#   tools/fuzz.sh TARGET [SECONDS] one target (a name from tools/fuzz/CMakeLists.txt)
#   tools/fuzz.sh all SECONDS      every target, SECONDS each
#
# New inputs that reach new code are kept in build-fuzz/corpus/<target>; a crash is written to
# build-fuzz/crashes/<target>/ and stops the run with a non-zero status. A crash found becomes
# a fix plus a regression case in the module's tests, with the input as a small fixture (and a
# copy in tools/fuzz/corpus/<target>, which the test command runs).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build="$top/build-fuzz"
only="${1:-all}"
seconds="${2:-600}"

"$top/tools/install-deps.sh"
# The fuzz build's own compiler and libFuzzer, which the ordinary build does not need.
for p in clang-14 libclang-rt-14-dev; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    $sudo env DEBIAN_FRONTEND=noninteractive apt-get update -qq >/dev/null
    $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "$p" >/dev/null
  fi
done
targets=$(sed -n '/^set(skiv_fuzz_targets/,/)/p' "$top/tools/fuzz/CMakeLists.txt" |
  sed 's/set(skiv_fuzz_targets//; s/)//' | tr -s ' \n' '\n' | grep -v '^$' | tr '\n' ' ')
targets="$targets matchmaker_forms matchmaker_http"  # built with the matchmaker
if [ "$only" != all ]; then
  echo "$targets" | tr ' ' '\n' | grep -qx "$only" || { echo "fuzz: no target $only" >&2; exit 2; }
  targets="$only"
fi

# Coverage and sanitizers on everything the targets link; the core's coroutines need the
# three Asio flags with clang 14.
flags="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined"
flags="$flags -fno-sanitize=function -fno-omit-frame-pointer -gline-tables-only"
flags="$flags -DASIO_HAS_CO_AWAIT=1 -DASIO_HAS_STD_COROUTINE=1"
if [ ! -f "$build/build.ninja" ]; then
  CC=clang-14 CXX=clang++-14 cmake -S "$top" -B "$build" -G Ninja \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSKIV_FUZZ=ON -DSKIV_BUILD_TESTS=OFF \
    -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
    -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
fi
cmake --build "$build" -j"${FUZZ_JOBS:-2}" --target $(for t in $targets; do echo "skiv_fuzz_$t"; done)

status=0
for target in $targets; do
  corpus="$build/corpus/$target"
  crashes="$build/crashes/$target"
  mkdir -p "$corpus" "$crashes"
  echo "fuzz: $target for $seconds s"
  # Inputs up to 1 MiB; libFuzzer's own limits on memory (2 GiB) and time per input (20 s).
  if ! (cd "$build" && nice -n 19 "$build/tools/fuzz/skiv_fuzz_$target" "$corpus" \
        "$top/tools/fuzz/corpus/$target" -max_total_time="$seconds" -max_len=1048576 \
        -timeout=20 -rss_limit_mb=2048 -artifact_prefix="$crashes/" -print_final_stats=1); then
    echo "fuzz: $target found a fault; inputs in $crashes" >&2
    status=1
  fi
done
exit $status
