#!/usr/bin/env bash
# The demo: a distribution environment made on the spot in a temporary directory, with
# sites and jobs, and a job program that logs through TELVAROLOG32 and sets its return
# code. Run by ./setup.sh demo after the build; BIN may name another build's bin folder.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
BIN=$(cd "${BIN:-$here/build/bin}" && pwd)
distctl="$BIN/distctl"
demo=$(mktemp -d "${TMPDIR:-/tmp}/telvaro-demo.XXXXXX")
trap 'rm -rf "$demo"' EXIT

step() { printf '\n== %s\n' "$*"; }
run() { printf '$ %s\n' "$*"; "$@"; }

export TELVARO_SETTINGS="$demo/TELVARO.INI"
# Keep the demo to its own settings: no per-user or machine-wide file takes part.
export TELVARO_USER_SETTINGS="$demo/none-user.ini" TELVARO_MACHINE_SETTINGS="$demo/none-machine.ini"

step "A new environment: settings file, JBDB.DST with its queue, site database, local data directory"
run "$distctl" env create "$demo" --site-key DEMO --queue MAINQ --retention 14 --agents-dir "$BIN"
run cat "$TELVARO_SETTINGS"

step "Three sites for the site key DEMO (one of another key)"
run "$distctl" site add "FILESRV 01"
run "$distctl" site add APPSRV
run "$distctl" site add PRINTSRV
run "$distctl" site add OTHERSRV --site-key OTHER
run "$distctl" site list

step "Two jobs in the queue"
run "$distctl" job add "FILESRV 01" "setup.exe /quiet"
run "$distctl" job add APPSRV "patch.exe"
run "$distctl" job list

step "Job 1 runs: the job program loads TELVAROLOG32, which forwards to JBDIST32 and JBQ32"
run env agentsdir="$BIN" TELVARO_JOB_ID=1 TELVARO_JOB_DB="$demo/db/JBDB.DST" \
  "$BIN/samplejob" --rc 3010 "copying files" "registering components" "reboot required"
run "$distctl" job show 1

step "Bad input is refused and changes nothing"
run "$distctl" site add "X" --site-key TOOLONGKEY || echo "(exit $?)"
run "$distctl" job show 99 || echo "(exit $?)"

printf '\nThe demo environment in %s is removed on exit.\n' "$demo"
