#!/usr/bin/env bash
# check_dll_exports.sh OBJDUMP DLL NAME...: the export table of a Windows DLL, as
# `objdump -p` prints it, holds each NAME exactly as written (stdcall decoration and
# all: "_JBQSetExecuteReturnCode@4"), and none of the names given as !NAME (the
# undecorated name that --kill-at would give instead). Prints each breach and exits 1;
# 0 when the table is as asked; 2 when the DLL cannot be read.
set -euo pipefail

if (($# < 3)); then
  echo "usage: check_dll_exports.sh OBJDUMP DLL NAME|!NAME..." >&2
  exit 2
fi
objdump="$1"
dll="$2"
shift 2

if ! dump="$("$objdump" -p "$dll" 2>&1)"; then
  echo "check_dll_exports: cannot read $dll: $dump" >&2
  exit 2
fi
# The names of the export table: the lines "[   n] Name" after its heading, up to the
# blank line that ends it.
exports="$(printf '%s\n' "$dump" |
  sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' |
  sed -n 's/^[[:space:]]*\[[[:space:]]*[0-9]*\][[:space:]]*//p')"

failed=0
for want in "$@"; do
  if [[ "$want" == !* ]]; then
    name="${want#!}"
    if grep -qxF -- "$name" <<<"$exports"; then
      echo "check_dll_exports: $(basename "$dll") exports $name, which no caller may find there"
      failed=1
    fi
  elif ! grep -qxF -- "$want" <<<"$exports"; then
    echo "check_dll_exports: $(basename "$dll") does not export $want (it exports: $(tr '\n' ' ' <<<"$exports"))"
    failed=1
  fi
done
if ((failed)); then
  exit 1
fi
echo "check_dll_exports: $(basename "$dll") exports $*"
