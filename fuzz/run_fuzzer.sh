#!/usr/bin/env bash
# Runs one fuzz target: first every input that ever failed (regressions/),
# then new inputs for a bounded time, starting from the committed corpus.
# An input that fails is left in the work folder, to be added to
# regressions/ once the fault is mended.
#   run_fuzzer.sh FUZZER CORPUS REGRESSIONS WORK SECONDS
set -euo pipefail
fuzzer=$1 corpus=$2 regressions=$3 work=$4 seconds=$5
rm -rf "$work"
mkdir -p "$work/found"
name=$(basename "$fuzzer")

shopt -s nullglob
cases=("$regressions"/*)
if [ ${#cases[@]} -gt 0 ]; then
  "$fuzzer" -artifact_prefix="$work/" "${cases[@]}" >"$work/regressions.log" 2>&1 ||
    { tail -40 "$work/regressions.log"; echo "$name: a regression case fails again"; exit 1; }
  echo "$name: ${#cases[@]} regression cases pass"
fi

if ! "$fuzzer" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
    -artifact_prefix="$work/" "$work/found" "$corpus" >"$work/fuzz.log" 2>&1; then
  tail -40 "$work/fuzz.log"
  echo "$name: failing input kept in $work; once mended, copy it into $regressions/"
  exit 1
fi
echo "$name: $(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$work/fuzz.log" | grep -o '[0-9]*$') inputs in ${seconds}s, no failure"
