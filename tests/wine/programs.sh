#!/usr/bin/env bash
# The Windows build's check programs under Wine: platform_check.exe (the Win32 subset
# against the platform's own declarations, the part that only a run can compare) and
# every *_wintest.exe (or other *_check.exe) of the build: the launcher's resources, the
# agent's path, the bridge against stand-ins of the libraries, and the outside
# libraries' Windows side on real Windows files, processes and handles. Each one takes
# no argument and exits 0 when all its checks hold; each runs in a fresh working
# folder, with a time limit, and any message box it shows is a failure (it is answered
# so that the run goes on, and its text is shown).
#
#   tests/wine/programs.sh      (after the Windows build; ./setup.sh win32 runs it)
set -euo pipefail
. "$(dirname "$0")/wine_prefix.sh"
build=$(cd "$WIN_BIN/.." && pwd)

mapfile -t programs < <(find "$build" -path "$build/CMakeFiles" -prune -o -type f \
  \( -name '*_check.exe' -o -name '*_wintest.exe' \) -print | sort)
names=" $(for p in "${programs[@]}"; do basename "$p"; done | tr '\n' ' ')"
[[ $names == *" platform_check.exe "* ]] || { echo "programs: platform_check.exe is not built in $build" >&2; exit 1; }
[[ ${#programs[@]} -ge 2 ]] || { echo "programs: no *_wintest.exe is built in $build" >&2; exit 1; }

wine_start wine-programs
failed=()
for program in "${programs[@]}"; do
  name=$(basename "$program" .exe)
  work=$wine_tmp/$name
  mkdir -p "$work"
  started=$SECONDS
  set +e
  (cd "$work" && wine_answered 300 "$work/boxes.log" "$program" >"$work/output" 2>&1)
  rc=$?
  set -e
  if [[ $rc -eq 0 && ! -s $work/boxes.log ]]; then
    note "ok $name ($((SECONDS - started)) s)"
    continue
  fi
  failed+=("$name")
  echo "$wine_name: $name exited with $rc after $((SECONDS - started)) s; its output:" >&2
  tr -d '\r' <"$work/output" | sed 's/^/    /' >&2
  if [[ -s $work/boxes.log ]]; then
    echo "$wine_name: $name showed message boxes:" >&2
    sed 's/^/    /' "$work/boxes.log" >&2
  fi
done
[[ ${#failed[@]} -eq 0 ]] || fail "${#failed[@]} of ${#programs[@]} check programs failed: ${failed[*]}"
note "passed: ${#programs[@]} check programs"
