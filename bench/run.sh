#!/usr/bin/env bash
# Times Mevane.exe's launches under Wine and prints the figures; never part
# of the tests' pass or fail.
#   bench/run.sh [ROUNDS]     (default 100)
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/packages.sh
ensure_packages cmake make g++-mingw-w64-x86-64-win32 wine64
rounds=${1:-100}
cmake --preset windows-bench --log-level=WARNING >/dev/null
cmake --build --preset windows-bench -j"$(nproc)" -- --no-print-directory >/dev/null
scripts/wine-run build/windows-bench/bin/launch_bench.exe "$rounds"
