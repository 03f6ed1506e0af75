#!/usr/bin/env bash
# Runs every test: the platform-free logic on this machine (plain, then with
# AddressSanitizer and UndefinedBehaviorSanitizer), the fuzz targets for a
# bounded time, then the Windows tests, the end-to-end tests of Mevane.exe
# and the distribution ZIP's, under Wine. Installs what is
# missing first; the Wine prefix is made under build/ on first use.
set -euo pipefail
cd "$(dirname "$0")"
. scripts/packages.sh

ensure_packages cmake make g++ googletest \
  g++-mingw-w64-x86-64-win32 g++-mingw-w64-x86-64-posix wine64 \
  zip unzip osslsigncode openssl clang libclang-rt-14-dev

# dist/ is the distributor's: the tests build into build/ only.
for preset in host host-sanitize fuzz windows windows-tests; do
  echo "== $preset"
  cmake --preset "$preset" --log-level=WARNING >/dev/null
  cmake --build --preset "$preset" -j"$(nproc)" -- --no-print-directory >/dev/null
  [ "$preset" = windows ] || ctest --preset "$preset"
done
