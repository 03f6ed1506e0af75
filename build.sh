#!/usr/bin/env bash
# Builds the launcher for x86-64 Windows and leaves it at dist/Mevane.exe.
# Installs the cross toolchain first where it is missing.
set -euo pipefail
cd "$(dirname "$0")"
. scripts/packages.sh

ensure_packages cmake make g++-mingw-w64-x86-64-win32

cmake --preset windows --log-level=WARNING >/dev/null
cmake --build --preset windows -j"$(nproc)" -- --no-print-directory >/dev/null
mkdir -p dist
cp build/windows/bin/Mevane.exe dist/Mevane.exe
echo "Built dist/Mevane.exe ($(stat -c %s dist/Mevane.exe) bytes)"
