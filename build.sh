#!/usr/bin/env bash
# Builds the launcher for x86-64 Windows and leaves it at dist/Mevane.exe.
# Given the player and the SWF file, also makes the game's ZIP:
#
#   ./build.sh [--player RUFFLE.EXE --swf GAME.SWF]
#              [--sign-cert CERT.pem --sign-key KEY.pem [--sign-pass-file FILE]
#               [--sign-timestamp-url URL]...]
#   ./build.sh ... --sign-cert CHAIN.pem --sign-key 'pkcs11:URI'
#              --sign-pkcs11-module MODULE.so [--sign-pass-file PINFILE] ...
#   ./build.sh ... --sign-attach SIGNED [--sign-timestamp-url URL]...
#   ./build.sh ... [--sign-ca ROOTS.pem]   with any signing options
#
#   dist/Mevane.exe    the launcher, signed with Authenticode when a certificate and key, or a
#                      signature, are given
#   dist/Mevane.zip    Mevane.exe, lecteur/ruffle.exe, lecteur/Mevane2015.swf
#   dist/BUILDINFO     the commit, SOURCE_DATE_EPOCH and the versions of the packages that decide
#                      the bytes, which scripts/verify-release.sh checks a release against
#   dist/SHA256SUMS    the SHA-256 of the files above
#
# Paths are taken as typed, relative to the folder this was started from. A key on a token or
# HSM is named by its PKCS#11 URI (RFC 7512); --sign-attach takes this build's signature made
# elsewhere. The first timestamp authority, in the order given, whose stamp holds stamps it. A
# signature brought, and each timestamp, is kept only where the release check accepts it with the
# roots of --sign-ca (PEM certificates; without it, the system's CA bundle); with --sign-ca, so is
# a signature made here.
#
# Inputs are checked before anything is built, and dist/ changes only once everything has been
# made; two builds of one commit with one toolchain give the same unsigned launcher and ZIP.
# docs/distributing.md says the rest; the logic is scripts/release/build.py. Installs what is
# missing first, through apt (on a host without apt-get, names what is missing and stops).
set -euo pipefail
repo=$(cd "$(dirname "$0")" && pwd)
. "$repo/scripts/packages.sh"
ensure_packages python3
# Debian's own Python, whatever comes first on PATH, isolated from the caller's PYTHON* variables,
# user site and working folder; no bytecode.
exec /usr/bin/python3 -I -B -c 'import sys; sys.path.insert(0, sys.argv.pop(1))
from release.build import main; sys.exit(main(sys.argv[1:]))' "$repo/scripts" "$@"
