#!/usr/bin/env bash
# The demo: a distribution environment made on the spot, with sites, jobs whose programs
# log and set return codes through TELVAROLOG32, one job that fails and a secondary cache
# left by an earlier agent run; then one launcher cycle over it ("TERMINATE" 1), and what
# happened: which agent ran which job for which server, each job's state, return code and
# log, the primary cache after its prune and merge, and the launcher's messages.
#
# Run by ./setup.sh demo after the build; BIN may name another build's bin folder and
# DEMO_DIR the directory to make the environment in (default: a new one under /tmp).
# The environment is left in place; the last lines say how to look at it and remove it.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
BIN=$(cd "${BIN:-$here/build/bin}" && pwd)
distctl="$BIN/distctl"
demo=${DEMO_DIR:-$(mktemp -d "${TMPDIR:-/tmp}/telvaro-demo.XXXXXX")}
mkdir -p "$demo"
demo=$(cd "$demo" && pwd)

# shellcheck source=tools/demo_lib.sh
. "$here/tools/demo_lib.sh"

# Every settings source is the demo's own: its settings file, no per-user or
# machine-wide file, and a runtime directory of its own for the launcher's window.
export TELVARO_SETTINGS="$demo/TELVARO.INI"
export TELVARO_USER_SETTINGS="$demo/no-user-settings.ini"
export TELVARO_MACHINE_SETTINGS="$demo/no-machine-settings.ini"
export W32_RUNTIME_DIR="$demo/runtime"
step "The demo's settings sources (paste these lines to work on the demo yourself)"
printf 'export TELVARO_SETTINGS=%s TELVARO_USER_SETTINGS=%s TELVARO_MACHINE_SETTINGS=%s W32_RUNTIME_DIR=%s\n' \
  "$(quote "$TELVARO_SETTINGS")" "$(quote "$TELVARO_USER_SETTINGS")" \
  "$(quote "$TELVARO_MACHINE_SETTINGS")" "$(quote "$W32_RUNTIME_DIR")"

step "A new environment: settings file, JBDB.DST with its queue, site database, local data directory"
run "$distctl" env create "$demo" --site-key DEMO --queue MAINQ --retention 14 --agents-dir "$BIN"
run cat "$TELVARO_SETTINGS"

step "Three sites for the site key DEMO, and one of the key OTHER"
run "$distctl" site add "FILESRV 01"
run "$distctl" site add APPSRV
run "$distctl" site add PRINTSRV
run "$distctl" site add OTHERSRV --site-key OTHER
echo "(site list shows the sites of the launcher's key, DEMO; OTHERSRV belongs to OTHER:)"
run "$distctl" site list
run "$distctl" site list --all

step "An earlier run: one job for APPSRV, run by a server agent started by hand"
run "$distctl" job add APPSRV "samplejob --rc 0 \"hotfix from the earlier run\""
run "$BIN/JBAGENT32.EXE" /SERVERAGENT /SERVERNAME:"APPSRV" /TERMINATE
echo "(the agent left its secondary cache file beside the primary, which does not exist yet:)"
run ls "$demo/local"

step "The jobs of this run"
run "$distctl" job add "FILESRV 01" "samplejob --rc 3010 \"copying files\" \"registering components\" \"reboot required\""
run "$distctl" job add APPSRV "samplejob --rc 0 \"patch applied\""
run "$distctl" job add PRINTSRV "setup-printer.exe /silent"
run "$distctl" job add OTHERSRV "samplejob --rc 0 \"never run by this launcher\""
echo "(pending: added, not yet taken by an agent; setup-printer.exe does not exist, so that job will fail)"
run "$distctl" job list

step "One dispatch cycle: the launcher one-shot (TERMINATE 1), its messages and its agents' lines"
run env TELVARO_AGENTS_TERMINATE=1 "$BIN/launcher"
echo "(launcher exit code $?; no message box line above means no error)"
echo "(each agent line: JBAGENT32[its pid] SERVER: job N ran, exit code C - one agent per site)"

step "What happened to the jobs"
run "$distctl" job list
for id in 2 3 4 5; do run "$distctl" job show "$id"; done
echo "(job 5 is for OTHERSRV, a site of the key OTHER: this launcher's key is DEMO, so it stays pending)"
echo "(log KIND: what the job program gave with each entry, 0-255 - samplejob writes 1;"
echo " 256 is an entry the agent wrote itself, such as why a job could not be started)"

step "The primary cache after the prune and merge: the earlier run's item and this run's items"
run ls "$demo/local"
run "$distctl" dump "$demo/local/DISTDATA.DAT"
echo "(kind 0x0101: one job item of 422 bytes - its queue, job number, when it was made and"
echo " its identifier; 0xFF01: the mark that follows every item appended; 0xFF02 would be a"
echo " stop mark, where readers stop. Job 4 has no item: its program never ran)"
run "$distctl" check "$demo/local/DISTDATA.DAT"

step "A prune: job 1 (the earlier run's) leaves the queue, and the next cycle drops its item"
run "$distctl" job remove 1
run env TELVARO_AGENTS_TERMINATE=1 "$BIN/launcher"
echo "(no agent line: no job is pending for the sites of DEMO; the prune ran before the launches)"
run "$distctl" dump "$demo/local/DISTDATA.DAT"
echo "(job 1's item is now deleted: a deleted record keeps its place in the file, marked)"

step "Done"
echo "The demo environment stays in $demo."
echo "Look at it with the export line at the top, then e.g.:  $(quote "$distctl") env show"
echo "Run another cycle:  TELVARO_AGENTS_TERMINATE=1 $(quote "$BIN/launcher")"
echo "Remove it:  rm -rf $(quote "$demo")"
