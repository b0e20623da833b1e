#!/usr/bin/env bash
# The fleet demo: two distribution servers on one shared queue. A PostgreSQL server is
# started in a temporary directory (as an unprivileged user; its programs found with
# pg_config --bindir), with a role for the launchers and one for operators who only
# read; two environments, EAST and WEST, each with its own settings, site key and
# local data directory, share its queue and site table (distctl env create --store,
# the second with --attach); each gets three sites with a job each; both launchers run
# one cycle at the same time; then what happened: every job run once, by which
# server's agent, and each server's cache holding its own items. The server is stopped
# and its directory removed at the end, also when a step fails.
#
# Run by ./setup.sh demo-shared after the build; BIN may name another build's bin
# folder and DEMO_DIR the directory to make the environments in (default: a new one
# under /tmp; it is left in place, the server's files are not).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
BIN=$(cd "${BIN:-$here/build/bin}" && pwd)
distctl="$BIN/distctl"
demo=${DEMO_DIR:-$(mktemp -d "${TMPDIR:-/tmp}/telvaro-fleet.XXXXXX")}
mkdir -p "$demo"
demo=$(cd "$demo" && pwd)

# shellcheck source=tools/demo_lib.sh
. "$here/tools/demo_lib.sh"

pgbin=$(pg_config --bindir 2>/dev/null) || { echo "pg_config not found: install libpq-dev" >&2; exit 1; }
[ -x "$pgbin/initdb" ] || { echo "no PostgreSQL server in $pgbin: install postgresql" >&2; exit 1; }
# The server refuses to run as root: it runs as nobody then, in a directory it owns.
as_server=()
server_user=$(id -un)
if [ "$(id -u)" -eq 0 ]; then
  as_server=(setpriv --reuid=65534 --regid=65534 --clear-groups)
  server_user=nobody
fi
pgdir=$(mktemp -d "${TMPDIR:-/tmp}/telvaro-fleet-pg.XXXXXX")
chmod 711 "$pgdir"
[ "$(id -u)" -eq 0 ] && chown 65534:65534 "$pgdir"
stop_server() {
  if [ -f "$pgdir/data/postmaster.pid" ]; then
    step "The PostgreSQL server stopped and its directory removed"
    run "${as_server[@]}" "$pgbin/pg_ctl" -D "$pgdir/data" -m fast -w stop
  fi
  rm -rf "$pgdir"
}
trap stop_server EXIT

step "A PostgreSQL server of the demo's own in $pgdir (socket only, as $server_user)"
run "${as_server[@]}" "$pgbin/initdb" -D "$pgdir/data" -U postgres -A trust --no-sync -E SQL_ASCII --locale=C >/dev/null
printf "listen_addresses = ''\nunix_socket_directories = '%s'\nport = 5432\nmax_connections = 50\n" "$pgdir" \
  >>"$pgdir/data/postgresql.conf"
run "${as_server[@]}" "$pgbin/pg_ctl" -D "$pgdir/data" -l "$pgdir/server.log" -w start
server="host=$pgdir port=5432 sslmode=disable"

step "A database for the fleet, owned by the launchers' role; a role for operators who only read"
run "$pgbin/psql" -qX -v ON_ERROR_STOP=1 "$server user=postgres dbname=postgres" \
  -c "CREATE ROLE telvaro LOGIN" -c "CREATE ROLE telvaro_reader LOGIN" -c "CREATE DATABASE fleet OWNER telvaro"
store="postgresql:$server dbname=fleet user=telvaro"

# Each launcher's settings sources are its environment's own.
sources() {
  printf '%s\n' "TELVARO_SETTINGS=$demo/$1/TELVARO.INI" "TELVARO_USER_SETTINGS=$demo/no-user-settings.ini" \
    "TELVARO_MACHINE_SETTINGS=$demo/no-machine-settings.ini" "W32_RUNTIME_DIR=$demo/$1/runtime"
}
as_env() {
  local name=$1
  shift
  mapfile -t vars < <(sources "$name")
  run env "${vars[@]}" "$@"
}

step "Two environments on the one queue: EAST makes the queue and the site table, WEST joins them"
run "$distctl" env create "$demo/east" --site-key EAST --queue FLEET --agents-dir "$BIN" --store "$store"
run "$distctl" env create "$demo/west" --site-key WEST --queue FLEET --agents-dir "$BIN" --store "$store" --attach
echo "(db/JBDB.DST and db/SITES.DST of each are locators: a first line naming the format, then the connection string)"
run cat "$demo/west/db/JBDB.DST"
echo "(the operators' role reads the queue and the sites, and may change nothing)"
run "$pgbin/psql" -qX -v ON_ERROR_STOP=1 "$server user=telvaro dbname=fleet" \
  -c "GRANT USAGE ON SCHEMA jbdb, sitedb TO telvaro_reader" \
  -c "GRANT SELECT ON ALL TABLES IN SCHEMA jbdb, sitedb TO telvaro_reader"

step "Three sites with a job each for either key; each environment sees every job of the queue"
for key in east west; do
  for n in 1 2 3; do
    site="${key^^}-SRV$n"
    as_env "$key" "$distctl" site add "$site"
    as_env "$key" "$distctl" job add "$site" "samplejob \"ran for $site\""
  done
done
as_env west "$distctl" job list
as_env east "$distctl" site list --all

step "Both launchers one-shot (TERMINATE 1) at the same time, each with its own local data directory"
for key in east west; do
  mapfile -t vars < <(sources "$key")
  printf '$ env'; for v in "${vars[@]}"; do printf ' %s' "$(quote "$v")"; done
  printf ' TELVARO_AGENTS_TERMINATE=1 %s > %s 2>&1 &\n' "$(quote "$BIN/launcher")" "$(quote "$demo/$key.out")"
  env "${vars[@]}" TELVARO_AGENTS_TERMINATE=1 "$BIN/launcher" >"$demo/$key.out" 2>&1 &
  eval "pid_$key=$!"
done
status=0
wait "$pid_east" || status=$?
echo "(EAST's launcher exit code $status)"
status=0
wait "$pid_west" || status=$?
echo "(WEST's launcher exit code $status)"
run cat "$demo/east.out" "$demo/west.out"

step "Every job run once, each by an agent of the server whose key holds its site"
as_env east "$distctl" job list --times
for id in 1 2 3 4 5 6; do
  mapfile -t vars < <(sources east)
  printf '$ %s job show %s  (agent and log lines)\n' "$(quote "$distctl")" "$id"
  env "${vars[@]}" "$distctl" job show "$id" | grep -E '^(  server|  agent|  +[0-9]+  [0-9-]+T)'
done
echo "(one log entry each: a job run twice would have two)"

step "Each server's cache holds its own items: EAST's three jobs in east/local, WEST's in west/local"
for key in east west; do
  run "$distctl" dump "$demo/$key/local/DISTDATA.DAT"
done

step "An operator reading with the role that only reads"
run "$pgbin/psql" -qX "$server user=telvaro_reader dbname=fleet" \
  -c "SELECT id, convert_from(server, 'SQL_ASCII') AS server, state FROM jbdb.jobs ORDER BY id"
run "$pgbin/psql" -qX "$server user=telvaro_reader dbname=fleet" -c "DELETE FROM jbdb.jobs" || true
echo "(refused: the role may only read)"

step "Done"
echo "The environments stay in $demo (their queue went with the server)."
echo "Remove them:  rm -rf $(quote "$demo")"
