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
#   close_launcher PID BOXES OUTPUT
#                          WM_CLOSE to the launcher's window; the launcher run in the
#                          background as PID must show the shutdown notice alone and end
#                          with exit code 0
#   dist_environment DIR KEY [AGENTSDIR]
#                          an environment made by the Linux distctl in DIR (site key KEY,
#                          the agent directory the Windows bin folder unless given),
#                          its settings exported for the Windows programs (paths as
#                          Z:\...); `distctl` then runs the Linux distctl on it
#
# Every prefix is headless: the graphics driver is Wine's null driver (no X server is
# needed or asked for; windows and message boxes exist and take messages, nothing is
# drawn), no Mono or Gecko installer is offered (mscoree, mshtml off), no menu entries
# are made (winemenubuilder off), and a crash is written to standard error without a
# crash dialog that would wait for a person. At exit, also on failure, the prefix's
# wineserver and every process of the prefix are ended and the folder is removed.
#
# Set before sourcing: WIN_BIN (the Windows build's bin folder), WIN_TESTS (its
# tests/wine folder) and LINUX_BIN (the Linux build's bin folder, for distctl) when
# other than build-win32/ and build/ of the source tree.

wine_here=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
WIN_BIN=${WIN_BIN:-$wine_here/build-win32/bin}
WIN_TESTS=${WIN_TESTS:-$wine_here/build-win32/tests/wine}
LINUX_BIN=${LINUX_BIN:-$wine_here/build/bin}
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
  local seconds=$1 log=$2 program=$3
  shift 3
  # boxanswer ends the program itself after its time; the outer limit is for Wine.
  timeout -k 10 $((seconds + 30)) wine "$WIN_TESTS/boxanswer.exe" "$(winpath "$log")" "$seconds" \
    "$(winpath "$program")" "$@"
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

# The settings of an environment made by distctl, once as the Linux programs name its
# files (dist_linux_env, for distctl) and once as the Windows programs do (exported, so
# every Windows program of the script gets them). Every source is pinned: the
# environment's settings file, no per-user file, no machine file (on Windows the
# machine source is the registry, empty in a fresh prefix), and the directories and
# the agent directory given as variables, which win over the file's Linux paths.
dist_environment() {
  local dir=$1 key=$2 agents=${3:-$WIN_BIN}
  mkdir -p "$dir"
  dir=$(cd "$dir" && pwd)
  dist_dir=$dir
  dist_linux_env=(TELVARO_SETTINGS="$dir/TELVARO.INI" TELVARO_USER_SETTINGS="$dir/no-user-settings.ini"
                  TELVARO_MACHINE_SETTINGS="$dir/no-machine-settings.ini" W32_RUNTIME_DIR="$dir/runtime"
                  TELVARO_DIRECTORIES_DATABASEDIR= TELVARO_DIRECTORIES_LOCALDATADIR=
                  TELVARO_DISTRIBUTION_AGENTSDIR=)
  distctl env create "$dir" --site-key "$key" --agents-dir "$agents" >"$wine_tmp/env-create.out" 2>&1 ||
    fail "distctl env create $dir: $(cat "$wine_tmp/env-create.out")"
  export TELVARO_SETTINGS TELVARO_USER_SETTINGS TELVARO_MACHINE_SETTINGS
  TELVARO_SETTINGS=$(winpath "$dir/TELVARO.INI")
  TELVARO_USER_SETTINGS=$(winpath "$dir/no-user-settings.ini")
  TELVARO_MACHINE_SETTINGS=$(winpath "$dir/no-machine-settings.ini")
  export TELVARO_DIRECTORIES_DATABASEDIR TELVARO_DIRECTORIES_LOCALDATADIR TELVARO_DISTRIBUTION_AGENTSDIR
  TELVARO_DIRECTORIES_DATABASEDIR=$(winpath "$dir/db")
  TELVARO_DIRECTORIES_LOCALDATADIR=$(winpath "$dir/local")
  TELVARO_DISTRIBUTION_AGENTSDIR=$(winpath "$agents")
}

# The Linux distctl on the environment of dist_environment.
distctl() {
  env "${dist_linux_env[@]}" "$LINUX_BIN/distctl" "$@"
}

# The launcher's window class and the texts of its messages that the runs compare.
launcher_class=DistributionServerAgentLauncher
launcher_title="Software Distribution Server Agent Launcher"
launcher_shutdown_notice="$launcher_title: Shutdown in progress.  Waiting for all the Server Agent processes to complete..."

close_launcher() {
  local pid=$1 boxes=$2 output=$3 rc
  wine_run 30 "$WIN_TESTS/windowctl.exe" close "$launcher_class" 10 >/dev/null || fail "WM_CLOSE could not be posted"
  set +e
  wait "$pid"
  rc=$?
  set -e
  [[ $rc -eq 0 ]] || fail "after WM_CLOSE the launcher exited with $rc (0 expected): $(tr -d '\r' <"$output")"
  [[ $(cat "$boxes") == "$launcher_shutdown_notice" ]] ||
    fail "after WM_CLOSE the launcher's boxes were \"$(cat "$boxes")\", expected only \"$launcher_shutdown_notice\""
  [[ -z $(wine_pids launcher.exe) ]] || fail "a launcher is still running after WM_CLOSE"
}
