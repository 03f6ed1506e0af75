#!/usr/bin/env bash
# A successful start never loads user32.dll into the launcher; a failed one
# does, to show its dialog (which also proves that this check can see it).
# Read from Wine's trace of DLL loads, filtered to the launcher's process.
#   dll_loads_test.sh MEVANE_EXE STAND_IN_PLAYER_EXE WORK_FOLDER
set -euo pipefail
launcher=$1 player=$2 work=$3
run=$(cd "$(dirname "$0")/../../scripts" && pwd)/wine-run

rm -rf "$work"
mkdir -p "$work/ok/lecteur" "$work/broken"
cp "$launcher" "$work/ok/Mevane.exe"
cp "$player" "$work/ok/lecteur/ruffle.exe"
cp "$launcher" "$work/broken/Mevane.exe"

# "pid:tid:trace:loaddll:... Loaded L"path" ...": the process that loaded
# Mevane.exe is the launcher.
launcher_pid() { grep -m1 -E 'Loaded L".*\\\\Mevane\.exe"' "$1" | cut -d: -f1; }
loads_user32() {
  local pid; pid=$(launcher_pid "$1")
  [ -n "$pid" ] && grep -q -i -E "^$pid:[0-9a-f]+:trace:loaddll:.*\\\\\\\\user32\\.dll\"" "$1"
}

# The player's own loads do not count: it is another process.
WINEDEBUG=+pid,+loaddll MEVANE_TEST_REPORT="Z:$work/report.txt" \
  "$run" "$work/ok/Mevane.exe" 2>"$work/ok.trace"
[ -n "$(launcher_pid "$work/ok.trace")" ] || { echo "FAIL: no trace of the launcher"; exit 1; }
if loads_user32 "$work/ok.trace"; then
  echo "FAIL: a successful start loaded user32.dll into the launcher"; exit 1
fi
echo "ok: successful start, no user32.dll"

WINEDEBUG=+pid,+loaddll "$run" "$work/broken/Mevane.exe" 2>"$work/broken.trace" &
waiting=$!
for _ in $(seq 1200); do  # two minutes at most: Wine starts slowly on a busy machine
  loads_user32 "$work/broken.trace" && break
  sleep 0.1
done
kill "$waiting" 2>/dev/null || true
wait "$waiting" 2>/dev/null || true
if ! loads_user32 "$work/broken.trace"; then
  echo "FAIL: the failure dialog's user32.dll is not seen in the trace"; exit 1
fi
echo "ok: failed start, user32.dll loaded for the dialog"
