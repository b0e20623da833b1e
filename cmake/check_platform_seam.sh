#!/usr/bin/env bash
# check_platform_seam.sh [ROOT]: the platform seam as a rule the build checks. Product
# code under launcher/ and bridge/ includes win32.h and the outside libraries' headers,
# never a POSIX or Linux header and never win32_linux.h; whatever only Linux needs sits
# in a *_linux.cpp file beside it, and what only Windows needs in a *_win32.cpp file,
# which is held to the same rule. A folder of outside/ that has a Windows side (a
# *_win32.cpp file anywhere in it) is held to it too, so that its portable files build
# for both platforms; outside/win32, the subset's POSIX implementation, is not.
# Tests (*/tests/*) and recording fakes (*/fake/*) are exempt; Windows test programs
# (*/wintest/*) are not. Prints each breach as "file:line: ..." and exits 1 when there is one, 0 when
# there is none; 2 when ROOT is not a source tree.
set -euo pipefail

root="${1:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)}"
if [[ ! -d "$root/launcher" && ! -d "$root/bridge" ]]; then
  echo "check_platform_seam: $root holds neither launcher/ nor bridge/" >&2
  exit 2
fi

# Headers of POSIX and Linux (beyond ISO C and C++), and the subset's Linux-only header.
# A header is matched by its path inside the angle brackets or quotes, directory and all.
forbidden='unistd\.h|fcntl\.h|sys/.*|pthread\.h|dlfcn\.h|dirent\.h|c?signal\.h|csignal|poll\.h|spawn\.h'
forbidden+='|termios\.h|pwd\.h|grp\.h|syslog\.h|sched\.h|semaphore\.h|strings\.h|libgen\.h|fnmatch\.h'
forbidden+='|glob\.h|ftw\.h|iconv\.h|langinfo\.h|netdb\.h|netinet/.*|arpa/.*|mqueue\.h|aio\.h|utime\.h'
forbidden+='|wordexp\.h|regex\.h|execinfo\.h|err\.h|error\.h|link\.h|elf\.h|features\.h|linux/.*|asm/.*'
forbidden+='|bits/.*|systemd/.*|win32_linux\.h'
pattern="^[[:space:]]*#[[:space:]]*include[[:space:]]*[<\"]((.*/)?($forbidden))[>\"]"

cd "$root"
dirs=()
for dir in launcher bridge; do
  [[ -d "$dir" ]] && dirs+=("$dir")
done
if [[ -d outside ]]; then
  while IFS= read -r -d '' dir; do
    dir="${dir%/}"
    [[ "$dir" == outside/win32 ]] && continue
    if [[ -n "$(find "$dir" -type f -name '*_win32.cpp' ! -path '*/tests/*' -print -quit)" ]]; then
      dirs+=("$dir")
    fi
  done < <(find outside -mindepth 1 -maxdepth 1 -type d -print0 | sort -z)
fi
# "launcher/ and bridge/", "launcher/, bridge/ and outside/base/".
names=""
for i in "${!dirs[@]}"; do
  if ((i == 0)); then
    names="${dirs[i]}/"
  elif ((i == ${#dirs[@]} - 1)); then
    names+=" and ${dirs[i]}/"
  else
    names+=", ${dirs[i]}/"
  fi
done

found=0
checked=0
while IFS= read -r -d '' file; do
  checked=$((checked + 1))
  line=0
  while IFS= read -r text || [[ -n "$text" ]]; do
    line=$((line + 1))
    if [[ "$text" =~ $pattern ]]; then
      header="${BASH_REMATCH[1]}"
      echo "$file:$line: includes <$header>, which product code must not: only win32.h and" \
        "the outside libraries' headers (move what needs it into a *_linux.cpp file beside it)"
      found=$((found + 1))
    fi
  done < "$file"
done < <(find "${dirs[@]}" -type f \
           \( -name '*.h' -o -name '*.hpp' -o -name '*.c' -o -name '*.cc' -o -name '*.cpp' -o -name '*.inc' \) \
           ! -path '*/tests/*' ! -path '*/fake/*' ! -name '*_linux.cpp' -print0 | sort -z)

if ((found > 0)); then
  echo "check_platform_seam: $found include(s) break the platform seam" >&2
  exit 1
fi
echo "check_platform_seam: $checked files under $names keep to the platform seam"
