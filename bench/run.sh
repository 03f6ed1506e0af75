#!/usr/bin/env bash
# Times Mevane.exe's launches under Wine and prints the figures; never part
# of the tests' pass or fail.
#   bench/run.sh [--variants LETTERS] [--without-player] [ROUNDS [SAMPLES_FILE]]
# (default 100 rounds). SAMPLES_FILE, if given, receives every timed run
# ("variant round ms"); the options are launch_bench.cpp's.
#
# Wine, its server and every program of the benchmark run on one CPU, in a
# prefix of the benchmark's own (so that its server is started here, on
# that CPU), with one fixed time zone: see bench/README.md.
#
# The run has a limit sized to the rounds asked for. Past it, the benchmark
# and every process of its prefix are ended, and it says so; whatever
# happens, nothing of the run is left running once this script ends.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/packages.sh
ensure_packages cmake make g++-mingw-w64-x86-64-win32 wine64 util-linux=taskset

options=()
while [[ ${1:-} == --* ]]; do
  case $1 in
    --variants) [ $# -ge 2 ] || { echo "bench/run.sh: --variants needs letters" >&2; exit 2; }
                options+=("$1" "$2"); shift 2 ;;
    *) options+=("$1"); shift ;;
  esac
done
rounds=${1:-100}
[[ $rounds =~ ^[1-9][0-9]{0,5}$ ]] || { echo "bench/run.sh: ROUNDS must be a number from 1" >&2; exit 2; }
cmake --preset windows-bench --log-level=WARNING >/dev/null
cmake --build --preset windows-bench -j"$(nproc)" -- --no-print-directory >/dev/null

args=("${options[@]}" "$rounds")
# Wine sees the Unix file system as drive Z:.
[ -z "${2:-}" ] || args+=("Z:$(realpath -m "$2" | tr / '\\')")

# Every Wine process, as it starts, looks for the Unix time zone among the
# registry's time zones one entry at a time, a wineserver round trip each
# (what that costs a start: bench/README.md). The first entry's zone makes
# that the same short look-up on every machine.
export TZ=Asia/Kabul
export WINEPREFIX=$PWD/build/wine-prefix-bench
wineserver=/usr/lib/wine/wineserver
# The first CPU this process may use: a start's many round trips between
# a program and the wineserver then never cross from one CPU to another.
cpu=$(taskset -pc $$ | sed 's/.*: *//; s/[-,].*//')
# A server left from a run that was not on this CPU would stay off it.
"$wineserver" -k 2>/dev/null || true

# A round takes well under a second here; ten are allowed, and five
# minutes besides for making a new prefix. A round that Wine failed once is
# run again, which this leaves room for.
limit=$((300 + (rounds + 5) * 10))
status=0
taskset -c "$cpu" timeout --foreground -k 10 "$limit" \
  scripts/wine-run build/windows-bench/bin/launch_bench.exe "${args[@]}" || status=$?
if [ "$status" -eq 124 ] || [ "$status" -eq 137 ]; then
  "$wineserver" -k 2>/dev/null || true
  echo "bench/run.sh: stopped: the benchmark had not ended within $limit s, the limit for" \
       "$rounds rounds; it and every process it started have been ended" >&2
  exit 1
fi
# The benchmark ends every process it started, and then its server goes by
# itself within seconds; if anything is still there 15 s later, it is
# ended now.
if ! timeout 15 "$wineserver" -w 2>/dev/null; then
  "$wineserver" -k 2>/dev/null || true
  echo "bench/run.sh: processes of the run were still running after the benchmark ended;" \
       "they have been ended" >&2
fi
exit "$status"
