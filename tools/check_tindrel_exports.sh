#!/usr/bin/env bash
# check_tindrel_exports.sh <tindrel.dll> [objdump]
# Passes when the DLL exports exactly tindrel's nine functions, undecorated, with ordinals 1 to 9,
# and nothing else (no other name, no export by ordinal only). The objdump defaults to the one of
# the DLL's own architecture (i686 or x86_64 MinGW).
set -euo pipefail

dll=${1:?usage: check_exports.sh <dll> [objdump]}
objdump=${2:-}
if [ -z "$objdump" ]; then
  case "$(file -b "$dll" 2>/dev/null)" in
    *x86-64*) objdump=x86_64-w64-mingw32-objdump ;;
    *) objdump=i686-w64-mingw32-objdump ;;
  esac
fi

expected="1 InitInput
2 UnInitInput
3 StartListening
4 StopListening
5 SetWindowActive
6 SetHostTopLeft
7 SetVideoPosition
8 ConfigLocalCursor
9 UseMouseRelativeMode"

dump=$("$objdump" -p "$dll")

# Ordinal of a name = its index in the export address table + the ordinal base; newer binutils also
# print the ordinal itself as "+base[ n]".
actual=$(printf '%s\n' "$dump" | awk '
  /^Ordinal Base/ { base = $NF }
  /^Export Address Table -- / { in_eat = 1; next }
  /^\[Ordinal\/Name Pointer\] Table/ { in_eat = 0; in_names = 1; next }
  in_eat && /^[[:space:]]*\[/ { eat++ }
  in_eat && /^[[:space:]]*$/ { in_eat = 0 }
  in_names && /^[[:space:]]*$/ { in_names = 0 }
  in_names && /^[[:space:]]*\[/ {
    line = $0
    if (match(line, /\+base\[ *[0-9]+\]/)) {
      ord = substr(line, RSTART, RLENGTH); gsub(/[^0-9]/, "", ord)
    } else {
      match(line, /\[ *[0-9]+\]/); idx = substr(line, RSTART, RLENGTH); gsub(/[^0-9]/, "", idx)
      ord = idx + base
    }
    print ord, $NF
  }
  END { print "EAT", eat + 0 }
' | sort -n)

eat_count=$(printf '%s\n' "$actual" | awk '$1 == "EAT" { print $2 }')
names=$(printf '%s\n' "$actual" | grep -v '^EAT ' || true)

status=0
if [ "$names" != "$expected" ]; then
  echo "check_exports: $dll exports (ordinal name):" >&2
  printf '%s\n' "$names" >&2
  echo "expected:" >&2
  printf '%s\n' "$expected" >&2
  status=1
fi
if [ "$eat_count" != "9" ]; then
  echo "check_exports: $dll has $eat_count entries in its export address table, expected 9" >&2
  status=1
fi
if [ $status -eq 0 ]; then
  echo "check_exports: $dll exports exactly the nine functions with ordinals 1 to 9"
fi
exit $status
