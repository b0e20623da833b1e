#!/usr/bin/env bash
# Set-up for a fresh Debian 12 machine, then the project's commands.
#
#   ./setup.sh            install what is missing, configure and build (default preset)
#   ./setup.sh test       the same, then run every test (the README's test command)
#   ./setup.sh sanitize   build the sanitizer preset and run every test under it
#   ./setup.sh demo       build, then make a demo environment and run one cycle over it
#   ./setup.sh demo-shared  build, then two servers' launchers on one queue on a
#                         PostgreSQL server of the demo's own, one cycle each at once
#   ./setup.sh bench      build, then run every benchmark against its peer (one table)
#   ./setup.sh win32      the Windows build: install mingw-w64, Wine and what the build
#                         needs, build build-win32 (and the Linux build, whose distctl
#                         the runs use), then run it under Wine (tests/wine/)
#
# Installing needs root (apt-get); as another user the script only reports what is
# missing and goes on if it can.
set -euo pipefail
cd "$(dirname "$0")"

PACKAGES=(cmake ninja-build g++ clang libclang-rt-14-dev
          libgtest-dev libgmock-dev libbenchmark-dev
          libsqlite3-dev sqlite3 pkg-config
          libsystemd-dev nlohmann-json3-dev
          postgresql libpq-dev)
# Installed where missing too, but a failure to install them stops nothing: the tests
# that need them (the installation's, with systemd-analyze, systemd-sysusers and
# systemd-tmpfiles) say so and are skipped.
OPTIONAL_PACKAGES=(systemd)

install_missing() {
  local missing=()
  for p in "${PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -eq 0 ]; then
    echo "setup: installing ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq || true
    apt-get install -y -qq "${missing[@]}"
  else
    echo "setup: missing packages (run as root to install): ${missing[*]}" >&2
  fi
}

install_optional() {
  local p
  for p in "${OPTIONAL_PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" && continue
    if [ "$(id -u)" -eq 0 ]; then
      echo "setup: installing $p (optional)"
      [ -n "$(ls -A /var/lib/apt/lists 2>/dev/null | grep -v lock)" ] || apt-get update -qq || true
      DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$p" ||
        echo "setup: $p could not be installed; the tests that need it are skipped" >&2
    else
      echo "setup: optional package missing (run as root to install): $p" >&2
    fi
  done
}

build() {
  local preset=$1
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
}

# The demo's build: its output goes to a log, and one line says how it went (the whole
# log is shown when the build fails).
quiet_build() {
  local preset=$1 log
  mkdir -p build
  log=build/setup-build.log
  printf 'setup: building (%s preset; output in %s) ... ' "$preset" "$log"
  if { cmake --preset "$preset" && cmake --build --preset "$preset"; } >"$log" 2>&1; then
    echo "done"
  else
    echo "FAILED"
    cat "$log" >&2
    exit 1
  fi
}

# The Windows build and its runs under Wine: the cross compiler (mingw-w64, 32-bit),
# Wine with its 32-bit half (the i386 architecture is added to dpkg for it), tcl and
# dpkg-dev (SQLite's amalgamation for the Windows build is made from Debian's source
# package, see cmake/sqlite_win32.sh), and jq, with which the runs read distctl's JSON.
# About two minutes, once per machine.
WIN32_PACKAGES=(g++-mingw-w64-i686 wine wine32:i386 tcl dpkg-dev jq)

install_win32() {
  local missing=() p
  for p in "${WIN32_PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "setup: missing packages for the Windows build (run as root to install): ${missing[*]}" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    echo "setup: adding the i386 architecture (for wine32)"
    dpkg --add-architecture i386
  fi
  echo "setup: installing ${missing[*]}"
  apt-get update -qq
  apt-get install -y -qq "${missing[@]}"
}

# The Windows build (build-win32, cross-compiled with cmake/mingw-i686.cmake) and its runs
# under Wine, each in a fresh headless prefix of its own (the README lists them):
# the check programs, message boxes, the launcher's start-up, the system end to end.
# Each phase says what it took; any failure ends the command with a non-zero code.
win32() {
  local t0=$SECONDS t1 t2 t3 script
  install_win32
  t1=$SECONDS
  build default
  cmake -B build-win32 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build build-win32
  # The Windows build's own checks (the platform check, the DLLs' export tables), part
  # of the default build; built by name too, so that a build without them fails here.
  cmake --build build-win32 --target win32_check
  t2=$SECONDS
  for script in programs messagebox launcher_start end_to_end; do
    echo "setup: tests/wine/$script.sh"
    bash "tests/wine/$script.sh"
  done
  t3=$SECONDS
  echo "setup: win32 done: install $((t1 - t0)) s, build $((t2 - t1)) s, runs under Wine $((t3 - t2)) s"
}

cmd=${1:-build}
install_missing
install_optional
case "$cmd" in
  build)    build default ;;
  test)     build default; ctest --preset default ;;
  sanitize) build sanitize; ctest --preset sanitize ;;
  demo)     quiet_build default; exec ./tools/demo.sh ;;
  demo-shared) quiet_build default; exec ./tools/demo_shared.sh ;;
  bench)    build default; PACKAGES=(parallel); install_missing; exec ./bench/run_all.sh build ;;
  win32)    win32 ;;
  *) echo "usage: $0 [build|test|sanitize|demo|demo-shared|bench|win32]" >&2; exit 2 ;;
esac
