# Sourced by the scripts of tests/wine: a fresh, headless 32-bit Wine prefix of the
# script's own, and the calls the scripts share.
#
#   . "$(dirname "$0")/wine_prefix.sh"
#   wine_start NAME        makes the prefix (under a temporary folder, removed at exit)
#   wine_run SECONDS PROGRAM [ARG ...]       runs a Windows program, under timeout
#   wine_answered SECONDS LOG PROGRAM [ARG ...]
#                          the same under boxanswer.exe: its message boxes are answered
#                          (OK) and written to LOG, one line "caption: text"
#   winpath PATH           the path as Windows programs in the prefix name it (Z:\...)
#   wine_pids NAME         the Linux pids of the prefix's processes of program NAME
#   fail MESSAGE           says what failed and ends the script with exit code 1
#
# Every prefix is headless: the graphics driver is Wine's null driver (no X server is
# needed or asked for; windows and message boxes exist and take messages, nothing is
# drawn), no Mono or Gecko installer is offered (mscoree, mshtml off), no menu entries
# are made (winemenubuilder off), and a crash is written to standard error without a
# crash dialog that would wait for a person. At exit, also on failure, the prefix's
# wineserver and every process of the prefix are ended and the folder is removed.
#
# Set before sourcing: WIN_BIN (the Windows build's bin folder) and WIN_TESTS (its
# tests/wine folder) when other than build-win32/ of the source tree.

wine_here=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
WIN_BIN=${WIN_BIN:-$wine_here/build-win32/bin}
WIN_TESTS=${WIN_TESTS:-$wine_here/build-win32/tests/wine}
wine_name=wine

fail() {
  echo "$wine_name: FAILED: $*" >&2
  exit 1
}

# What each step takes, said as the run goes so that a slow or stuck step is plain.
note() {
  echo "$wine_name: $*"
}

winpath() {
  local p
  p=$(realpath -m -- "$1")
  printf 'Z:%s' "${p//\//\\}"
}

wine_pids() {
  local name=$1 pid program
  # Candidates by their command line, then those whose program is NAME (a Wine process
  # shows its Windows program's path as its first word; a "timeout ... NAME" does not)
  # and that belong to this prefix.
  for pid in $(pgrep -if -- "${name//./\\.}" || true); do
    program=$( { tr '\0' '\n' <"/proc/$pid/cmdline" | head -n 1; } 2>/dev/null) || continue
    [[ ${program,,} == *"${name,,}" ]] || continue
    { tr '\0' '\n' <"/proc/$pid/environ" | grep -qxF "WINEPREFIX=$WINEPREFIX"; } 2>/dev/null || continue
    echo "$pid"
  done
}

wine_stop() {
  # The prefix's wineserver ends its processes with it; a Windows process whose
  # wineserver is gone ends too, so none is left behind.
  if [[ -n ${WINEPREFIX:-} && -d ${WINEPREFIX:-/nonexistent} ]]; then
    timeout 30 wineserver -k >/dev/null 2>&1 || true
    timeout 30 wineserver -w >/dev/null 2>&1 || true
  fi
  if [[ -n ${wine_tmp:-} ]]; then
    rm -rf -- "$wine_tmp"
  fi
}

wine_run() {
  local seconds=$1
  shift
  timeout -k 10 "$seconds" wine "$@"
}

wine_answered() {
  local seconds=$1 log=$2
  shift 2
  # boxanswer ends the program itself after its time; the outer limit is for Wine.
  timeout -k 10 $((seconds + 30)) wine "$WIN_TESTS/boxanswer.exe" "$(winpath "$log")" "$seconds" "$@"
}

# One try at making the prefix: wineboot and the settings of a headless run.
wine_make_prefix() {
  timeout 180 wineboot -i >"$wine_tmp/wineboot.log" 2>&1 || return 1
  timeout 60 wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >/dev/null 2>&1 || return 1
  timeout 60 wine reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f \
    >/dev/null 2>&1 || return 1
  # The driver is chosen when a process of the prefix first needs one; a restart of the
  # prefix's wineserver makes every later process start under the null driver.
  timeout 30 wineserver -k >/dev/null 2>&1 || true
  timeout 30 wineserver -w >/dev/null 2>&1 || true
}

wine_start() {
  wine_name=$1
  for tool in wine wineboot wineserver; do
    command -v "$tool" >/dev/null || fail "$tool is not installed (./setup.sh win32 installs it)"
  done
  for program in boxanswer.exe windowctl.exe msgbox_probe.exe; do
    [[ -f $WIN_TESTS/$program ]] || fail "$WIN_TESTS/$program is missing (build build-win32 first)"
  done
  wine_tmp=$(mktemp -d "${TMPDIR:-/tmp}/$wine_name.XXXXXX")
  trap wine_stop EXIT
  trap 'exit 130' INT TERM
  export WINEPREFIX=$wine_tmp/prefix WINEARCH=win32 WINEDEBUG=-all
  export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
  unset DISPLAY WAYLAND_DISPLAY
  local started=$SECONDS
  # A second try only for the making of the prefix: Wine's own first start, before any
  # program of ours runs, can overrun its limit on a loaded machine (its services start
  # all at once); what fails there says nothing about the programs under test.
  if ! wine_make_prefix; then
    note "making the prefix failed once ($(tail -n 3 "$wine_tmp/wineboot.log" | tr '\n' ' ')); one more try"
    timeout 30 wineserver -k >/dev/null 2>&1 || true
    rm -rf -- "$WINEPREFIX"
    wine_make_prefix || fail "no Wine prefix could be made: $(tail -n 5 "$wine_tmp/wineboot.log" | tr '\n' ' ')"
  fi
  note "fresh 32-bit prefix $WINEPREFIX made in $((SECONDS - started)) s"
}
