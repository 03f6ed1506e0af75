#!/usr/bin/env bash
# Mevane.exe is a PE32+ x86-64 GUI program without resources that imports
# from KERNEL32.dll and msvcrt.dll alone, and is hardened: ASLR (with
# high-entropy addresses and its relocations kept) and DEP.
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
# DllCharacteristics: HIGH_ENTROPY_VA 0x20, DYNAMIC_BASE 0x40, NX_COMPAT 0x100.
dll_characteristics=$((16#$(awk '$1 == "DllCharacteristics" {print $2}' <<<"$headers")))
for bit in 0x20:HIGH_ENTROPY_VA 0x40:DYNAMIC_BASE 0x100:NX_COMPAT; do
  if (( dll_characteristics & ${bit%%:*} )); then
    echo "ok: ${bit#*:}"
  else
    echo "FAIL: ${bit#*:} (${bit%%:*}) not set in DllCharacteristics $(printf '0x%x' "$dll_characteristics")"
    status=1
  fi
done
# Without relocations a DYNAMIC_BASE image cannot be moved: the loader puts
# it at its preferred base every time.
relocations=$(awk '$1 == "Entry" && $2 == "5" {print $4}' <<<"$headers")
if [ -n "$relocations" ] && [ "$((16#$relocations))" -gt 0 ] &&
  ! grep -q 'relocations stripped' <<<"$headers"; then
  echo "ok: base relocations present ($((16#$relocations)) bytes)"
else
  echo "FAIL: no base relocations"; status=1
fi
imports=$(grep -E '^[[:space:]]*DLL Name:' <<<"$headers" | awk '{print $3}' | sort | tr '\n' ' ')
if [ "$imports" = "KERNEL32.dll msvcrt.dll " ]; then
  echo "ok: imports KERNEL32.dll and msvcrt.dll only"
else
  echo "FAIL: imports $imports"; status=1
fi
exit $status
