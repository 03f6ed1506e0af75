#!/usr/bin/env bash
# Checks that a published release is, byte for byte, what build.sh makes of
# the commit it names.
#
#   scripts/verify-release.sh FOLDER... [--signer CERTIFICATE-SHA256]
#
# FOLDER holds what build.sh left in dist/: BUILDINFO, SHA256SUMS, and
# Mevane.exe, Mevane.zip or both; several are checked one after another,
# each commit built once for all of them. The commit is built again and each
# launcher compared with that build, once its one Authenticode signature
# has been checked and removed; the ZIP is packed again from that launcher
# and the ZIP's own player and SWF file, and must be the same bytes. The
# signer, the timestamp and the SHA-256 of the player and SWF file are
# printed; --signer makes any other signer, or none, fail the check.
# scripts/verify_release.py holds the rules and says why it holds each.
#
# Exit status 0 when every release is that build; 1 when anything differs or
# cannot be checked, with the reason; 2 for a usage error. Installs what
# the check and the rebuild need first, while a password can still be
# typed: the rebuild itself runs away from the terminal.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
. "$repo/scripts/packages.sh"

[ $# -ge 1 ] || { echo "usage: scripts/verify-release.sh FOLDER... [--signer CERTIFICATE-SHA256]" >&2; exit 2; }
git -C "$repo" rev-parse --git-dir >/dev/null 2>&1 || {
  echo "verify-release.sh: $repo is not a git clone of the launcher's sources, which the rebuild needs" >&2
  exit 1
}
ensure_packages python3 git util-linux=setpriv openssl osslsigncode zip \
  cmake make g++-mingw-w64-x86-64-win32=x86_64-w64-mingw32-g++-win32
exec python3 "$repo/scripts/verify_release.py" "$@"
