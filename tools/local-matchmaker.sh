# Sourced by tools/run.sh and tools/demo.sh (with $top set to the checkout): makes sure a
# matchmaker answers at the loopback URL that a development build carries.
#
# ensure_local_matchmaker DATA_DIR
#   Reads the URL the build carries (build/matchmaker-url.txt). When it is a plain-http
#   loopback origin and nothing answers at its port, starts build/matchmaker/skiv-matchmaker
#   there with its data in DATA_DIR (its log in DATA_DIR/matchmaker.log) and sets
#   local_matchmaker to its process id; otherwise leaves local_matchmaker empty. Fails when the
#   matchmaker it started exits before it listens.
# stop_local_matchmaker
#   Stops the matchmaker ensure_local_matchmaker started, if any.

local_matchmaker=""

port_answers() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

ensure_local_matchmaker() {
  local data=$1 url port
  url=$(cat "$top/build/matchmaker-url.txt" 2>/dev/null || true)
  [[ "$url" =~ ^http://(127\.0\.0\.1|localhost):([0-9]+)$ ]] || return 0
  port=${BASH_REMATCH[2]}
  if port_answers "$port"; then
    echo "skiv: using the matchmaker that answers at $url" >&2
    return 0
  fi
  mkdir -p "$data"
  "$top/build/matchmaker/skiv-matchmaker" --data "$data" --listen 127.0.0.1 --port "$port" \
    >"$data/matchmaker.log" 2>&1 &
  local_matchmaker=$!
  # The server opens its port once its database is ready.
  until port_answers "$port"; do
    if ! kill -0 "$local_matchmaker" 2>/dev/null; then
      local_matchmaker=""
      echo "skiv: the local matchmaker did not start; see $data/matchmaker.log" >&2
      return 1
    fi
    sleep 0.1
  done
  echo "skiv: started a local matchmaker at $url (data in $data)" >&2
}

stop_local_matchmaker() {
  [ -n "$local_matchmaker" ] || return 0
  kill "$local_matchmaker" 2>/dev/null || true
  wait "$local_matchmaker" 2>/dev/null || true
  local_matchmaker=""
}
