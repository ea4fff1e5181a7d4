#!/usr/bin/env bash
# with-postgres.sh COMMAND...
#
# Runs COMMAND with a throwaway PostgreSQL 15 server: a fresh cluster in a
# temporary directory, listening on 127.0.0.1 on a free port, with trust
# authentication (loopback only, thrown away afterwards). COMMAND sees
# KW_TEST_PG_URL=postgres://postgres@127.0.0.1:<port>/<db>. The server is
# stopped and the directory removed on every exit path; the exit status is
# the command's.
set -euo pipefail

if [[ $# -eq 0 ]]; then
  echo "usage: $0 COMMAND..." >&2
  exit 2
fi

PG_BIN=${PG_BIN:-/usr/lib/postgresql/15/bin}
for tool in initdb pg_ctl createdb; do
  if [[ ! -x "$PG_BIN/$tool" ]]; then
    echo "with-postgres: $PG_BIN/$tool not found (set PG_BIN)" >&2
    exit 2
  fi
done

# The server refuses to run as root: as root, run it as the postgres user.
as_pg() {
  if [[ $(id -u) -eq 0 ]]; then
    runuser -u postgres -- "$@"
  else
    "$@"
  fi
}

workdir=$(mktemp -d "${TMPDIR:-/tmp}/kw-pg.XXXXXX")
datadir="$workdir/data"
logfile="$workdir/server.log"
started=0

cleanup() {
  local status=$?
  trap - EXIT INT TERM HUP
  if [[ $started -eq 1 ]]; then
    as_pg "$PG_BIN/pg_ctl" -D "$datadir" -m immediate -w stop >/dev/null 2>&1 || {
      # pg_ctl could not stop it: end the postmaster by its pid.
      if [[ -f "$datadir/postmaster.pid" ]]; then
        kill -KILL "$(head -n 1 "$datadir/postmaster.pid")" 2>/dev/null || true
      fi
    }
  fi
  rm -rf "$workdir"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

if [[ $(id -u) -eq 0 ]]; then
  chown postgres: "$workdir"
fi

# A loopback port nobody listens on now (bash alone: a fresh machine may
# have no scripting language besides it).
free_port() {
  local p
  for _ in $(seq 1 100); do
    p=$((20000 + RANDOM % 40000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then
      echo "$p"
      return
    fi
  done
  echo 54329
}

as_pg "$PG_BIN/initdb" -D "$datadir" -U postgres --auth=trust --encoding=UTF8 --locale=C.UTF-8 \
  >"$workdir/initdb.log" 2>&1 || {
  cat "$workdir/initdb.log" >&2
  exit 1
}

# A port found free can be taken before the server binds it: try a few.
# `started` is set first, so an interrupt during start-up still stops it.
up=0
for attempt in 1 2 3 4 5; do
  port=$(free_port)
  started=1
  if as_pg "$PG_BIN/pg_ctl" -D "$datadir" -l "$logfile" -w -t 60 \
      -o "-p $port -k $workdir -c listen_addresses=127.0.0.1 -c max_connections=300 -c fsync=off -c synchronous_commit=off -c full_page_writes=off" \
      start >/dev/null 2>&1; then
    up=1
    break
  fi
done
if [[ $up -ne 1 ]]; then
  echo "with-postgres: the server did not start" >&2
  cat "$logfile" >&2 || true
  exit 1
fi

db=kw_test
as_pg "$PG_BIN/createdb" -h 127.0.0.1 -p "$port" -U postgres "$db"

export KW_TEST_PG_URL="postgres://postgres@127.0.0.1:$port/$db"
set +e
"$@"
status=$?
set -e
exit "$status"
