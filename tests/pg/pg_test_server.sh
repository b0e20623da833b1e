#!/usr/bin/env bash
# The PostgreSQL server of a test run: started once before the store tests (ctest
# fixture setup) and stopped after them, also when some failed (fixture cleanup).
#
#   pg_test_server.sh start STATE   make a cluster in a new temporary directory, start
#                                   it (socket only, no TCP) and write STATE
#   pg_test_server.sh stop STATE    stop it and remove the directory
#   pg_test_server.sh down|up STATE stop it at once, or start it again (outage tests)
#
# STATE holds key=value lines the tests read: dir, admin (the connection string of the
# superuser), or skip=<reason> when no server could be started. Without a server the
# start fails when CI=true (a store test skipped there would be a check that cannot
# fail) and otherwise writes the reason, and the store tests are skipped with it.
#
# The server runs as an unprivileged user (initdb refuses root): as nobody (setpriv)
# when we are root, else as ourselves. Its binaries are found with pg_config --bindir
# (Debian's postgresql puts them on no PATH).
set -u
cmd=${1:?usage: $0 start|stop STATE}
state=${2:?usage: $0 start|stop STATE}

fail() {
  if [ "${CI:-}" = true ]; then
    echo "pg_test_server: $1" >&2
    exit 1
  fi
  printf 'skip=%s\n' "$1" >"$state"
  echo "pg_test_server: no server, the store tests are skipped: $1"
  exit 0
}

stop() {
  [ -f "$state" ] || return 0
  local dir bindir
  dir=$(sed -n 's/^dir=//p' "$state")
  bindir=$(sed -n 's/^bindir=//p' "$state")
  if [ -n "$dir" ] && [ -d "$dir" ]; then
    if [ -f "$dir/data/postmaster.pid" ]; then
      as_server "$bindir/pg_ctl" -D "$dir/data" -m immediate -w stop >/dev/null 2>&1 ||
        kill -9 "$(head -1 "$dir/data/postmaster.pid")" 2>/dev/null
    fi
    rm -rf "$dir"
  fi
  rm -f "$state"
}

as_server() {
  if [ "$(id -u)" -eq 0 ]; then
    setpriv --reuid=65534 --regid=65534 --clear-groups "$@"
  else
    "$@"
  fi
}

case "$cmd" in
  start)
    stop
    bindir=$(pg_config --bindir 2>/dev/null) || fail "pg_config not found (package libpq-dev)"
    [ -x "$bindir/initdb" ] && [ -x "$bindir/pg_ctl" ] && [ -x "$bindir/psql" ] ||
      fail "no PostgreSQL server in $bindir (package postgresql)"
    if [ "$(id -u)" -eq 0 ] && ! command -v setpriv >/dev/null; then
      fail "running as root without setpriv: no unprivileged user for the server"
    fi
    dir=$(mktemp -d "${TMPDIR:-/tmp}/jbq-pg.XXXXXX") || fail "no temporary directory"
    chmod 711 "$dir"
    [ "$(id -u)" -eq 0 ] && chown 65534:65534 "$dir"
    printf 'dir=%s\nbindir=%s\n' "$dir" "$bindir" >"$state"
    if ! as_server "$bindir/initdb" -D "$dir/data" -U jbqadmin -A trust --no-sync -E SQL_ASCII --locale=C \
        >"$dir/initdb.log" 2>&1; then
      reason="initdb failed: $(tail -1 "$dir/initdb.log")"
      stop
      fail "$reason"
    fi
    # Socket only; the password role exists for the tests of a refused password.
    cat >"$dir/data/pg_hba.conf" <<HBA
local all jbqpass scram-sha-256
local all all trust
HBA
    cat >>"$dir/data/postgresql.conf" <<CONF
listen_addresses = ''
unix_socket_directories = '$dir'
port = 5432
fsync = off
synchronous_commit = off
full_page_writes = off
max_connections = 200
shared_buffers = 32MB
CONF
    if ! as_server "$bindir/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 30 start >/dev/null 2>&1; then
      reason="the server did not start: $(tail -1 "$dir/server.log" 2>/dev/null)"
      stop
      fail "$reason"
    fi
    admin="host=$dir port=5432 user=jbqadmin dbname=postgres sslmode=disable"
    if ! "$bindir/psql" -qX -v ON_ERROR_STOP=1 "$admin" >/dev/null 2>"$dir/psql.log" <<SQL
CREATE ROLE jbqpass LOGIN PASSWORD 'right-password';
CREATE ROLE jbqreader LOGIN;
CREATE DATABASE jbq_template;
SQL
    then
      reason="the server's roles were not made: $(tail -1 "$dir/psql.log")"
      stop
      fail "$reason"
    fi
    printf 'admin=%s\n' "$admin" >>"$state"
    echo "pg_test_server: started in $dir"
    ;;
  stop)
    stop
    ;;
  down | up)
    # The server of a running test run stopped at once (as a crash would stop it) or
    # started again, for a test of an outage; nothing else changes.
    dir=$(sed -n 's/^dir=//p' "$state")
    bindir=$(sed -n 's/^bindir=//p' "$state")
    [ -n "$dir" ] && [ -d "$dir/data" ] || { echo "pg_test_server: no server in $state" >&2; exit 1; }
    if [ "$cmd" = down ]; then
      as_server "$bindir/pg_ctl" -D "$dir/data" -m immediate -w stop >/dev/null
    else
      as_server "$bindir/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 30 start >/dev/null
    fi
    ;;
  *)
    echo "usage: $0 start|stop|down|up STATE" >&2
    exit 2
    ;;
esac
