#!/usr/bin/env bash
# install_test.sh BUILD_DIR CMAKE PART: installs the built tree into temporary folders
# and checks what an operator and a packager get. Nothing outside the temporary folders
# is touched: the systemd tools run on them with --root, never on the machine itself.
#
#   layout   `cmake --install` under DESTDIR for the prefix /usr and into a temporary
#            prefix: the private folder, the two links and nothing else on PATH, the
#            unit's paths for the prefix (DESTDIR never written into a file); then the
#            installed launcher, started through its link, runs a one-shot cycle whose
#            jobs load the installed DLLs
#   systemd  `systemd-analyze verify` and `security --offline=true` (exposure at most
#            4.9) on the installed unit; `systemd-sysusers --root` and `systemd-tmpfiles
#            --root --create` on the installed set-up files, and `distctl env create`
#            in the directory they make, whose data directories must be the ones the
#            unit lets the service write
#
# Exit codes: 0 passed, 1 failed (each failed check named), 77 skipped (a tool is
# missing; the message says which).
set -euo pipefail

build=$1
cmake=$2
part=$3

work=$(mktemp -d "${TMPDIR:-/tmp}/install_test.XXXXXX")
trap 'rm -rf "$work"' EXIT

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
expect_eq() {  # what, got, expected
  [[ "$2" == "$3" ]] || fail "$1: expected '$3', got '$2'"
}
finish() {
  if ((failures > 0)); then
    echo "install_test $part: $failures check(s) failed" >&2
    exit 1
  fi
  echo "install_test $part: passed"
  exit 0
}

# install_tree PREFIX [DESTDIR]
install_tree() {
  local log="$work/install-$RANDOM.log"
  if ! DESTDIR=${2:-} "$cmake" --install "$build" --prefix "$1" >"$log" 2>&1; then
    cat "$log" >&2
    echo "install_test: cmake --install --prefix $1 failed" >&2
    exit 1
  fi
}

# Every file and link under a folder, as paths relative to it, sorted.
listing() { (cd "$1" && find . \( -type f -o -type l \) | sed 's|^\./|/|' | LC_ALL=C sort); }

# The value of a unit's setting (the last line that sets it).
unit_value() { sed -n "s|^$2=||p" "$1" | tail -n 1; }

# A directory systemd names in its pkg-config file, or the default where it has none.
systemd_dir() {
  pkg-config --variable="$1" systemd 2>/dev/null | grep . || echo "$2"
}

# The sanitizer settings a run under the sanitizer preset passes to the programs.
sanitizer_env=()
for name in ASAN_OPTIONS UBSAN_OPTIONS LSAN_OPTIONS; do
  [[ -n "${!name:-}" ]] && sanitizer_env+=("$name=${!name}")
done

programs="JBAGENT32.EXE JBDIST32.DLL JBQ32.DLL TELVAROLOG32.DLL distctl launcher samplejob"

check_layout() {
  # A packager's install: prefix /usr, staged under DESTDIR.
  local root="$work/root"
  install_tree /usr "$root"
  local unit_dir sysusers_dir tmpfiles_dir
  unit_dir=$(systemd_dir systemdsystemunitdir /usr/lib/systemd/system)
  sysusers_dir=$(systemd_dir sysusersdir /usr/lib/sysusers.d)
  tmpfiles_dir=$(systemd_dir tmpfilesdir /usr/lib/tmpfiles.d)
  local expected
  expected=$({
    for p in $programs; do echo "/usr/lib/telvaro/$p"; done
    echo /usr/bin/distctl
    echo /usr/bin/telvaro-launcher
    echo "$unit_dir/telvaro-launcher.service"
    echo "$sysusers_dir/telvaro.conf"
    echo "$tmpfiles_dir/telvaro.conf"
    echo /usr/share/doc/distlauncher/README.md
  } | LC_ALL=C sort)
  expect_eq "the files installed for the prefix /usr" "$(listing "$root")" "$expected"

  expect_eq "the link distctl" "$(readlink "$root/usr/bin/distctl" || true)" "../lib/telvaro/distctl"
  expect_eq "the link telvaro-launcher" "$(readlink "$root/usr/bin/telvaro-launcher" || true)" "../lib/telvaro/launcher"
  for p in launcher JBAGENT32.EXE distctl samplejob; do
    [[ -x "$root/usr/lib/telvaro/$p" ]] || fail "/usr/lib/telvaro/$p is not executable"
  done

  local unit="$root$unit_dir/telvaro-launcher.service"
  if [[ -f "$unit" ]]; then
    expect_eq "ExecStart for the prefix /usr" "$(unit_value "$unit" ExecStart)" "/usr/lib/telvaro/launcher"
    expect_eq "Documentation for the prefix /usr" "$(unit_value "$unit" Documentation)" \
      "file:///usr/share/doc/distlauncher/README.md"
    grep -qx "Environment=PATH=/usr/lib/telvaro:.*" "$unit" || fail "the unit's PATH does not lead with /usr/lib/telvaro"
    if grep -q "@[A-Z_]*@" "$unit"; then fail "the unit keeps a placeholder: $(grep -n "@[A-Z_]*@" "$unit")"; fi
  fi
  # The staging folder is where the files are copied, never a path they name.
  local leaked
  leaked=$(grep -rIl -- "$root" "$root" || true)
  [[ -z "$leaked" ]] || fail "files name the DESTDIR folder: $leaked"

  # An operator's install into a prefix of its own.
  local prefix="$work/prefix"
  install_tree "$prefix"
  expect_eq "the commands on PATH" "$(ls -A "$prefix/bin" | tr '\n' ' ')" "distctl telvaro-launcher "
  unit="$prefix/lib/systemd/system/telvaro-launcher.service"
  [[ -f "$unit" ]] || fail "no unit under <prefix>/lib/systemd/system"
  expect_eq "ExecStart for a prefix of its own" "$(unit_value "$unit" ExecStart)" "$prefix/lib/telvaro/launcher"

  # A relative prefix is taken from the current directory, and the unit names the
  # absolute path.
  mkdir -p "$work/cwd"
  (cd "$work/cwd" && install_tree relative)
  expect_eq "ExecStart for a relative prefix" "$(unit_value "$work/cwd/relative/lib/systemd/system/telvaro-launcher.service" ExecStart)" \
    "$work/cwd/relative/lib/telvaro/launcher"
  # A prefix that a unit's command line or the search path cannot hold is refused
  # before anything is copied.
  local bad
  for bad in "$work/with blank" "$work/with:colon" "$work/with%percent"; do
    if DESTDIR= "$cmake" --install "$build" --prefix "$bad" >"$work/refused.out" 2>&1; then
      fail "the prefix '$bad' was taken"
    fi
    tr -s " \n" "  " <"$work/refused.out" | grep -q "which the service unit and the search path cannot hold" ||
      fail "the refusal of '$bad' does not say why: $(cat "$work/refused.out")"
    [[ ! -e "$bad" ]] || fail "the refused prefix '$bad' got files: $(listing "$bad" | head -n 3)"
  done

  # The installed launcher through its link, with the search path the unit gives; the
  # link's own folder holds no agent, so only the launcher's real folder can serve.
  # Job 1 is samplejob, found beside the agent, loading the DLLs beside itself; job 2
  # is a job program that lies elsewhere and finds them by name on the unit's PATH.
  local service_path
  service_path=$(sed -n 's|^Environment=PATH=||p' "$unit")
  local env="$work/env" home="$work/home" runtime="$work/run"
  mkdir -p "$home" "$runtime" "$work/jobs"
  : >"$work/none.ini"
  cp "$prefix/lib/telvaro/samplejob" "$work/jobs/outsidejob"
  local base=(env -i "PATH=$prefix/bin:$service_path" "HOME=$home" "W32_RUNTIME_DIR=$runtime"
              "TELVARO_USER_SETTINGS=$work/none.ini" "TELVARO_MACHINE_SETTINGS=$work/none.ini"
              "${sanitizer_env[@]}")
  local out="$work/out"
  if ! "${base[@]}" distctl env create "$env" --site-key SITE01 --agents-dir "$prefix/lib/telvaro" >"$out" 2>&1 ||
     ! "${base[@]}" TELVARO_SETTINGS="$env/TELVARO.INI" distctl site add SRV1 >>"$out" 2>&1 ||
     ! "${base[@]}" TELVARO_SETTINGS="$env/TELVARO.INI" distctl job add SRV1 "samplejob --rc 7 installed" >>"$out" 2>&1 ||
     ! "${base[@]}" TELVARO_SETTINGS="$env/TELVARO.INI" distctl job add SRV1 "$work/jobs/outsidejob --rc 9 outside" >>"$out" 2>&1; then
    cat "$out" >&2
    fail "the environment could not be made with the installed distctl"
    return
  fi
  local status=0
  "${base[@]}" TELVARO_SETTINGS="$env/TELVARO.INI" TELVARO_AGENTS_TERMINATE=1 \
    timeout 120 telvaro-launcher >"$work/launcher.out" 2>"$work/launcher.err" || status=$?
  expect_eq "the launcher's exit code" "$status" 0
  if grep -q "Unable to launch server agent" "$work/launcher.err"; then
    fail "the installed launcher did not find its agent: $(cat "$work/launcher.err")"
  fi
  grep -q "SRV1: job 1 ran, exit code 0, return code 7" "$work/launcher.out" ||
    fail "job 1 did not run as expected: $(cat "$work/launcher.out" "$work/launcher.err")"
  local job
  job=$("${base[@]}" TELVARO_SETTINGS="$env/TELVARO.INI" distctl job show 1 --json || true)
  [[ "$job" == *'"state": "done", "return_code": 7,'* && "$job" == *'"text": "installed"'* ]] ||
    fail "job 1 (samplejob beside the agent): $job"
  job=$("${base[@]}" TELVARO_SETTINGS="$env/TELVARO.INI" distctl job show 2 --json || true)
  [[ "$job" == *'"state": "done", "return_code": 9,'* && "$job" == *'"text": "outside"'* ]] ||
    fail "job 2 (a job program elsewhere, the DLLs on the unit's PATH): $job"
  # The agent's secondary was merged into the primary and removed.
  local dump
  dump=$("${base[@]}" distctl dump "$env/local/DISTDATA.DAT" || true)
  expect_eq "items in the primary cache" "$(grep -c ' job=[12] ' <<<"$dump" || true)" 2
  expect_eq "secondaries left" "$(cd "$env/local" && ls -A | grep -v -x -e DISTDATA.DAT -e LAUNCHER.LCK -e LAUNCHER.STATUS | tr '\n' ' ')" ""
}

check_systemd() {
  if ! command -v systemd-analyze >/dev/null; then
    echo "SKIP: systemd-analyze is missing (Debian package systemd): the unit is not verified"
    exit 77
  fi
  local prefix="$work/prefix"
  install_tree "$prefix"
  local unit="$prefix/lib/systemd/system/telvaro-launcher.service"
  # verify: exit 0 and not a word (an unknown or misspelt setting is only warned of).
  local said status=0
  said=$(cd "$work" && systemd-analyze verify "$unit" 2>&1) || status=$?
  expect_eq "systemd-analyze verify's exit code" "$status" 0
  expect_eq "what systemd-analyze verify says" "$said" ""

  said=$(cd "$work" && systemd-analyze security --offline=true "$unit" 2>&1) || true
  local exposure
  exposure=$(sed -n 's/.*Overall exposure level for telvaro-launcher.service: \([0-9.]*\).*/\1/p' <<<"$said")
  if [[ -z "$exposure" ]]; then
    fail "systemd-analyze security gave no exposure level: $said"
  else
    echo "exposure level of the installed unit: $exposure"
    awk -v e="$exposure" 'BEGIN { exit !(e <= 4.9) }' ||
      fail "the exposure level $exposure is above 4.9: $(grep -F '✗' <<<"$said")"
  fi

  # The set-up files on a root of their own, as the packager's install stages them.
  if ! command -v systemd-sysusers >/dev/null || ! command -v systemd-tmpfiles >/dev/null; then
    echo "SKIP (part): systemd-sysusers or systemd-tmpfiles is missing: the set-up files are not run"
    finish
  fi
  if [[ $(id -u) -ne 0 ]]; then
    echo "SKIP (part): systemd-tmpfiles sets owners, which needs root: the set-up files are not run"
    finish
  fi
  local root="$work/root"
  install_tree /usr "$root"
  mkdir -p "$root/etc"
  unit="$root$(systemd_dir systemdsystemunitdir /usr/lib/systemd/system)/telvaro-launcher.service"
  systemd-sysusers --root="$root" >"$work/sysusers.out" 2>&1 || fail "systemd-sysusers: $(cat "$work/sysusers.out")"
  local entry uid
  entry=$(grep '^telvaro:' "$root/etc/passwd" || true)
  IFS=: read -r _ _ uid _ _ home shell <<<"$entry"
  [[ -n "$uid" && "$uid" -lt 1000 ]] || fail "no system user telvaro: '$entry'"
  expect_eq "telvaro's home" "${home:-}" /var/lib/telvaro
  [[ "${shell:-}" == */nologin ]] || fail "telvaro's shell admits logins: '${shell:-}'"
  grep -q '^telvaro:' "$root/etc/group" || fail "no group telvaro"

  systemd-tmpfiles --root="$root" --create >"$work/tmpfiles.out" 2>&1 || fail "systemd-tmpfiles: $(cat "$work/tmpfiles.out")"
  expect_eq "the environment's directory" "$(stat -c '%F %a %u' "$root/var/lib/telvaro" 2>&1)" "directory 750 $uid"
  local settings
  settings=$(sed -n 's|^Environment=TELVARO_SETTINGS=||p' "$unit")
  expect_eq "the settings file the unit reads" "$settings" /etc/telvaro/TELVARO.INI
  expect_eq "the settings link" "$(readlink "$root$settings" || true)" /var/lib/telvaro/TELVARO.INI

  # env create in that directory (as the README has the operator do): the settings file
  # lands where the link leads, and the two data directories are the unit's
  # ReadWritePaths. A second tmpfiles run keeps everything.
  if ! "$root/usr/bin/distctl" env create "$root/var/lib/telvaro" --site-key SITE01 \
       --agents-dir "$root/usr/lib/telvaro" >"$work/create.out" 2>&1; then
    fail "env create in the directory tmpfiles made: $(cat "$work/create.out")"
  fi
  systemd-tmpfiles --root="$root" --create >>"$work/tmpfiles.out" 2>&1 || fail "systemd-tmpfiles again: $(cat "$work/tmpfiles.out")"
  # (The link is absolute, as on the machine: it is followed inside the root.)
  [[ -f "$root$(readlink "$root$settings")" ]] || fail "the settings link does not lead to the file env create wrote"
  local db local_dir
  db=$(sed -n "s|^DatabaseDir=$root||p" "$root/var/lib/telvaro/TELVARO.INI")
  local_dir=$(sed -n "s|^LocalDataDir=$root||p" "$root/var/lib/telvaro/TELVARO.INI")
  expect_eq "the unit's writable paths" "$(unit_value "$unit" ReadWritePaths)" "-$db -$local_dir"
  [[ -f "$root$db/JBDB.DST" ]] || fail "no JBDB.DST in $db after a second tmpfiles run"
}

case "$part" in
  layout) check_layout ;;
  systemd) check_systemd ;;
  *) echo "usage: install_test.sh BUILD_DIR CMAKE layout|systemd" >&2; exit 2 ;;
esac
finish
