#!/usr/bin/env bash
# How the benchmark ends when a launch fails. Run against an install folder
# whose player is missing, with Mevane.exe started first, it must exit 1
# within its limit, give the reason that the launcher's failure dialog
# shows, and leave no process of the run behind: the Wine server of its
# prefix then exits by itself.
#   failure_test.sh LAUNCH_BENCH_EXE WORK_FOLDER
set -uo pipefail
bench=$1 work=$2
run=$(cd "$(dirname "$0")/../scripts" && pwd)/wine-run
wineserver=/usr/lib/wine/wineserver
failures=0
ok() { echo "ok: $1"; }
bad() { echo "FAIL: $1"; failures=$((failures + 1)); }

rm -rf "$work"
mkdir -p "$work"
# A prefix of this test's own, so that its server serves this run alone;
# made before the run, which then has nothing else to wait for.
export WINEPREFIX=$work/prefix
"$run" "$bench" --help >/dev/null 2>&1  # its usage is all it does
"$wineserver" -w

status=0
# Far beyond the 30 s that the benchmark gives any wait.
timeout -k 5 120 "$run" "$bench" --without-player --variants c 1 >"$work/out" 2>"$work/err" ||
  status=$?
message=$(cat "$work/err")
if [ "$status" -eq 1 ]; then ok "it exits 1"; else bad "it exited $status, wanted 1"; fi
for line in "variant c (Mevane.exe starting it), round 1: it showed this dialog instead of starting the player:" \
            "  Mévane" "  Impossible de lancer Mévane." "  fork/exec " '\lecteur\ruffle.exe: '; do
  if [[ $message == *"$line"* ]]; then ok "it says: $line"; else bad "it does not say: $line"; fi
done
# Nothing of the run left: no launcher showing its dialog, nothing else
# that would keep the server, and whatever it holds, alive.
if timeout 30 "$wineserver" -w; then
  ok "no process of the run is left: the Wine server exits by itself"
else
  bad "the Wine server still runs 30 s after the benchmark ended: a process of the run was left"
  "$wineserver" -k
fi
[ "$failures" -eq 0 ] || { echo "standard error was:"; cat "$work/err"; }
rm -rf "$WINEPREFIX"
echo "bench_failure: $failures failed"
[ "$failures" -eq 0 ]
