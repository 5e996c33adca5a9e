#!/usr/bin/env bash
# check_pe.sh <objdump> <expected-arch: i386|x86-64> <module>...
# Fails when a module is not a PE file of the expected machine type, or imports a DLL that is not part
# of Windows itself (the deliverables are linked statically so that nothing has to sit beside them).
set -euo pipefail
objdump="$1"; arch="$2"; shift 2

# System DLLs a module of this project may import (lower case).
allowed_re='^(kernel32|user32|gdi32|advapi32|shell32|ole32|oleaut32|comctl32|comdlg32|ws2_32|mswsock|msvcrt|shlwapi|imm32|winmm|version|setupapi|cfgmgr32|dbghelp|psapi|ntdll|bcrypt|crypt32|rpcrt4|uxtheme|dwmapi|hid)\.dll$'

status=0
for module in "$@"; do
  if [ ! -f "$module" ]; then
    echo "FAIL $module: missing"; status=1; continue
  fi
  header="$("$objdump" -f "$module")"
  case "$arch" in
    i386)   want_format='file format pei-i386' ;;
    x86-64) want_format='file format pei-x86-64' ;;
    *) echo "unknown arch $arch"; exit 2 ;;
  esac
  if ! grep -q "$want_format" <<<"$header"; then
    echo "FAIL $module: not $want_format:"; echo "$header" | sed -n '2p'; status=1
  fi
  imports="$("$objdump" -p "$module" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr 'A-Z' 'a-z' | sort -u)"
  bad="$(grep -Ev "$allowed_re" <<<"$imports" || true)"
  if [ -n "$bad" ]; then
    echo "FAIL $module imports non-system DLLs:"; echo "$bad" | sed 's/^/  /'; status=1
  else
    echo "ok   $module ($arch) imports: $(echo $imports)"
  fi
done
exit $status
