#!/usr/bin/env bash
# Builds the vault and sync test programs with a sanitizer in a build tree of their own and runs
# them, at low priority. Not part of the test command: run it by hand after changes to the
# vault or the sync plane.
#
#   tools/sanitize.sh address [GTEST_FILTER]   AddressSanitizer + UndefinedBehaviorSanitizer
#                                              (./build-asan)
#   tools/sanitize.sh thread  [GTEST_FILTER]   ThreadSanitizer (./build-tsan), with the
#                                              suppressions of tools/sanitize/tsan.supp
#
# Exits non-zero when a program fails or a sanitizer reports.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
kind="${1:-}"
filter="${2:-}"
case "$kind" in
  address)
    build="$top/build-asan"
    option=-DSKIV_SANITIZE=ON
    # Asio frees its aligned allocations with a plain delete, which AddressSanitizer would
    # report as a mismatch.
    export ASAN_OPTIONS="alloc_dealloc_mismatch=0:detect_leaks=1:abort_on_error=0"
    export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
    ;;
  thread)
    build="$top/build-tsan"
    option=-DSKIV_SANITIZE_THREAD=ON
    export TSAN_OPTIONS="suppressions=$top/tools/sanitize/tsan.supp:halt_on_error=1:second_deadlock_stack=1:history_size=4"
    # The 20 MiB echo cannot finish within its fixture's 20-second limit at ThreadSanitizer's
    # speed on a busy machine; everything else runs.
    filter="${filter:--Endpoint.DialsAndEchoesSmallAndLargeBodiesWithTheRemoteKeyProven}"
    ;;
  *)
    echo "usage: tools/sanitize.sh address|thread [GTEST_FILTER]" >&2
    exit 2
    ;;
esac

"$top/tools/install-deps.sh"
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$option" >/dev/null
fi
programs="vault/skiv_vault_tests sync/skiv_sync_tests sync_protocol/skiv_sync_protocol_tests"
nice cmake --build "$build" -j"${SANITIZE_JOBS:-2}" \
  --target $(for p in $programs; do basename "$p"; done)

status=0
for program in $programs; do
  echo "== $program"
  (cd "$build/tests/$(dirname "$program")" &&
    nice "$build/tests/$program" --gtest_filter="${filter:-*}") || status=1
done
exit $status
