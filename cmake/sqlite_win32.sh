#!/bin/sh
# Makes SQLite's amalgamation (sqlite3.c, sqlite3.h) for the Windows build from Debian's
# own source package of sqlite3, the version the Linux build links, and caches it in the
# given directory (the Windows build tree): nothing is downloaded from anywhere else.
#
#   cmake/sqlite_win32.sh <output directory>
#
# apt-get source needs a deb-src entry, which the machine's sources do not have. The
# entry is written to a private sources file that only these apt calls read (together
# with private package lists and cache under a temporary directory), so the machine's
# apt configuration and its package lists are left exactly as they were, and the entry
# is gone when the script ends. Building the amalgamation runs SQLite's own tool chain
# (configure, then `make sqlite3.c`), which needs tclsh (Debian's package `tcl`) and the
# host's C compiler.
set -eu

out=${1:?usage: sqlite_win32.sh <output directory>}
if [ -s "$out/sqlite3.c" ] && [ -s "$out/sqlite3.h" ]; then
  exit 0
fi
command -v tclsh >/dev/null || { echo "sqlite_win32.sh: tclsh is needed (apt-get install tcl)" >&2; exit 1; }
command -v dpkg-source >/dev/null || { echo "sqlite_win32.sh: dpkg-source is needed (apt-get install dpkg-dev)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM

# The Debian release and mirror the machine already uses, as a deb-src entry.
suite=$(. /etc/os-release && echo "${VERSION_CODENAME:-bookworm}")
mkdir -p "$work/apt/lists/partial" "$work/apt/cache/archives/partial" "$work/src"
echo "deb-src http://deb.debian.org/debian $suite main" >"$work/apt/sources.list"
echo "deb-src http://deb.debian.org/debian-security $suite-security main" >>"$work/apt/sources.list"
apt_private="-o Dir::Etc::SourceList=$work/apt/sources.list -o Dir::Etc::SourceParts=/dev/null
  -o Dir::State::Lists=$work/apt/lists -o Dir::Cache=$work/apt/cache -o Debug::NoLocking=1"
# shellcheck disable=SC2086
apt-get -q $apt_private update >"$work/apt-update.log" 2>&1 ||
  { cat "$work/apt-update.log" >&2; exit 1; }

# The version of the installed libsqlite3, so that both builds use the same SQLite.
version=$(dpkg-query -W -f='${Version}\n' libsqlite3-0 2>/dev/null | head -n 1 || true)
package=sqlite3
[ -n "$version" ] && package="sqlite3=$version"
# shellcheck disable=SC2086
(cd "$work/src" && apt-get -q $apt_private source "$package") >"$work/apt-source.log" 2>&1 ||
  { cat "$work/apt-source.log" >&2; exit 1; }

src=$(find "$work/src" -mindepth 1 -maxdepth 1 -type d -name 'sqlite3-*' | head -n 1)
[ -n "$src" ] || { echo "sqlite_win32.sh: no unpacked source found" >&2; exit 1; }
mkdir -p "$work/build"
(cd "$work/build" && "$src/configure" --disable-tcl >configure.log 2>&1 && make sqlite3.c >make.log 2>&1) ||
  { tail -n 40 "$work/build/configure.log" "$work/build/make.log" >&2 2>/dev/null; exit 1; }

mkdir -p "$out"
cp "$work/build/sqlite3.c" "$work/build/sqlite3.h" "$out/"
echo "$version" >"$out/VERSION"
