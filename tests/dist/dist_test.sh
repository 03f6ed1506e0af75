#!/usr/bin/env bash
# The distribution build, as a distributor runs it: ./build.sh with a player
# and an SWF file, in copies of this source tree.
# - the ZIP holds exactly the three entries, with the inputs' contents;
# - two builds in different folders, from files of different times, give
#   the same bytes;
# - bad inputs are refused with a message naming the file and the reason,
#   and leave dist/ as it was;
# - signing with a throwaway certificate gives an exe that osslsigncode
#   verifies, without the key being printed or copied;
# - the ZIP unpacked under a path with spaces and accents starts the player.
#   dist_test.sh STAND_IN_PLAYER_EXE WORK_FOLDER
set -uo pipefail
player=$1 work=$2
source_tree=$(cd "$(dirname "$0")/../.." && pwd)
run=$source_tree/scripts/wine-run
failures=0
ok() { echo "ok: $1"; }
bad() { echo "FAIL: $1"; failures=$((failures + 1)); }
check() { if "${@:2}"; then ok "$1"; else bad "$1"; fi; }

rm -rf "$work"
mkdir -p "$work/in"
in=$work/in
cp "$player" "$in/stand-in player.exe"
printf 'CWS\x08\x00\x00\x00not really compressed' >"$in/jeu.swf"

# A copy of the working tree with its history (build.sh dates the ZIP from
# the commit), without build outputs.
copy_tree() {
  mkdir -p "$1"
  (cd "$source_tree" && git ls-files -z -co --exclude-standard |
    while IFS= read -r -d '' f; do [ -e "$f" ] && printf '%s\0' "$f"; done |
    xargs -0 cp --parents -t "$1" && cp -a .git "$1/")
}
one=$work/one
two="$work/deux dossiers/été"
copy_tree "$one"
copy_tree "$two"
find "$two" -exec touch -d '2031-05-05 12:00' {} +

inputs=(--player "$in/stand-in player.exe" --swf "$in/jeu.swf")
(cd "$one" && ./build.sh "${inputs[@]}") >"$work/one.log" 2>&1 || { cat "$work/one.log"; bad "build in $one"; }
sleep 2  # a later build, as far as the ZIP's 2-second times can tell
(cd "$two" && ./build.sh "${inputs[@]}") >"$work/two.log" 2>&1 || { cat "$work/two.log"; bad "build in $two"; }

zip=$one/dist/Mevane.zip
check "the ZIP holds exactly Mevane.exe, lecteur/ruffle.exe, lecteur/Mevane2015.swf" \
  test "$(unzip -Z1 "$zip" | tr '\n' ' ')" = "Mevane.exe lecteur/ruffle.exe lecteur/Mevane2015.swf "
check "the ZIP's launcher is dist/Mevane.exe" cmp -s <(unzip -p "$zip" Mevane.exe) "$one/dist/Mevane.exe"
check "the ZIP's player is the given player" cmp -s <(unzip -p "$zip" lecteur/ruffle.exe) "$in/stand-in player.exe"
check "the ZIP's SWF is the given SWF" cmp -s <(unzip -p "$zip" lecteur/Mevane2015.swf) "$in/jeu.swf"
check "SHA256SUMS lists the exe and the ZIP" \
  bash -c "cd '$one/dist' && sha256sum -c --quiet SHA256SUMS && test \$(wc -l <SHA256SUMS) = 2"
for f in Mevane.exe Mevane.zip SHA256SUMS; do
  check "two builds give the same $f" cmp -s "$one/dist/$f" "$two/dist/$f"
done
sha256sum "$one/dist/Mevane.exe" "$one/dist/Mevane.zip"

# Bad inputs, after a good build: dist/ must stay as it is.
snapshot() { (cd "$one" && ls -a dist build && sha256sum dist/*); }
before=$(snapshot)
cp "$player" "$in/i386.exe"
cp "$player" "$in/library.dll"
pe=$(od -An -t u4 -j 60 -N 4 --endian=little "$player" | tr -d ' ')
printf '\x4c\x01' | dd of="$in/i386.exe" bs=1 seek=$((pe + 4)) conv=notrunc status=none
flags=$(od -An -t u2 -j $((pe + 22)) -N 2 --endian=little "$player" | tr -d ' ')
flags=$((flags | 0x2000))
printf "\\x$(printf %02x $((flags & 255)))\\x$(printf %02x $((flags >> 8)))" |
  dd of="$in/library.dll" bs=1 seek=$((pe + 22)) conv=notrunc status=none
refused() {  # description, expected message, build.sh arguments...
  local message
  if message=$(cd "$one" && ./build.sh "${@:3}" 2>&1 >/dev/null); then
    bad "$1: accepted"
  elif [[ "$message" != *"$2"* ]]; then
    bad "$1: said '$message'"
  elif [ "$(snapshot)" != "$before" ]; then
    bad "$1: dist/ or build/ changed"
  else
    ok "$1 refused: $message"
  fi
}
swf=(--swf "$in/jeu.swf")
ruffle=(--player "$in/stand-in player.exe")
refused "missing player" "--player $in/absent.exe: no such file" --player "$in/absent.exe" "${swf[@]}"
refused "folder as player" "--player $in: is a folder" --player "$in" "${swf[@]}"
refused "text as player" "--player $in/jeu.swf: not a Windows executable" --player "$in/jeu.swf" "${swf[@]}"
refused "32-bit player" "--player $in/i386.exe: not an x86-64 Windows executable" --player "$in/i386.exe" "${swf[@]}"
refused "DLL as player" "--player $in/library.dll: a DLL" --player "$in/library.dll" "${swf[@]}"
refused "missing SWF" "--swf $in/absent.swf: no such file" "${ruffle[@]}" --swf "$in/absent.swf"
refused "folder as SWF" "--swf $in: is a folder" "${ruffle[@]}" --swf "$in"
refused "executable as SWF" "--swf $in/i386.exe: not an SWF file" "${ruffle[@]}" --swf "$in/i386.exe"
refused "player without SWF" "--player needs --swf" "${ruffle[@]}"

# Signing with a throwaway self-signed certificate.
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Mevane test signer" \
  -keyout "$in/key.pem" -out "$in/cert.pem" >/dev/null 2>&1 || bad "making a test certificate"
unsigned=$(sha256sum <"$one/dist/Mevane.exe")
(cd "$one" && ./build.sh "${inputs[@]}" --sign-cert "$in/cert.pem" --sign-key "$in/key.pem") \
  >"$work/sign.log" 2>&1 || { cat "$work/sign.log"; bad "signed build"; }
verify() { osslsigncode verify -CAfile "$in/cert.pem" -in "$one/dist/Mevane.exe" >"$work/verify.log" 2>&1; }
check "the signed exe verifies" verify
check "signing changed the exe" test "$(sha256sum <"$one/dist/Mevane.exe")" != "$unsigned"
check "the ZIP holds the signed exe" cmp -s <(unzip -p "$zip" Mevane.exe) "$one/dist/Mevane.exe"
key_line=$(sed -n 2p "$in/key.pem")
check "the key is not printed" bash -c "! grep -qF -e 'PRIVATE KEY' -e '$key_line' '$work/sign.log'"
check "the key is not copied into the tree" bash -c "! grep -rqF -e '$key_line' '$one/build' '$one/dist'"

# The ZIP as a player unpacks it.
game="$work/Jeux vidéo/Mévane été"
mkdir -p "$game"
unzip -q "$zip" -d "$game"
report=$work/report.txt
MEVANE_TEST_REPORT="Z:$report" "$run" "$game/Mevane.exe" >/dev/null 2>&1
check "the unpacked launcher exits 0" test $? -eq 0
for _ in $(seq 100); do [ -f "$report" ] && break; sleep 0.2; done
folder="Z:${game//\//\\}\\lecteur"
expected=$(printf 'arg=%s\narg=--no-gui\narg=%s\ncwd=%s' \
  "$folder\\ruffle.exe" "$folder\\Mevane2015.swf" "$folder")
got=$(iconv -f UTF-16LE -t UTF-8 "$report" 2>/dev/null | grep -E '^(arg|cwd)=')
check "the unpacked launcher starts the player with the right argv and folder" test "$got" = "$expected"
[ "$got" = "$expected" ] || printf 'expected:\n%s\ngot:\n%s\n' "$expected" "$got"

echo "dist: $failures failed"
[ "$failures" -eq 0 ]
