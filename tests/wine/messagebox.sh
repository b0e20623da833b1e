#!/usr/bin/env bash
# Message boxes under Wine with the null graphics driver: a box is a real modal window
# that waits for a person, and boxanswer.exe plays that person for the program it runs
# (and for that program only).
#
#   tests/wine/messagebox.sh      (after the Windows build; ./setup.sh win32 runs it)
set -euo pipefail
. "$(dirname "$0")/wine_prefix.sh"
wine_start wine-messagebox

probe=$WIN_TESTS/msgbox_probe.exe

# A box of a program that nobody answers stays open: this probe is still waiting when
# the answered one below has long ended.
wine_run 60 "$probe" "Unanswered" "nobody presses OK here" >"$wine_tmp/lonely.out" 2>&1 &
lonely=$!
wine_run 60 "$WIN_TESTS/windowctl.exe" wait "#32770" 30 >/dev/null ||
  fail "the unanswered probe's box never appeared"

# Two boxes in a row, one with a line break; each must return IDOK (1).
log=$wine_tmp/boxes.log
set +e
wine_answered 60 "$log" "$probe" "Launcher test" "first box" "Second caption" $'two\r\nlines' \
  >"$wine_tmp/probe.out" 2>&1
rc=$?
set -e
# The C runtime of Windows ends its text lines with CR LF.
out=$(tr -d '\r' <"$wine_tmp/probe.out")
[[ $rc -eq 0 ]] || fail "the answered probe exited with $rc (0 expected): $out"
expected_out=$'box 1 returned 1\nbox 2 returned 1'
[[ $out == "$expected_out" ]] || fail "the answered probe said \"$out\", expected \"$expected_out\""
expected_log=$'Launcher test: first box\nSecond caption: two lines'
[[ $(cat "$log") == "$expected_log" ]] || fail "the box log holds \"$(cat "$log")\", expected \"$expected_log\""
note "two boxes answered with OK and logged"

kill -0 "$lonely" 2>/dev/null || fail "the unanswered probe ended: $(cat "$wine_tmp/lonely.out")"
[[ ! -s $wine_tmp/lonely.out ]] || fail "the unanswered probe's box returned: $(cat "$wine_tmp/lonely.out")"
for pid in $(wine_pids msgbox_probe.exe); do kill -KILL "$pid"; done
wait "$lonely" || true
note "a box of another program is left alone"

# A program that outlives boxanswer's time is ended, with exit code 124.
set +e
wine_answered 2 "$log" "$WIN_TESTS/windowctl.exe" wait NoSuchWindowClass 60 >/dev/null 2>&1
rc=$?
set -e
[[ $rc -eq 124 ]] || fail "a program past boxanswer's time gave exit code $rc, expected 124"
[[ -z $(wine_pids windowctl.exe) ]] || fail "the program past boxanswer's time is still running"
note "passed"
