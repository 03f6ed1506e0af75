#!/usr/bin/env bash
# Runs the trace tests with their standard error in a file, which is where
# Wine then writes the trace of every process they start with WINEDEBUG
# set; they read it back from there (not from a pipe: a player left
# running would hold a pipe open). The file is kept when a test fails.
#   run_trace_tests.sh LAUNCHER_TRACE_TESTS_EXE WORK_FOLDER
set -euo pipefail
tests=$1 work=$2
run=$(cd "$(dirname "$0")/../../scripts" && pwd)/wine-run

mkdir -p "$work"
log=$work/relay.log
status=0
MEVANE_TRACE_LOG=$log "$run" "$tests" 2>"$log" || status=$?
if [ "$status" -eq 0 ]; then
  rm -f "$log"
else
  echo "The trace is kept in $log"
fi
exit "$status"
