#!/usr/bin/env bash
# How the benchmark ends when a launch fails. Run against an install folder
# whose player is missing, with Mevane.exe started first, it must exit 1
# within its limit, give the reason that the launcher's failure dialog
# shows, without running the round again (the failure is the launcher's,
# not Wine's), and leave no process of the run behind: the Wine server of
# its prefix then exits by itself. A start that Wine fails is run again
# once: with Wine's start.exe made unloadable, every batch-file start fails
# as it does when start.exe dies in its start-up (cmd.exe says "File not
# found." and ends with 9009 under Wine 8, 1 under Wine 10), and the
# benchmark must say that it failed a second time.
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

# Far beyond the 30 s that the benchmark gives any wait. The run's
# messages must hold each LINE (or, for "!LINE", not hold LINE).
bench_row() {  # what, overrides ("" for none), benchmark options, then LINE...
  local what=$1 overrides=$2 options=$3 line status=0 message
  WINEDLLOVERRIDES=${overrides:-$WINEDLLOVERRIDES} timeout -k 5 120 "$run" "$bench" $options \
    >"$work/out" 2>"$work/err" || status=$?
  message=$(cat "$work/err")
  if [ "$status" -eq 1 ]; then ok "$what: it exits 1"; else bad "$what: it exited $status, wanted 1"; fi
  for line in "${@:4}"; do
    if [[ $line == !* ]]; then
      [[ $message != *"${line#!}"* ]] && ok "$what: it does not say: ${line#!}" ||
        bad "$what: it says: ${line#!}"
    elif [[ $message == *"$line"* ]]; then ok "$what: it says: $line"
    else bad "$what: it does not say: $line"; fi
  done
  [ "$failures" -eq 0 ] || { echo "standard error was:"; cat "$work/err"; }
  # Nothing of the run left: no launcher showing its dialog, nothing else
  # that would keep the server, and whatever it holds, alive.
  if timeout 30 "$wineserver" -w; then
    ok "$what: no process of the run is left: the Wine server exits by itself"
  else
    bad "$what: the Wine server still runs 30 s after the benchmark ended: a process of the run was left"
    "$wineserver" -k
  fi
}
export WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d"
bench_row "no player" "" "--without-player --variants c 1" \
  "variant c (Mevane.exe starting it), warm-up round 1: it showed this dialog instead of starting the player:" \
  "  Mévane" "  Impossible de lancer Mévane." "  fork/exec " '\lecteur\ruffle.exe: ' "!the second time"
bench_row "start.exe unloadable" "$WINEDLLOVERRIDES;start.exe=d" "--variants d 1" \
  "variant d (cmd.exe /c start (batch)), warm-up round 1: it ended with exit code " \
  "before the player ran; it wrote: File not found." \
  "(the second time: it had failed so once already, and was run again)"
rm -rf "$WINEPREFIX"
echo "bench_failure: $failures failed"
[ "$failures" -eq 0 ]
