#!/usr/bin/env bash
# What only whole runs of the real build and check show (their rules are
# the release tests' rows, tests/release):
# - two builds of this tree, in copies in different folders (one named with
#   spaces and accents), from files of different times, the second with
#   hostile build variables, a compiler wrapper first on PATH, GIT_DIR
#   naming another clone, a TMPDIR with a space in its name and a hostile
#   configure left in build/, give the same Mevane.exe, Mevane.zip,
#   BUILDINFO and SHA256SUMS, and the second says no error;
# - a refusal after a good build, and a failure after the compile (no
#   authority listens), leave dist/ as it was;
# - from a fresh clone, ./build.sh signs and timestamps a release (a
#   throwaway certificate, an authority on the loopback address) and
#   scripts/verify-release.sh --signer --ca finds it to be the build of its
#   commit, rebuilt as nobody when root;
# - a release made by an older build.sh still matches with today's check;
# - the ZIP unpacked under a path with spaces and accents starts the player.
#   dist_test.sh STAND_IN_PLAYER_EXE WORK_FOLDER
set -uo pipefail
player=$1 work=$2
source_tree=$(cd "$(dirname "$0")/../.." && pwd)
failures=0
ok() { echo "ok: $1"; }
bad() { echo "FAIL: $1"; failures=$((failures + 1)); }
check() { if "${@:2}"; then ok "$1"; else bad "$1"; fi; }
says() { [ "$1" = "$2" ] && [[ $3 == *"$4"* ]]; }  # status wanted, status, output, words
not_in() { ! grep -F -- "$2" "$1"; }  # file, words: the lines that hold them shown
# ./build.sh in a folder, its output in a log that is shown if it fails.
build_in() {  # folder, log, build.sh's arguments...
  (cd "$1" && ./build.sh "${@:3}") >"$2" 2>&1 || { cat "$2"; bad "a build in $1"; return 1; }
}

rm -rf "$work"
mkdir -p "$work/in"
in=$work/in
cp "$player" "$in/stand-in player.exe"
printf 'CWS\x08\x00\x00\x00not really compressed' >"$in/jeu.swf"
inputs=(--player "$in/stand-in player.exe" --swf "$in/jeu.swf")

# A copy of the working tree as it is (its tracked and untracked files, no
# build outputs) with a repository of its own at HEAD, whose origin is this
# tree's.
copy_tree() {
  mkdir -p "$1"
  (cd "$source_tree" && git ls-files -z -co --exclude-standard |
    while IFS= read -r -d '' f; do [ -e "$f" ] && printf '%s\0' "$f"; done |
    xargs -0 cp --parents -t "$1")
  git clone -q --bare --shared "$source_tree" "$1/.git" && git -C "$1" config core.bare false &&
    cp "$(git -C "$source_tree" rev-parse --path-format=absolute --git-path index)" "$1/.git/index"
}
one=$work/one
two="$work/deux dossiers/été"
copy_tree "$one"
copy_tree "$two"
find "$two" -exec touch -d '2031-05-05 12:00' {} +

# Throwaway certificates: a signer, and a time-stamping authority served on
# the loopback address.
tsa=$work/tsa
mkdir -p "$tsa"
ec=(-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2)
openssl req -x509 "${ec[@]}" -subj "/CN=Mevane test signer" -keyout "$in/key.pem" -out "$in/cert.pem" \
  >/dev/null 2>&1 || bad "making a test certificate"
openssl req -x509 "${ec[@]}" -subj "/CN=Mevane test TSA" -keyout "$tsa/tsa.key" -out "$tsa/tsa.pem" \
  -addext "keyUsage=critical,digitalSignature" -addext "extendedKeyUsage=critical,timeStamping" \
  >/dev/null 2>&1 || bad "making a TSA certificate"
cat "$in/cert.pem" "$tsa/tsa.pem" >"$work/roots.pem"
echo 01 >"$tsa/serial"
printf '[ tsa ]\ndefault_tsa = c\n[ c ]\nserial = %s\ncrypto_device = builtin\nsigner_cert = %s
signer_key = %s\nsigner_digest = sha256\ndefault_policy = 1.2.3.4.1\ndigests = sha256
accuracy = secs:1\ness_cert_id_alg = sha256\n' "$tsa/serial" "$tsa/tsa.pem" "$tsa/tsa.key" >"$tsa/tsa.cnf"
timeout 900 /usr/bin/python3 "$source_tree/tests/release/time_stamp_authority.py" "$tsa" 2>"$work/tsa.log" &
tsa_pid=$!
trap 'kill "$tsa_pid" 2>/dev/null' EXIT
for _ in $(seq 600); do [ -s "$tsa/port" ] && break; sleep 0.1; done  # a minute at most
check "the test's time-stamping authority listens" test -s "$tsa/port"

# From a fresh clone, the two commands of the guide: the build, signed and
# timestamped, and the check of what it made.
fresh() {
  local clone=$work/fresh commit said builder='this user'
  [ "$(id -u)" -ne 0 ] || builder='the user nobody'
  git clone -q "$source_tree" "$clone" && commit=$(git -C "$clone" rev-parse HEAD) || return
  build_in "$clone" "$work/fresh.log" "${inputs[@]}" --sign-cert "$in/cert.pem" \
    --sign-key "$in/key.pem" --sign-timestamp-url "http://127.0.0.1:$(cat "$tsa/port")/stamp" \
    --sign-ca "$work/roots.pem" || return
  said=$(timeout 900 "$clone/scripts/verify-release.sh" "$clone/dist" --signer "$in/cert.pem" \
    --ca "$work/roots.pem" 2>&1)
  check "the fresh clone's release: verify-release.sh --signer --ca: exit 0" test $? -eq 0
  for words in "matches commit $commit, byte for byte (BUILDINFO, Mevane.exe, Mevane.zip)" \
      "osslsigncode verifies the signature" "OpenSSL verifies the timestamp" \
      "Building commit $commit again, as $builder"; do
    check "the fresh clone's release: verify-release.sh says \"$words\"" grep -qF -- "$words" <<<"$said"
  done
  [ "$failures" -eq 0 ] || printf '%s\n' "$said"
}
fresh >"$work/part-fresh.log" 2>&1 &
fresh_pid=$!
# A release that eba89ed's build.sh made, which packed the ZIP and wrote
# BUILDINFO with code of its own.
old=eba89ed
if git -C "$source_tree" cat-file -e "$old^{commit}" 2>/dev/null; then
  (git clone -q "$source_tree" "$work/old" && git -C "$work/old" -c advice.detachedHead=false checkout -q "$old" &&
   cd "$work/old" && ./build.sh "${inputs[@]}") >"$work/old.log" 2>&1 &
  old_pid=$!
fi

# The builds: the second with every variable that could change the bytes,
# a wrapper of the compiler first on PATH, git's variables naming a clone
# whose launcher differs, a TMPDIR with a space (where GCC's link-time
# optimisation writes what it hands on), and what a configure with hostile
# flags left in build/.
wrapper=$work/wrapper
mkdir -p "$wrapper"
printf '#!/bin/sh\ntouch %q\nexec /usr/bin/x86_64-w64-mingw32-g++-win32 -O0 "$@"\n' \
  "$wrapper/used" >"$wrapper/x86_64-w64-mingw32-g++-win32"
chmod +x "$wrapper/x86_64-w64-mingw32-g++-win32"
git clone -q "$source_tree" "$work/other"
sed -i 's/Extrayez le ZIP/Extrayez tout le ZIP/' "$work/other/launcher/sequence/launch_sequence.h"
git -C "$work/other" -c user.name=Test -c user.email=test@invalid commit -qam "Another launcher"
hostile=(CFLAGS=-O0 CXXFLAGS="-march=native -O0" CPPFLAGS=-DMEVANE_HOSTILE=1 LDFLAGS=-Wl,-z,relro
         CMAKE_GENERATOR=Ninja CMAKE_BUILD_TYPE=Debug MAKEFLAGS=CXX_FLAGS=-O0 CC=clang CXX=clang++
         ZIPOPT=-0 ZIP=-0)
(cd "$two" && env "${hostile[@]}" cmake --preset windows --fresh) >/dev/null 2>&1
build_in "$one" "$work/one.log" "${inputs[@]}" &
one_pid=$!
sleep 2  # a later build, as far as the ZIP's 2-second times can tell
mkdir -p "$work/tmp dir"
(cd "$two" && env "${hostile[@]}" PATH="$wrapper:$PATH" GIT_DIR="$work/other/.git" \
  GIT_WORK_TREE="$work/other" TMPDIR="$work/tmp dir" ./build.sh "${inputs[@]}") >"$work/two.log" 2>&1 ||
  { cat "$work/two.log"; bad "a build in $two, in a hostile environment"; }
check "a build with a TMPDIR that holds a space says no error" not_in "$work/two.log" Error
wait "$one_pid" || failures=$((failures + 1))
for f in Mevane.exe Mevane.zip BUILDINFO SHA256SUMS; do
  check "two builds give the same $f" cmp -s "$one/dist/$f" "$two/dist/$f"
done
check "a compiler wrapper first on PATH is not used" test ! -e "$wrapper/used"
sha256sum "$one/dist/Mevane.exe" "$one/dist/Mevane.zip"

# dist/ as it was after a refusal, and after a failure once the launcher
# is built (the authority's port where nothing listens).
state() { (cd "$one" && ls -la --time-style=full-iso dist && sha256sum dist/* && ls -a build); }
before=$(state)
fails() {  # what, reason, build.sh's arguments...
  local said status=0
  said=$(cd "$one" && timeout 300 ./build.sh "${@:3}" 2>&1) || status=$?
  check "a build $1: exit 1, saying \"$2\"" says 1 "$status" "$said" "$2"
  check "a build $1: dist/ as it was" test "$(state)" = "$before"
}
fails refused "--player $in/absent.exe: no such file" --player "$in/absent.exe" --swf "$in/jeu.swf"
fails "failed after the compile" "no authority timestamped the signature" "${inputs[@]}" \
  --sign-cert "$in/cert.pem" --sign-key "$in/key.pem" \
  --sign-timestamp-url "http://127.0.0.1:$(cat "$tsa/closed-port")/" --sign-ca "$work/roots.pem"

# The ZIP as a player unpacks it, started under Wine.
game="$work/Jeux vidéo/Mévane été"
mkdir -p "$game"
unzip -q "$two/dist/Mevane.zip" -d "$game"
report=$work/report.txt
MEVANE_TEST_REPORT="Z:$report" "$source_tree/scripts/wine-run" "$game/Mevane.exe" >/dev/null 2>&1
check "the unpacked launcher exits 0" test $? -eq 0
for _ in $(seq 600); do [ -f "$report" ] && break; sleep 0.2; done  # 2 minutes at most
folder="Z:${game//\//\\}\\lecteur"
expected=$(printf 'arg=%s\narg=--no-gui\narg=%s\ncwd=%s' \
  "$folder\\ruffle.exe" "$folder\\Mevane2015.swf" "$folder")
got=$(iconv -f UTF-16LE -t UTF-8 "$report" 2>/dev/null | grep -E '^(arg|cwd)=')
check "the unpacked launcher starts the player with the right argv and folder" test "$got" = "$expected"
[ "$got" = "$expected" ] || printf 'expected:\n%s\ngot:\n%s\n' "$expected" "$got"

if [ -n "${old_pid:-}" ]; then
  if wait "$old_pid"; then
    said=$(timeout 900 "$one/scripts/verify-release.sh" "$work/old/dist" 2>&1)
    check "a release of $old's build.sh: today's verify-release.sh: exit 0" test $? -eq 0
    check "a release of $old's build.sh matches commit $old" \
      grep -qF "matches commit $(git -C "$source_tree" rev-parse "$old")" <<<"$said" ||
      printf '%s\n' "$said"
  else
    cat "$work/old.log"; bad "a release built by $old's build.sh"
  fi
else
  echo "skipped: a release built by $old's build.sh (this clone does not hold $old)"
fi
wait "$fresh_pid"
cat "$work/part-fresh.log"
failures=$((failures + $(grep -c '^FAIL: ' "$work/part-fresh.log")))
echo "dist: $failures failed"
[ "$failures" -eq 0 ]
