#!/usr/bin/env bash
# Runs every test: the platform-free logic on this machine (plain, then with
# AddressSanitizer and UndefinedBehaviorSanitizer), the fuzz targets for a
# bounded time, then the Windows tests, the end-to-end tests of Mevane.exe
# and the distribution ZIP's, under Wine. Installs what is
# missing first; the Wine prefix is made under build/ on first use.
set -euo pipefail
cd "$(dirname "$0")"
. scripts/packages.sh

packages=(cmake make g++ googletest=/usr/src/googletest/googletest/CMakeLists.txt
  g++-mingw-w64-x86-64-win32=x86_64-w64-mingw32-g++-win32
  g++-mingw-w64-x86-64-posix=x86_64-w64-mingw32-g++-posix
  binutils-mingw-w64-x86-64=x86_64-w64-mingw32-objdump
  wine64=/usr/lib/wine/wine64 zip unzip osslsigncode openssl python3 clang=clang++)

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
if [ -z "$clang_major" ]; then
  clang_major=$(clang_version)
  ensure_packages "libclang-rt-$clang_major-dev=@fuzzer_runtime_links"
fi

# dist/ is the distributor's: the tests build into build/ only.
for preset in host host-sanitize fuzz windows windows-tests; do
  echo "== $preset"
  cmake --preset "$preset" --log-level=WARNING >/dev/null
  cmake --build --preset "$preset" -j"$(nproc)" -- --no-print-directory >/dev/null
  [ "$preset" = windows ] || ctest --preset "$preset"
done
