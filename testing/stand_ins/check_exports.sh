#!/usr/bin/env bash
# check_exports.sh <objdump> <dll> <name>...
# Passes when the DLL's export name table holds exactly the given names, undecorated.
set -euo pipefail
objdump="$1"
dll="$2"
shift 2
actual="$("$objdump" -p "$dll" |
  sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' |
  sed -n 's/^[[:space:]]*\[[[:space:]]*[0-9]*\][[:space:]]*\([^[:space:]]*\).*$/\1/p' | sort)"
expected="$(printf '%s\n' "$@" | sort)"
if [ "$actual" != "$expected" ]; then
  echo "exports of $dll differ from the expected names:" >&2
  diff <(echo "$expected") <(echo "$actual") >&2 || true
  exit 1
fi
echo "$dll: $# exports as expected"
