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
# A folder git will not read is said to be so in git's own words (a clone
# that belongs to another user, say), not taken for no clone at all.
if command -v git >/dev/null && ! said=$(git -C "$repo" rev-parse --git-dir 2>&1 >/dev/null); then
  case $said in
    *"not a git repository"*) echo "verify-release.sh: $repo is not a git clone of the launcher's sources, which the rebuild needs" >&2 ;;
    *) printf 'verify-release.sh: git will not read %s, the clone whose commits are rebuilt. git says:\n%s\n' "$repo" "$said" >&2 ;;
  esac
  exit 1
fi
ensure_packages "${release_check_packages[@]}" cmake make g++-mingw-w64-x86-64-win32=x86_64-w64-mingw32-g++-win32
# Debian's own Python, which has Debian's modules, whatever comes first on
# PATH, isolated from the caller's PYTHON* variables, user site and working
# folder; no bytecode.
exec /usr/bin/python3 -I -B -c 'import sys; sys.path.insert(0, sys.argv.pop(1))
from release.verify import main; sys.exit(main(sys.argv[1:]))' "$repo/scripts" "$@"
