#!/usr/bin/env bash
# Packs the game's ZIP: the one place where its bytes are decided, so that
# build.sh, which makes it, and verify-release.sh, which packs it again to
# compare, cannot disagree.
#
#   scripts/pack-zip.sh OUT.zip EPOCH LAUNCHER PLAYER SWF
#
# Writes OUT.zip (replacing it) with exactly Mevane.exe, lecteur/ruffle.exe
# and lecteur/Mevane2015.swf, in that order, from the three files given.
# The same inputs, EPOCH and zip version always give the same bytes: each
# entry is dated EPOCH (seconds since 1970, in UTC), mode 0644, with no
# folder entries and no extra fields (owners, exact times). zip runs with
# the system's tool path and none of the caller's variables (ZIPOPT and ZIP
# add options of their own).
set -euo pipefail
[ $# -eq 5 ] || { echo "usage: scripts/pack-zip.sh OUT.zip EPOCH LAUNCHER PLAYER SWF" >&2; exit 2; }
out=$1 epoch=$2
[[ $epoch =~ ^[0-9]+$ ]] || { echo "pack-zip.sh: $epoch is not a number of seconds" >&2; exit 2; }
case $out in /*) ;; *) out=$PWD/$out ;; esac

tree=$(mktemp -d "${TMPDIR:-/tmp}/pack-zip.XXXXXX")
trap 'rm -rf "$tree"' EXIT
mkdir "$tree/lecteur"
cp -- "$3" "$tree/Mevane.exe"
cp -- "$4" "$tree/lecteur/ruffle.exe"
cp -- "$5" "$tree/lecteur/Mevane2015.swf"
entries=(Mevane.exe lecteur/ruffle.exe lecteur/Mevane2015.swf)
(cd "$tree" && chmod 0644 "${entries[@]}" && touch -d "@$epoch" "${entries[@]}")
# zip adds to an archive that is already there.
rm -f -- "$out"
(cd "$tree" && env -i PATH=/usr/bin:/bin TZ=UTC zip -X -D -q -9 "$out" "${entries[@]}")
