#!/usr/bin/env bash
# Checks that a published release is, byte for byte, what build.sh makes of
# the commit it names (docs/distributing.md, "Checking a release"):
#   scripts/verify-release.sh FOLDER... [--signer CERTIFICATE] [--ca ROOTS.pem] [--remote NAME]
# Installs what the check and the rebuild need first, while a password can
# still be typed; release/verify.py gives the verdict and the exit status.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
. "$repo/scripts/packages.sh"

[ $# -ge 1 ] || { echo "usage: scripts/verify-release.sh FOLDER... [--signer CERTIFICATE] [--ca ROOTS.pem] [--remote NAME]" >&2; exit 2; }
ensure_packages "${release_check_packages[@]}" cmake make g++-mingw-w64-x86-64-win32=x86_64-w64-mingw32-g++-win32
# Debian's own Python, which has Debian's modules, whatever comes first on
# PATH, isolated from the caller's PYTHON* variables, user site and working
# folder; no bytecode. It runs the system's tools alone, git with none of
# the caller's GIT_* variables, and says whether this is a clone git reads.
exec /usr/bin/python3 -I -B -c 'import sys; sys.path.insert(0, sys.argv.pop(1))
from release.verify import main; sys.exit(main(sys.argv[1:]))' "$repo/scripts" "$@"
