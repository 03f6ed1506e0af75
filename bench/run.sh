#!/usr/bin/env bash
# Times Mevane.exe's launches under Wine and prints the figures; never part
# of the tests' pass or fail.
#   bench/run.sh [ROUNDS [SAMPLES_FILE]]     (default 100 rounds)
# SAMPLES_FILE, if given, receives every timed run ("variant round ms").
#
# Wine, its server and every program of the benchmark run on one CPU, in a
# prefix of the benchmark's own (so that its server is started here, on
# that CPU), with one fixed time zone: see the README's "Launch latency".
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/packages.sh
ensure_packages cmake make g++-mingw-w64-x86-64-win32 wine64 util-linux=taskset
rounds=${1:-100}
cmake --preset windows-bench --log-level=WARNING >/dev/null
cmake --build --preset windows-bench -j"$(nproc)" -- --no-print-directory >/dev/null

args=("$rounds")
# Wine sees the Unix file system as drive Z:.
[ -z "${2:-}" ] || args+=("Z:$(realpath -m "$2" | tr / '\\')")

# Every Wine process, as it starts, looks for the Unix time zone among the
# registry's time zones one entry at a time, a wineserver round trip each:
# 12 to 20 ms a start for UTC, more for zones further down the list. The
# first entry's zone makes that the same short look-up on every machine.
export TZ=Asia/Kabul
export WINEPREFIX=$PWD/build/wine-prefix-bench
# The first CPU this process may use: a start's many round trips between
# a program and the wineserver then never cross from one CPU to another.
cpu=$(taskset -pc $$ | sed 's/.*: *//; s/[-,].*//')
# A server left from a run that was not on this CPU would stay off it.
/usr/lib/wine/wineserver -k 2>/dev/null || true
exec taskset -c "$cpu" scripts/wine-run build/windows-bench/bin/launch_bench.exe "${args[@]}"
