#!/usr/bin/env bash
# The distribution build, as a distributor runs it: ./build.sh with a player
# and an SWF file, in copies of this source tree.
# - the ZIP holds exactly the three entries, with the inputs' contents;
# - two builds in different folders, from files of different times, give
#   the same bytes;
# - bad inputs are refused with a message naming the file and the reason,
#   and leave dist/ as it was;
# - signing with a throwaway certificate, with and without a timestamp from
#   a time-stamping authority on the loopback address that this test runs,
#   gives an exe that osslsigncode verifies, named "Mevane" in ASCII, the
#   same in the ZIP and in SHA256SUMS, that is the unsigned build once its
#   signature is removed; without the key being printed or copied; an
#   authority that cannot be reached, refuses or never answers fails the
#   build;
# - BUILDINFO names the commit and toolchain; verify-release.sh finds a
#   signed release and its ZIP alone to be the build of their commit, and
#   a changed launcher or an edited BUILDINFO not to be;
# - paths are taken relative to the folder build.sh is started from, names
#   beginning with "-" included;
# - without apt-get, build.sh names a missing tool and stops;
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
check "SHA256SUMS lists the exe, the ZIP and BUILDINFO" \
  bash -c "cd '$one/dist' && sha256sum -c --quiet SHA256SUMS &&
           test \"\$(cut -c67- SHA256SUMS | tr '\n' ' ')\" = 'Mevane.exe Mevane.zip BUILDINFO '"
commit=$(git -C "$one" rev-parse HEAD)
check "BUILDINFO names the commit built" grep -qx "Commit: $commit" "$one/dist/BUILDINFO"
check "BUILDINFO names the cross compiler's version" \
  grep -qx "Package: g++-mingw-w64-x86-64-win32 $(dpkg-query -W -f='${Version}' g++-mingw-w64-x86-64-win32)" \
  "$one/dist/BUILDINFO"
for f in Mevane.exe Mevane.zip BUILDINFO SHA256SUMS; do
  check "two builds give the same $f" cmp -s "$one/dist/$f" "$two/dist/$f"
done
sha256sum "$one/dist/Mevane.exe" "$one/dist/Mevane.zip"

# Bad inputs, after a good build: dist/ must stay as it is.
snapshot() { (cd "$one" && ls -a dist build && sha256sum dist/*); }
cp "$player" "$in/i386.exe"
cp "$player" "$in/library.dll"
pe=$(od -An -t u4 -j 60 -N 4 --endian=little "$player" | tr -d ' ')
printf '\x4c\x01' | dd of="$in/i386.exe" bs=1 seek=$((pe + 4)) conv=notrunc status=none
flags=$(od -An -t u2 -j $((pe + 22)) -N 2 --endian=little "$player" | tr -d ' ')
flags=$((flags | 0x2000))
printf "\\x$(printf %02x $((flags & 255)))\\x$(printf %02x $((flags >> 8)))" |
  dd of="$in/library.dll" bs=1 seek=$((pe + 22)) conv=notrunc status=none
refused() {  # description, expected message, build.sh arguments...
  local message before
  before=$(snapshot)
  # A build that hangs is stopped, and then fails here for what it said.
  if message=$(cd "$one" && PATH=${build_path:-$PATH} timeout 300 ./build.sh "${@:3}" 2>&1 >/dev/null); then
    bad "$1: accepted"
  elif [[ "$message" != *"$2"* ]]; then
    bad "$1: said '$message'"
  elif [ "$(snapshot)" != "$before" ]; then
    bad "$1: dist/ or build/ changed"
  else
    ok "$1 refused: $(tail -n 1 <<<"$message")"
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

refused "timestamp without signing" "--sign-timestamp-url needs --sign-cert" \
  "${inputs[@]}" --sign-timestamp-url http://127.0.0.1:1/
unsigned_exe=$work/unsigned.exe
cp "$one/dist/Mevane.exe" "$unsigned_exe"

# Throwaway certificates: a signer, and a time-stamping authority served on
# the loopback address (timestamping key usage, as Authenticode asks).
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Mevane test signer" \
  -keyout "$in/key.pem" -out "$in/cert.pem" >/dev/null 2>&1 || bad "making a test certificate"
tsa=$work/tsa
mkdir -p "$tsa"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Mevane test TSA" \
  -addext "keyUsage=critical,digitalSignature" -addext "extendedKeyUsage=critical,timeStamping" \
  -keyout "$tsa/tsa.key" -out "$tsa/tsa.pem" >/dev/null 2>&1 || bad "making a TSA certificate"
echo 01 >"$tsa/serial"
cat >"$tsa/tsa.cnf" <<EOF
[ tsa ]
default_tsa = tsa_config
[ tsa_config ]
serial = $tsa/serial
crypto_device = builtin
signer_cert = $tsa/tsa.pem
signer_key = $tsa/tsa.key
signer_digest = sha256
default_policy = 1.2.3.4.1
digests = sha256, sha384, sha512
accuracy = secs:1
ess_cert_id_alg = sha256
EOF
timeout 600 python3 "$(dirname "$0")/time_stamp_authority.py" "$tsa" 2>"$work/tsa.log" &
tsa_pid=$!
trap 'kill "$tsa_pid" 2>/dev/null' EXIT
for _ in $(seq 100); do [ -s "$tsa/port" ] && break; sleep 0.1; done
check "the test's time-stamping authority listens" test -s "$tsa/port"
stamp_url=http://127.0.0.1:$(cat "$tsa/port" 2>/dev/null)/stamp

key_line=$(sed -n 2p "$in/key.pem")
key_kept_out() {  # build log
  ! grep -qF -e 'PRIVATE KEY' -e "$key_line" "$1" &&
    ! grep -rqF -e "$key_line" "$one/build" "$one/dist"
}
signing=(--sign-cert "$in/cert.pem" --sign-key "$in/key.pem")
exe=$one/dist/Mevane.exe
# One row per kind of signature: name, then the options that ask for it.
for row in "untimestamped|" "timestamped|--sign-timestamp-url $stamp_url"; do
  kind=${row%%|*} extra=(${row#*|})
  log=$work/sign-$kind.log
  (cd "$one" && ./build.sh "${inputs[@]}" "${signing[@]}" "${extra[@]}") >"$log" 2>&1 ||
    { cat "$log"; bad "$kind signed build"; }
  osslsigncode verify -CAfile "$in/cert.pem" -TSA-CAfile "$tsa/tsa.pem" -in "$exe" \
    >"$work/verify-$kind.log" 2>&1
  check "$kind: the signed exe verifies" test $? -eq 0
  if [ "$kind" = timestamped ]; then
    check "$kind: the signature carries a verified timestamp" \
      grep -q 'Timestamp Server Signature verification: ok' "$work/verify-$kind.log"
  else
    check "$kind: the signature carries no timestamp" \
      bash -c "! grep -q 'Timestamp time' '$work/verify-$kind.log'"
  fi
  check "$kind: the signature names the program \"Mevane\", in ASCII" \
    test "$(sed -n 's/^[[:space:]]*Text description: //p' "$work/verify-$kind.log")" = Mevane
  check "$kind: the ZIP holds dist/Mevane.exe" cmp -s <(unzip -p "$zip" Mevane.exe) "$exe"
  check "$kind: SHA256SUMS matches" bash -c "cd '$one/dist' && sha256sum -c --quiet SHA256SUMS"
  rm -f "$work/stripped.exe"
  osslsigncode remove-signature -in "$exe" -out "$work/stripped.exe" >/dev/null 2>&1
  check "$kind: without its signature, the exe is the unsigned build" \
    cmp -s "$work/stripped.exe" "$unsigned_exe"
  check "$kind: the key is neither printed nor copied" key_kept_out "$log"
  cp "$exe" "$work/Mevane-$kind.exe"
  cp "$zip" "$work/Mevane-$kind.zip"
  cp -a "$one/dist" "$work/release-$kind"
done

# An RSA signature without a timestamp is the same from build to build.
(cd "$two" && ./build.sh "${inputs[@]}" "${signing[@]}") >"$work/sign-two.log" 2>&1 ||
  { cat "$work/sign-two.log"; bad "untimestamped signed build in $two"; }
for f in exe zip; do
  check "untimestamped: two signed builds give the same Mevane.$f" \
    cmp -s "$work/Mevane-untimestamped.$f" "$two/dist/Mevane.$f"
done

# An authority that cannot give a timestamp fails the build, before dist/:
# one that cannot be reached, one that refuses, and one that takes the
# connection and never answers.
port=$(cat "$tsa/port" 2>/dev/null)
for url in http://127.0.0.1:1/ "http://127.0.0.1:$port/refuse" "http://127.0.0.1:$port/silent"; do
  refused "timestamp from $url" "no timestamp from $url" \
    "${inputs[@]}" "${signing[@]}" --sign-timestamp-url "$url"
done

# Releases checked by verify-release.sh against a rebuild of their commit.
releases=$work/releases
mkdir -p "$releases"
# As published: signed and timestamped, the exe and the ZIP.
cp -a "$work/release-timestamped" "$releases/signed"
# The ZIP alone.
mkdir -p "$releases/zip-alone"
cp "$work/release-timestamped/"{Mevane.zip,BUILDINFO,SHA256SUMS} "$releases/zip-alone/"
# A launcher with one byte changed, signed again, its checksum made anew;
# BUILDINFO records another compiler version, with its checksum made anew.
mkdir -p "$releases/changed"
cp "$unsigned_exe" "$work/changed.exe"
byte=$(od -An -t u1 -j 50000 -N 1 "$work/changed.exe" | tr -d ' ')
printf "\\x$(printf %02x $((byte ^ 1)))" |
  dd of="$work/changed.exe" bs=1 seek=50000 conv=notrunc status=none
osslsigncode sign -certs "$in/cert.pem" -key "$in/key.pem" -h sha256 -n Mevane \
  -in "$work/changed.exe" -out "$releases/changed/Mevane.exe" >/dev/null 2>&1 ||
  bad "signing the changed launcher"
sed 's/^\(Package: g++-mingw-w64-x86-64-win32\) .*/\1 0.0-recorded/' \
  "$work/release-timestamped/BUILDINFO" >"$releases/changed/BUILDINFO"
(cd "$releases/changed" && sha256sum Mevane.exe BUILDINFO >SHA256SUMS)
# BUILDINFO edited after the release: its checksum no longer matches.
cp -a "$work/release-timestamped" "$releases/edited"
sed -i 's/^SOURCE_DATE_EPOCH: .*/SOURCE_DATE_EPOCH: 1420070400/' "$releases/edited/BUILDINFO"

verify=$one/scripts/verify-release.sh
here_version=$(dpkg-query -W -f='${Version}' g++-mingw-w64-x86-64-win32)
# Folder, exit status, then lines its output must hold.
for row in "signed|0|Mevane.exe: matches the build of commit $commit|Mevane.exe in Mevane.zip: matches|matches commit $commit" \
           "zip-alone|0|Mevane.exe in Mevane.zip: matches|matches commit $commit" \
           "changed|1|Mevane.exe: differs from the build of commit $commit|g++-mingw-w64-x86-64-win32: 0.0-recorded in BUILDINFO, $here_version here" \
           "edited|1|SHA256SUMS does not match|BUILDINFO: FAILED"; do
  IFS='|' read -r -a fields <<<"$row"
  name=${fields[0]} expected_status=${fields[1]}
  before=$(cd "$releases/$name" && ls -la --time-style=full-iso && sha256sum ./*)
  status=0
  timeout 600 "$verify" "$releases/$name" >"$work/verify-$name.log" 2>&1 || status=$?
  said_all=1
  for line in "${fields[@]:2}"; do grep -qF -- "$line" "$work/verify-$name.log" || said_all=0; done
  if [ "$status" = "$expected_status" ] && [ "$said_all" = 1 ]; then
    ok "verify-release.sh on the $name release: exit $status, $(tail -n 1 "$work/verify-$name.log")"
  else
    cat "$work/verify-$name.log"
    bad "verify-release.sh on the $name release: exit $status, wanted $expected_status and: ${fields[*]:2}"
  fi
  check "verify-release.sh leaves the $name release as it was" \
    test "$(cd "$releases/$name" && ls -la --time-style=full-iso && sha256sum ./*)" = "$before"
done

# Paths typed relative to the folder build.sh is started in, where the
# repository holds other files of the same names (which must not be taken
# instead); the signing files so typed; and names that begin with "-".
caller=$work/caller
mkdir -p "$caller"
# Each of its own content (bytes after a PE image are ignored by the
# loader), so that an earlier ZIP cannot pass for this one.
{ cat "$player"; printf 'caller'; } >"$caller/player.exe"
{ cat "$player"; printf 'dash'; } >"$caller/-ruffle.exe"
printf 'CWS\x08\x00\x00\x00from the caller' >"$caller/jeu.swf"
printf 'FWS decoy' >"$caller/-jeu.swf"
cp "$in/cert.pem" "$caller/cert.pem"
printf 'mot de passe' >"$caller/pass.txt"
openssl pkey -in "$in/key.pem" -aes256 -passout file:"$caller/pass.txt" -out "$caller/key.pem"
{ cat "$player"; printf 'decoy'; } >"$one/player.exe"
printf 'FWS decoy in the repository' >"$one/jeu.swf"
signed_by() { osslsigncode verify -CAfile "$1" -in "$exe" >/dev/null 2>&1; }
for row in "relative paths|player.exe|jeu.swf|" \
           "relative signing files|player.exe|jeu.swf|--sign-cert cert.pem --sign-key key.pem --sign-pass-file pass.txt" \
           "names beginning with -|-ruffle.exe|-jeu.swf|"; do
  IFS='|' read -r what typed_player typed_swf typed_signing <<<"$row"
  (cd "$caller" && "$one/build.sh" --player "$typed_player" --swf "$typed_swf" $typed_signing) \
    >"$work/caller.log" 2>&1 || { cat "$work/caller.log"; bad "$what: build"; }
  check "$what: the ZIP's player is the caller's $typed_player" \
    cmp -s <(unzip -p "$zip" lecteur/ruffle.exe) "$caller/$typed_player"
  check "$what: the ZIP's SWF is the caller's $typed_swf" \
    cmp -s <(unzip -p "$zip" lecteur/Mevane2015.swf) "$caller/$typed_swf"
  [ -z "$typed_signing" ] || check "$what: signed with the caller's certificate and key" \
    signed_by "$caller/cert.pem"
done

# A host without apt-get: every command on PATH but apt-get, then also
# without zip, which a ZIP build needs.
no_apt=$work/no-apt
mkdir -p "$no_apt/all" "$no_apt/no-zip"
IFS=: read -r -a path_folders <<<"$PATH"
for folder in "${path_folders[@]}"; do
  for command in "$folder"/*; do
    name=${command##*/}
    [ -f "$command" ] && [ -x "$command" ] && [ "$name" != apt-get ] || continue
    [ -e "$no_apt/all/$name" ] || ln -s "$command" "$no_apt/all/$name"
    [ "$name" = zip ] || [ -e "$no_apt/no-zip/$name" ] || ln -s "$command" "$no_apt/no-zip/$name"
  done
done
if (cd "$one" && PATH=$no_apt/all ./build.sh "${inputs[@]}") >"$work/no-apt.log" 2>&1; then
  ok "without apt-get, with every tool there, the build goes through"
else
  cat "$work/no-apt.log"; bad "without apt-get, with every tool there, the build goes through"
fi
build_path=$no_apt/no-zip refused "without apt-get or zip" "the command zip (Debian's zip)" \
  "${inputs[@]}"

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
