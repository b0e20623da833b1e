#!/usr/bin/env bash
# The launcher's start-up under Wine: a launcher runs with its window; a second one is
# refused with message 1003 and exit code 0 while the first runs on undisturbed; WM_CLOSE
# posted to the first (as the Close command of its window sends it) shows the shutdown
# notice, and the launcher ends with exit code 0 after its final cache pass.
#
#   tests/wine/launcher_start.sh      (after both builds; ./setup.sh win32 runs it)
set -euo pipefail
. "$(dirname "$0")/wine_prefix.sh"
wine_start wine-launcher-start
for program in launcher.exe JBAGENT32.EXE; do
  [[ -f $WIN_BIN/$program ]] || fail "$WIN_BIN/$program is missing (build build-win32 first)"
done
[[ -x $LINUX_BIN/distctl ]] || fail "$LINUX_BIN/distctl is missing (build the Linux build first)"

already_running="$launcher_title: $launcher_title is already running!"

dist_environment "$wine_tmp/env" SITE01
distctl site add SRV1 >/dev/null

first_log=$wine_tmp/first-boxes.log
wine_answered 120 "$first_log" "$WIN_BIN/launcher.exe" >"$wine_tmp/first.out" 2>&1 &
first=$!
set +e
window=$(wine_run 60 "$WIN_TESTS/windowctl.exe" wait "$launcher_class" 60 | tr -d '\r')
rc=$?
set -e
[[ $rc -eq 0 ]] || fail "the launcher's window never appeared; its boxes: $(cat "$first_log" 2>/dev/null);" \
  "its output: $(tr -d '\r' <"$wine_tmp/first.out")"
[[ $window == "window of process "*": $launcher_title" ]] || fail "the launcher's window is \"$window\", titled otherwise"
note "the launcher runs: $window"

# A second launcher, while the first runs: message 1003, exit code 0.
second_log=$wine_tmp/second-boxes.log
set +e
wine_answered 60 "$second_log" "$WIN_BIN/launcher.exe" >"$wine_tmp/second.out" 2>&1
rc=$?
set -e
[[ $rc -eq 0 ]] || fail "the second launcher exited with $rc (0 expected): $(tr -d '\r' <"$wine_tmp/second.out")"
[[ $(cat "$second_log" 2>/dev/null) == "$already_running" ]] ||
  fail "the second launcher's boxes were \"$(cat "$second_log" 2>/dev/null)\", expected \"$already_running\""
kill -0 "$first" 2>/dev/null || fail "the first launcher ended when the second started"
[[ ! -s $first_log ]] || fail "the first launcher showed a box: $(cat "$first_log")"
note "a second launcher is refused with message 1003 and exit code 0; the first runs on"

# WM_CLOSE: the shutdown notice, then the end with exit code 0.
close_launcher "$first" "$first_log" "$wine_tmp/first.out"
# Its cycle made the primary cache, and the final pass left it whole.
distctl check "$dist_dir/local/DISTDATA.DAT" >"$wine_tmp/check.out" 2>&1 ||
  fail "distctl check of the primary the launcher left: $(cat "$wine_tmp/check.out")"
note "passed: WM_CLOSE shows the shutdown notice and ends the launcher with exit code 0"
