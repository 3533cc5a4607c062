#!/usr/bin/env bash
# A throw-away PostgreSQL server for the matchmaker's tests and bench.
#
#   postgres.sh start DIR   initdb into DIR/data and start on a free loopback port; writes
#                           DIR/port and DIR/password (user "skiv", password login on TCP)
#   postgres.sh stop DIR    stop it and remove DIR
#
# initdb and postgres refuse to run as root: as root both run as the "postgres" user, which
# then owns DIR. The password goes through a file, never a command line.
set -euo pipefail

command=${1:?start or stop}
dir=${2:?directory}
bin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -1)
if [ -z "$bin" ]; then
  echo "postgres.sh: no PostgreSQL server binaries (install the postgresql package)" >&2
  exit 1
fi
as_owner=()
if [ "$(id -u)" -eq 0 ]; then as_owner=(runuser -u postgres --); fi

case "$command" in
  start)
    # A server left running in DIR by an interrupted run is stopped, and DIR made anew.
    if [ -f "$dir/data/postmaster.pid" ]; then
      "${as_owner[@]}" "$bin/pg_ctl" -D "$dir/data" -m immediate -w stop >/dev/null 2>&1 || true
    fi
    rm -rf "$dir"
    mkdir -p "$dir"
    dir=$(cd "$dir" && pwd)
    [ ${#as_owner[@]} -eq 0 ] || chown postgres: "$dir"
    (umask 077 && head -c 18 /dev/urandom | base64 | tr -d '/+=\n' >"$dir/password")
    [ ${#as_owner[@]} -eq 0 ] || chown postgres: "$dir/password"
    "${as_owner[@]}" mkdir -p "$dir/socket"
    "${as_owner[@]}" "$bin/initdb" -D "$dir/data" -U skiv --pwfile="$dir/password" \
      --auth-local=trust --auth-host=scram-sha-256 -E UTF8 --locale=C --no-sync \
      >"$dir/initdb.log" 2>&1 || { cat "$dir/initdb.log" >&2; exit 1; }
    port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
    # Durability is not what the tests are about: no fsync keeps them quick.
    "${as_owner[@]}" "$bin/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 \
      -o "-h 127.0.0.1 -p $port -k $dir/socket -c fsync=off -c full_page_writes=off -c max_connections=400" \
      start >/dev/null || { cat "$dir/server.log" >&2; exit 1; }
    echo "$port" >"$dir/port"
    ;;
  stop)
    if [ -f "$dir/data/postmaster.pid" ]; then
      "${as_owner[@]}" "$bin/pg_ctl" -D "$dir/data" -m fast -w stop >/dev/null
    fi
    rm -rf "$dir"
    ;;
  *)
    echo "postgres.sh: start or stop" >&2
    exit 2
    ;;
esac
