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
#
#   dist/Mevane.exe      the launcher, signed with Authenticode when a
#                        certificate and key, or a signature, are given
#   dist/Mevane.zip      Mevane.exe, lecteur/ruffle.exe, lecteur/Mevane2015.swf
#   dist/BUILDINFO       the commit, SOURCE_DATE_EPOCH and the versions of
#                        the packages that decide the bytes, which
#                        scripts/verify-release.sh checks a release against
#   dist/SHA256SUMS      the SHA-256 of the files above
#
# Paths are taken as typed, relative to the folder this was started from.
# A key on a token or HSM is named by its PKCS#11 URI (RFC 7512), used
# through the module given; its PIN comes from the file, or is asked for
# at the terminal, and a URI that holds the PIN or names its file is
# refused. --sign-attach takes the signature of a launcher signed
# elsewhere (SIGNED: that signed Mevane.exe, or its PKCS#7 signature, PEM
# or DER) and attaches it to this build, which it must sign.
#
# Inputs are checked before anything is built, and dist/ changes only once
# everything has been made, so a failed build leaves it as it was. Two builds
# of one commit give the same unsigned launcher and ZIP: entry times in the
# ZIP are those of the commit (or SOURCE_DATE_EPOCH when set), and so is the
# signing time of a signature without a timestamp. With timestamp URLs the
# signature is stamped by an RFC 3161 authority before anything is packed:
# the authorities are asked in the order given, each up to 3 times, and the
# first whose stamped signature holds is kept. A try that fails is said as
# it happens; the step gives up after 2 minutes, and when no authority has
# stamped the signature the build fails, naming each with its last reason.
# The launcher's bytes depend on the commit and the toolchain alone: the
# build reads a fresh copy of the files git tracks, in a fresh build
# folder, with the system's tool path (/usr/bin:/bin) and a clean
# environment. In a git checkout, git must name the commit, which
# BUILDINFO records, with git's comparison of the copy built with the
# commit's tree as "Uncommitted changes"; where git will not, the build
# stops with git's reason.
# Installs what is missing first, through apt (on a host without apt-get,
# names what is missing and stops). The logic is scripts/release/build.py.
set -euo pipefail
repo=$(cd "$(dirname "$0")" && pwd)
. "$repo/scripts/packages.sh"
ensure_packages python3
# Debian's own Python, whatever comes first on PATH, and no module from the
# folder this was started in; no bytecode written into the checkout.
export PYTHONDONTWRITEBYTECODE=1
PYTHONPATH=$repo/scripts exec /usr/bin/python3 -P -m release.build "$@"
