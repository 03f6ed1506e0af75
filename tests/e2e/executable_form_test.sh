#!/usr/bin/env bash
# Mevane.exe is a PE32+ x86-64 GUI program without resources that imports
# from KERNEL32.dll and msvcrt.dll alone.
#   executable_form_test.sh MEVANE_EXE
set -euo pipefail
headers=$(x86_64-w64-mingw32-objdump -p "$1")
status=0
expect() {  # description, extended regular expression the headers must match
  if grep -q -E "$2" <<<"$headers"; then echo "ok: $1"; else echo "FAIL: $1"; status=1; fi
}
expect "PE32+" '^Magic[[:space:]]+020b'
expect "x86-64" 'file format pei-x86-64'
expect "GUI subsystem" '^Subsystem[[:space:]]+00000002'
expect "no resource directory" '^Entry 2 0+ 0+ Resource Directory'
imports=$(grep -E '^[[:space:]]*DLL Name:' <<<"$headers" | awk '{print $3}' | sort | tr '\n' ' ')
if [ "$imports" = "KERNEL32.dll msvcrt.dll " ]; then
  echo "ok: imports KERNEL32.dll and msvcrt.dll only"
else
  echo "FAIL: imports $imports"; status=1
fi
exit $status
