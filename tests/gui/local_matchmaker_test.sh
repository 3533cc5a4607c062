#!/usr/bin/env bash
# The local matchmaker of tools/run.sh and tools/demo.sh (tools/local-matchmaker.sh): started
# when nothing answers at the build's loopback URL and stopped again; left alone when one
# answers; never started for an https build; a start that fails is reported.
#
# usage: local_matchmaker_test.sh SOURCE_DIR MATCHMAKER_BINARY
# Runs in private network and process namespaces when the machine allows it, so the loopback
# port is its own and nothing it starts outlives it.
set -euo pipefail
source_dir=$1
binary=$2
if [ "${SKIV_LOCAL_MATCHMAKER_TEST_NS:-}" != 1 ] && unshare -rn --pid --fork true 2>/dev/null; then
  exec env SKIV_LOCAL_MATCHMAKER_TEST_NS=1 unshare -rn --pid --fork --kill-child "$0" "$@"
fi
if [ "${SKIV_LOCAL_MATCHMAKER_TEST_NS:-}" = 1 ]; then
  /usr/bin/python3 -c 'import fcntl, socket, struct
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
flags = struct.unpack("16sH", fcntl.ioctl(s, 0x8913, struct.pack("16sH", b"lo", 0))[:18])[1]
fcntl.ioctl(s, 0x8914, struct.pack("16sH", b"lo", flags | 1))'
fi

work=$(mktemp -d)
other=""
cleanup() {
  stop_local_matchmaker
  [ -z "$other" ] || { kill "$other" 2>/dev/null; wait "$other" 2>/dev/null || true; }
  rm -rf "$work"
}
trap cleanup EXIT

# A checkout whose build carries URL, with the real matchmaker binary.
top="$work/checkout"
mkdir -p "$top/build/matchmaker"
ln -s "$binary" "$top/build/matchmaker/skiv-matchmaker"
. "$source_dir/tools/local-matchmaker.sh"

port=8787
until ! port_answers "$port"; do port=$((port + 1)); done
fail() { echo "FAILED: $*" >&2; exit 1; }

echo "case: nothing answers at the build's loopback URL"
echo "http://127.0.0.1:$port" > "$top/build/matchmaker-url.txt"
ensure_local_matchmaker "$work/data" || fail "the local matchmaker did not start"
[ -n "$local_matchmaker" ] || fail "no matchmaker process was recorded"
port_answers "$port" || fail "nothing answers at port $port"
[ -f "$work/data/matchmaker.db" ] || fail "the matchmaker keeps no data in the given directory"
started=$local_matchmaker
stop_local_matchmaker
! kill -0 "$started" 2>/dev/null || fail "the matchmaker still runs after the stop"
! port_answers "$port" || fail "port $port still answers after the stop"

echo "case: a matchmaker answers already"
"$binary" --data "$work/other" --listen 127.0.0.1 --port "$port" >/dev/null 2>&1 &
other=$!
until port_answers "$port"; do kill -0 "$other" || fail "the other matchmaker did not start"; sleep 0.1; done
ensure_local_matchmaker "$work/unused" || fail "an answering matchmaker was not used"
[ -z "$local_matchmaker" ] || fail "a second matchmaker was started"
[ ! -e "$work/unused" ] || fail "a data directory was made for a matchmaker that was not started"

echo "case: the start fails"
kill "$other"; wait "$other" 2>/dev/null || true; other=""
touch "$work/not-a-directory"
if ensure_local_matchmaker "$work/not-a-directory/data" 2>"$work/error"; then
  fail "a failed start was reported as success"
fi
grep -q "did not start" "$work/error" || fail "the failed start was not explained"
[ -z "$local_matchmaker" ] || fail "a failed start left a process recorded"

echo "case: an https build"
echo "https://matchmaker.example.org" > "$top/build/matchmaker-url.txt"
ensure_local_matchmaker "$work/https" || fail "an https build made the start fail"
[ -z "$local_matchmaker" ] && [ ! -e "$work/https" ] || fail "a matchmaker was started for an https build"
echo "passed"
