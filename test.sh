#!/usr/bin/env bash
# Runs the tests.
#   ./test.sh            every test: the platform-free logic on this machine
#                        (plain, then with AddressSanitizer and
#                        UndefinedBehaviorSanitizer) and the fuzz targets for
#                        a bounded time, beside the Windows tests, the
#                        end-to-end tests of Mevane.exe, the benchmark's
#                        failure test and the release tooling's, under Wine
#   ./test.sh launcher   the launcher's own tests alone: the logic with the
#                        sanitizers, and under Wine the unit, Windows,
#                        end-to-end (with the locale rows), trace,
#                        executable-form and DLL-load tests
# Installs what is missing first; the Wine prefix is made under build/ on
# first use. Independent tests run side by side, on every core.
set -euo pipefail
cd "$(dirname "$0")"
case ${1:-all} in
  all | launcher) suite=${1:-all} ;;
  *) echo "test.sh: '$1' is not a suite; usage: ./test.sh [launcher]" >&2; exit 2 ;;
esac
[ $# -le 1 ] || { echo "test.sh: '$2' is one word too many; usage: ./test.sh [launcher]" >&2; exit 2; }
. scripts/packages.sh

packages=(cmake make g++ googletest=/usr/src/googletest/googletest/CMakeLists.txt
  g++-mingw-w64-x86-64-win32=x86_64-w64-mingw32-g++-win32
  g++-mingw-w64-x86-64-posix=x86_64-w64-mingw32-g++-posix
  binutils-mingw-w64-x86-64=x86_64-w64-mingw32-objdump
  wine64=/usr/lib/wine/wine64 unzip "${release_check_packages[@]}" clang=clang++
  softhsm2=softhsm2-util libengine-pkcs11-openssl=@pkcs11_engine_there sbsigntool=sbsign faketime)

# The fuzz targets link the runtime of the very clang that builds them:
# the host's clang, or the one apt would install, so that a user who
# cannot install is given every package in one line.
clang_version() {
  clang++ -dumpversion 2>/dev/null | cut -d. -f1 | grep -x '[0-9]*' ||
    apt-cache depends clang 2>/dev/null | sed -n 's/^ *Depends: clang-\([0-9]*\)$/\1/p' | head -n 1
}
fuzzer_runtime_links() {
  local probe status=0
  probe=$(mktemp)
  printf 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }\n' |
    clang++ -x c++ -fsanitize=fuzzer,address,undefined -o "$probe" - >/dev/null 2>&1 || status=1
  rm -f "$probe"
  [ "$status" -eq 0 ] || echo "clang++ $clang_major's libFuzzer and sanitizer runtime"
  return "$status"
}
clang_major=$(clang_version)
[ -z "$clang_major" ] || packages+=("libclang-rt-$clang_major-dev=@fuzzer_runtime_links")
ensure_packages "${packages[@]}"
# Debian's judge of reproducibility (its time variation runs faketime, above) and the file system
# its file-order variation mounts, without the hundreds of format tools that its diffoscope
# recommends: a difference is then shown by diff.
ensure_packages --no-install-recommends reprotest disorderfs
if [ -z "$clang_major" ]; then
  clang_major=$(clang_version)
  ensure_packages "libclang-rt-$clang_major-dev=@fuzzer_runtime_links"
fi

# dist/ is the distributor's: the tests build into build/ only.
jobs=$(nproc)
run_preset() {  # preset, then ctest's options (none: build only)
  local start=$SECONDS
  echo "== $1"
  # Each step's failure returned by hand: run where a failure is handled
  # (below), a function does not stop at one by itself.
  cmake --preset "$1" --log-level=WARNING >/dev/null || return
  cmake --build --preset "$1" -j"$jobs" -- --no-print-directory >/dev/null || return
  if [ $# -gt 1 ]; then ctest --preset "${@:2}" -j"$jobs" || return; fi
  echo "== $1: $((SECONDS - start)) s"
}

start=$SECONDS
if [ "$suite" = launcher ]; then
  run_preset host-sanitize host-sanitize -L '^launcher$'
  run_preset windows
  run_preset windows-tests launcher
else
  # The host's suites need nothing of the Windows ones: they run beside
  # them, their lines shown once they are done.
  host_log=build/host-suites.log
  mkdir -p build
  (run_preset host host && run_preset host-sanitize host-sanitize && run_preset fuzz fuzz) \
    >"$host_log" 2>&1 &
  host=$!
  windows_status=0
  { run_preset windows && run_preset windows-tests windows-tests; } || windows_status=$?
  host_status=0
  wait "$host" || host_status=$?
  cat "$host_log"
  [ "$host_status" -eq 0 ] || echo "test.sh: the host's suites failed (above)" >&2
  [ "$windows_status" -eq 0 ] || echo "test.sh: the Windows suites failed" >&2
  [ "$host_status" -eq 0 ] && [ "$windows_status" -eq 0 ] || exit 1
fi
echo "test.sh: $suite: $((SECONDS - start)) s"
