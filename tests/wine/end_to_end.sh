#!/usr/bin/env bash
# The whole system end to end under Wine, checked with the Linux distctl:
#
# - one-shot: an environment made by distctl with two sites (one name with a blank)
#   whose jobs run samplejob.exe (log entries and return codes 3010 and 0 through
#   TELVAROLOG32.DLL); one launcher cycle (TERMINATE 1); then the jobs' states, return
#   codes and logs, and the merged primary (distctl check and its items). The same run
#   is made on Linux beside it: both give the same jobs, logs and item identifiers.
# - a running launcher (wPollDelay 0) runs a job added after its start, at a cycle of
#   its poll timer;
# - an agent killed under Wine (SIGKILL of its Wine process) while its job runs: the
#   next cycle's agent marks the job failed, saying that its agent is gone;
# - WM_CLOSE ends the running launcher: the shutdown notice, exit code 0.
#
#   tests/wine/end_to_end.sh      (after both builds; ./setup.sh win32 runs it)
set -euo pipefail
. "$(dirname "$0")/wine_prefix.sh"
wine_start wine-end-to-end
for program in launcher.exe JBAGENT32.EXE samplejob.exe TELVAROLOG32.DLL JBQ32.DLL JBDIST32.DLL; do
  [[ -f $WIN_BIN/$program ]] || fail "$WIN_BIN/$program is missing (build build-win32 first)"
done
for program in distctl launcher JBAGENT32.EXE samplejob; do
  [[ -x $LINUX_BIN/$program ]] || fail "$LINUX_BIN/$program is missing (build the Linux build first)"
done
command -v jq >/dev/null || fail "jq is not installed (./setup.sh win32 installs it)"


# What the checks compare, each as one line of JSON.
jobs_of() { distctl job list --json | jq -c '[.[] | {id, state, return_code, server}]'; }
job_of() { distctl job list --json | jq -c --argjson id "$1" '.[] | select(.id == $id) | {id, state, return_code}'; }
log_of() { distctl job show "$1" --json | jq -c '[.log[] | {kind, text}]'; }
items_of() {
  distctl dump "$1" --json |
    jq -c '[.[] | select(.item != null and .deleted == false) | .item | {job, name, identifier}] | sort_by(.job)'
}
# Waits up to SECONDS for job ID to be in STATE; false when it is not by then.
wait_for_state() {
  local id=$1 state=$2 seconds=$3 start=$SECONDS
  while ((SECONDS - start < seconds)); do
    [[ $(distctl job list --json | jq -r --argjson id "$id" '.[] | select(.id == $id) | .state') == "$state" ]] &&
      return 0
    sleep 1
  done
  return 1
}
# Waits up to SECONDS for COUNT cycle lines ("launcher: cycle at ...") in the launcher's
# output FILE.
wait_for_cycles() {
  local file=$1 count=$2 seconds=$3 start=$SECONDS
  while ((SECONDS - start < seconds)); do
    (($(grep -c '^launcher: cycle at ' "$file" || true) >= count)) && return 0
    sleep 1
  done
  return 1
}
# The sites and jobs of the one-shot run, with samplejob named as the platform names it.
add_sites_and_jobs() {
  local samplejob=$1
  distctl site add "FILESRV 01" >/dev/null
  distctl site add APPSRV >/dev/null
  distctl job add "FILESRV 01" "$samplejob --rc 3010 \"copying files\" \"reboot required\"" >/dev/null
  distctl job add APPSRV "$samplejob --rc 0 \"patch applied\"" >/dev/null
}

expected_jobs='[{"id":1,"state":"done","return_code":3010,"server":"FILESRV 01"},{"id":2,"state":"done","return_code":0,"server":"APPSRV"}]'
expected_log1='[{"kind":1,"text":"copying files"},{"kind":1,"text":"reboot required"}]'
expected_log2='[{"kind":1,"text":"patch applied"}]'

# The same run on Linux, for the comparison and the timing.
dist_environment "$wine_tmp/linux-env" SITE01 "$LINUX_BIN"
add_sites_and_jobs samplejob
start_ms=$(date +%s%3N)
env "${dist_linux_env[@]}" TELVARO_AGENTS_TERMINATE=1 "$LINUX_BIN/launcher" >"$wine_tmp/linux.out" 2>&1 ||
  fail "the one-shot launcher on Linux exited with $?: $(cat "$wine_tmp/linux.out")"
linux_ms=$(($(date +%s%3N) - start_ms))
linux_jobs=$(jobs_of)
linux_log1=$(log_of 1)
linux_log2=$(log_of 2)
linux_items=$(items_of "$dist_dir/local/DISTDATA.DAT")
[[ $linux_jobs == "$expected_jobs" ]] || fail "the Linux run's jobs are $linux_jobs, expected $expected_jobs"

# One-shot under Wine.
dist_environment "$wine_tmp/env" SITE01
add_sites_and_jobs samplejob.exe
boxes=$wine_tmp/oneshot-boxes.log
start_ms=$(date +%s%3N)
set +e
TELVARO_AGENTS_TERMINATE=1 wine_answered 300 "$boxes" "$WIN_BIN/launcher.exe" >"$wine_tmp/oneshot.out" 2>&1
rc=$?
set -e
wine_ms=$(($(date +%s%3N) - start_ms))
oneshot_out=$(tr -d '\r' <"$wine_tmp/oneshot.out")
[[ $rc -eq 0 ]] || fail "the one-shot launcher under Wine exited with $rc (0 expected): $oneshot_out"
[[ ! -s $boxes ]] || fail "the one-shot launcher showed message boxes: $(cat "$boxes"); its output: $oneshot_out"
[[ -z $(wine_pids JBAGENT32.EXE) ]] || fail "an agent is still running after the one-shot launcher ended"
[[ $(jobs_of) == "$expected_jobs" ]] || fail "after the one-shot run the jobs are $(jobs_of), expected $expected_jobs"
[[ $(log_of 1) == "$expected_log1" ]] || fail "job 1's log is $(log_of 1), expected $expected_log1"
[[ $(log_of 2) == "$expected_log2" ]] || fail "job 2's log is $(log_of 2), expected $expected_log2"
[[ $(log_of 1) == "$linux_log1" && $(log_of 2) == "$linux_log2" ]] ||
  fail "the logs differ from the Linux run's: $(log_of 1) $(log_of 2) against $linux_log1 $linux_log2"
primary=$dist_dir/local/DISTDATA.DAT
distctl check "$primary" >"$wine_tmp/check.out" 2>&1 || fail "distctl check of the primary: $(cat "$wine_tmp/check.out")"
items=$(items_of "$primary")
[[ $(jq length <<<"$items") -eq 2 && $(jq -c '[.[].job]' <<<"$items") == "[1,2]" ]] ||
  fail "the merged primary holds $items, expected one item for each of jobs 1 and 2"
[[ $items == "$linux_items" ]] || fail "the primary's items differ from the Linux run's: $items against $linux_items"
[[ -z $(find "$dist_dir/local" -maxdepth 1 -iname 'DISTDATA.*' ! -name DISTDATA.DAT) ]] ||
  fail "secondaries are left after the merge: $(ls "$dist_dir/local")"
note "one-shot over two sites: jobs, logs, return codes 3010 and 0 and the primary as on Linux" \
  "(launcher one-shot $wine_ms ms under Wine, $linux_ms ms on Linux)"

# A running launcher with wPollDelay 0: a cycle at a tick of its poll timer runs two
# jobs added after its start: job 3, which ends with return code 7, and job 4, whose
# agent is killed while it runs (the job program waits for a window that never comes,
# up to 600 s). The agent that the cycle after starts for that server marks job 4
# failed: its agent is gone.
boxes=$wine_tmp/running-boxes.log
TELVARO_AGENTS_WPOLLDELAY=0 wine_answered 900 "$boxes" "$WIN_BIN/launcher.exe" >"$wine_tmp/running.out" 2>&1 &
running=$!
wine_run 60 "$WIN_TESTS/windowctl.exe" wait "$launcher_class" 60 >/dev/null ||
  fail "the running launcher's window never appeared: $(tr -d '\r' <"$wine_tmp/running.out")"
# The jobs are added once the first cycle, which the start-up asks for at once, has
# ended, so that a later cycle, one of the poll timer's, runs them.
wait_for_cycles "$wine_tmp/running.out" 1 60 ||
  fail "the running launcher's first cycle did not end within 60 s: $(tr -d '\r' <"$wine_tmp/running.out")"
distctl job add APPSRV 'samplejob.exe --rc 7 "added while the launcher runs"' >/dev/null
distctl job add "FILESRV 01" "$(winpath "$WIN_TESTS/windowctl.exe") wait NoSuchWindowClass 600" >/dev/null
started=$SECONDS
wait_for_state 3 done 150 ||
  fail "job 3, added while the launcher runs, is $(job_of 3) after 150 s; launcher: $(tr -d '\r' <"$wine_tmp/running.out")"
[[ $(job_of 3) == '{"id":3,"state":"done","return_code":7}' ]] || fail "job 3 is $(job_of 3), expected done with 7"
[[ $(log_of 3) == '[{"kind":1,"text":"added while the launcher runs"}]' ]] || fail "job 3's log is $(log_of 3)"
note "the running launcher ran job 3, added after its start, $((SECONDS - started)) s after it was added"

wait_for_state 4 running 60 || fail "job 4 is $(job_of 4), not running, when job 3 has ended"
agent=
for pid in $(wine_pids JBAGENT32.EXE); do
  tr '\0' ' ' <"/proc/$pid/cmdline" | grep -qF 'FILESRV 01' && agent=$pid
done
[[ -n $agent ]] || fail "no agent for FILESRV 01 is running while job 4 runs"
kill -KILL "$agent"
started=$SECONDS
wait_for_state 4 failed 150 || fail "job 4 is $(job_of 4) 150 s after its agent was killed, not failed"
[[ $(job_of 4) == '{"id":4,"state":"failed","return_code":null}' ]] || fail "job 4 is $(job_of 4)"
show=$(distctl job show 4 --json)
claim_pid=$(jq -r '.agent.pid' <<<"$show")
claim_host=$(jq -r '.agent.host' <<<"$show")
expected_log4="[{\"kind\":256,\"text\":\"job failed: its agent (pid $claim_pid on $claim_host) is gone: the agent's process has ended; the job may have run in part and is not run again\"}]"
[[ $(log_of 4) == "$expected_log4" ]] || fail "job 4's log is $(log_of 4), expected $expected_log4"
note "the agent killed under Wine: the next cycle failed its job, $((SECONDS - started)) s after the kill"

# WM_CLOSE: the shutdown notice, the final pass, exit code 0.
close_launcher "$running" "$boxes" "$wine_tmp/running.out"
distctl check "$primary" >"$wine_tmp/check.out" 2>&1 || fail "distctl check of the primary: $(cat "$wine_tmp/check.out")"
[[ $(items_of "$primary" | jq -c '[.[].job]') == "[1,2,3]" ]] ||
  fail "the primary holds items of jobs $(items_of "$primary" | jq -c '[.[].job]'), expected [1,2,3]"
note "passed"
