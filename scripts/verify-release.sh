#!/usr/bin/env bash
# Checks that a published release is, byte for byte, what build.sh makes of
# the commit it names.
#
#   scripts/verify-release.sh FOLDER... [--signer CERTIFICATE] [--ca ROOTS.pem]
#                             [--remote NAME]
#
# FOLDER holds what build.sh left in dist/: BUILDINFO, SHA256SUMS, and
# Mevane.exe, Mevane.zip or both; several are checked one after another,
# each commit built once for all of them. The commit, which a branch or tag
# of the remote NAME (origin unless named) must hold, is built again; each
# launcher must be that build, with the release's one Authenticode
# signature attached to it by osslsigncode where it has one, and the ZIP
# must be what build.sh packs from that launcher and the ZIP's own player
# and SWF file. A signature is refused before any build unless it is
# intact; it is said to verify only by osslsigncode, with --signer naming
# the publisher's certificate (its file or SHA-256) and the chain leading
# to ROOTS.pem (the system's CA bundle where none is given). Timestamps
# likewise verify only through a chain to those roots.
# scripts/verify_release.py holds the rules and says why it holds each.
#
# Exit status 0 when every release is that build; 1 when anything differs or
# cannot be checked, with the reason; 2 for a usage error. Installs what
# the check and the rebuild need first, while a password can still be
# typed: the rebuild itself runs away from the terminal.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
. "$repo/scripts/packages.sh"

[ $# -ge 1 ] || { echo "usage: scripts/verify-release.sh FOLDER... [--signer CERTIFICATE] [--ca ROOTS.pem] [--remote NAME]" >&2; exit 2; }
git -C "$repo" rev-parse --git-dir >/dev/null 2>&1 || {
  echo "verify-release.sh: $repo is not a git clone of the launcher's sources, which the rebuild needs" >&2
  exit 1
}
ensure_packages "${release_check_packages[@]}" cmake make g++-mingw-w64-x86-64-win32=x86_64-w64-mingw32-g++-win32
# Debian's own Python, which has Debian's modules, whatever comes first on
# PATH.
exec /usr/bin/python3 "$repo/scripts/verify_release.py" "$@"
