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
# Every package that decides the bytes of a ZIP build, with its version
# here: the list that the distribution guide gives.
records_package() {  # package, BUILDINFO
  grep -qx "Package: $1 $(dpkg-query -W -f='${Version}' "$1")" "$2"
}
for package in cmake g++-mingw-w64-x86-64-win32 gcc-mingw-w64-x86-64-win32 \
    gcc-mingw-w64-x86-64-win32-runtime gcc-mingw-w64-base binutils-mingw-w64-x86-64 \
    mingw-w64-x86-64-dev mingw-w64-common zip; do
  check "BUILDINFO records $package and its version" records_package "$package" "$one/dist/BUILDINFO"
done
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

# Build flags and CMake settings in the environment change nothing in the
# launcher, and neither does what a configure with them left in build/
# (here a cache with other flags and generator, from a configure that
# failed on a host linker flag).
hostile=(CFLAGS=-O0 CXXFLAGS="-march=native -O0" CPPFLAGS=-DMEVANE_HOSTILE=1
         LDFLAGS=-Wl,-z,relro CMAKE_GENERATOR=Ninja CMAKE_BUILD_TYPE=Debug
         MAKEFLAGS=CXX_FLAGS=-O0 CC=clang CXX=clang++)
(cd "$one" && env "${hostile[@]}" ./build.sh) >"$work/hostile.log" 2>&1 ||
  { cat "$work/hostile.log"; bad "a build with hostile build flags in the environment"; }
check "hostile build flags in the environment give the same Mevane.exe" \
  cmp -s "$one/dist/Mevane.exe" "$unsigned_exe"
(cd "$one" && env "${hostile[@]}" cmake --preset windows --fresh) >/dev/null 2>&1
(cd "$one" && ./build.sh) >"$work/after-hostile.log" 2>&1 ||
  { cat "$work/after-hostile.log"; bad "a plain build after a configure with hostile flags"; }
check "a plain build after a configure with hostile flags gives the same Mevane.exe" \
  cmp -s "$one/dist/Mevane.exe" "$unsigned_exe"

# Checkouts that git will not read: the build stops with git's reason
# rather than record a release that names no commit. Only root can make a
# checkout that belongs to another user.
foreign=$work/foreign
copy_tree "$foreign/owned"
copy_tree "$foreign/lost"
rm -rf "$foreign/lost/.git"
echo "gitdir: $foreign/nowhere" >"$foreign/lost/.git"
rows=("a checkout whose .git leads nowhere|lost|not a git repository")
if [ "$(id -u)" -eq 0 ]; then
  chown -R 12345:12345 "$foreign/owned"
  rows+=("a checkout that belongs to another user|owned|dubious ownership")
else
  echo "skipped: a checkout that belongs to another user (only root can make one)"
fi
# Without the machine's and the user's git settings, one of which could
# trust every checkout (safe.directory).
mkdir -p "$foreign/home"
for row in "${rows[@]}"; do
  IFS='|' read -r what tree reason <<<"$row"
  if message=$(cd "$foreign/$tree" && GIT_CONFIG_NOSYSTEM=1 HOME=$foreign/home ./build.sh 2>&1); then
    bad "$what: built"
  elif [[ $message != *"git will not tell the commit"*"$reason"* ]]; then
    bad "$what: said '$message'"
  elif [ -e "$foreign/$tree/dist" ]; then
    bad "$what: wrote dist/"
  else
    ok "$what: refused with git's reason"
  fi
done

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
  check "$kind: BUILDINFO records osslsigncode and its version" \
    records_package osslsigncode "$one/dist/BUILDINFO"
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

# An encrypted key without a pass-phrase file, at a terminal (a
# pseudo-terminal from script), with a timestamp: osslsigncode asks for
# the pass phrase there and gets what is typed.
openssl pkey -in "$in/key.pem" -aes256 -passout pass:'mot de passe' -out "$in/key-encrypted.pem"
typed_build=(./build.sh "${inputs[@]}" --sign-cert "$in/cert.pem" --sign-key "$in/key-encrypted.pem"
             --sign-timestamp-url "$stamp_url")
printf 'mot de passe\n' |
  (cd "$one" && timeout 300 script -qec "$(printf '%q ' "${typed_build[@]}")" /dev/null) \
  >"$work/typed.log" 2>&1
if grep -q 'Signed Mevane.exe with' "$work/typed.log" &&
   osslsigncode verify -CAfile "$in/cert.pem" -TSA-CAfile "$tsa/tsa.pem" -in "$exe" 2>&1 |
     grep -q 'Timestamp Server Signature verification: ok'; then
  ok "an encrypted key at a terminal, with a timestamp: the pass phrase typed there signs"
else
  cat "$work/typed.log"
  bad "an encrypted key at a terminal, with a timestamp: the pass phrase typed there signs"
fi

# Releases checked by verify-release.sh against a rebuild of their commit.
releases=$work/releases
mkdir -p "$releases"
# SHA256SUMS made anew for the files named, as whoever doctors a release
# would.
sums_anew() { (cd "$1" && sha256sum "${@:2}" >SHA256SUMS); }
# A ZIP packed from FOLDER as build.sh packs it, with the entries named.
pack() { (cd "$1" && rm -f "$2" && TZ=UTC zip -X -D -q -9 "$2" "${@:3}"); }
# Folders to pack from, holding the test's player and SWF file.
zip_tree() {
  mkdir -p "$1/lecteur"
  cp "$in/stand-in player.exe" "$1/lecteur/ruffle.exe"
  cp "$in/jeu.swf" "$1/lecteur/Mevane2015.swf"
}
release_of() {  # folder: a copy of the signed and timestamped release
  mkdir -p "$releases/$1"
  cp "$work/release-timestamped/"* "$releases/$1/"
}
git_test=(git -C "$one" -c user.name=Test -c user.email=test@invalid)

# As published: signed and timestamped, the exe and the ZIP.
release_of signed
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
sums_anew "$releases/changed" Mevane.exe BUILDINFO
# BUILDINFO edited after the release: its checksum no longer matches.
release_of edited
sed -i 's/^SOURCE_DATE_EPOCH: .*/SOURCE_DATE_EPOCH: 1420070400/' "$releases/edited/BUILDINFO"
# The ZIP with more in it: a DLL that Windows offers the player from its
# own folder, a second launcher under another case of its name, and a
# folder entry; the checksums made anew.
release_of doctored
mkdir -p "$work/doctor/lecteur"
printf 'MZ not really a DLL' >"$work/doctor/lecteur/version.dll"
cp "$unsigned_exe" "$work/doctor/mevane.EXE"
(cd "$work/doctor" && zip -q "$releases/doctored/Mevane.zip" lecteur/version.dll mevane.EXE lecteur/)
sums_anew "$releases/doctored" Mevane.exe Mevane.zip BUILDINFO
# SHA256SUMS with lines for files outside the release: one elsewhere, one
# that never ends, and a pipe that holds up whoever opens it.
release_of outside
mkfifo "$work/pipe"
{ sha256sum /etc/passwd
  echo "$(printf '0%.0s' $(seq 64))  /dev/zero"
  echo "$(printf '0%.0s' $(seq 64))  $work/pipe"; } >>"$releases/outside/SHA256SUMS"
# A good Mevane.exe beside a ZIP that holds another launcher.
release_of zip-differs
zip_tree "$work/zip-differs"
cp "$work/changed.exe" "$work/zip-differs/Mevane.exe"
pack "$work/zip-differs" "$releases/zip-differs/Mevane.zip" \
  Mevane.exe lecteur/ruffle.exe lecteur/Mevane2015.swf
sums_anew "$releases/zip-differs" Mevane.exe Mevane.zip BUILDINFO
# A ZIP whose launcher unpacks to 32 MiB (of zeros, so the ZIP is small).
mkdir -p "$releases/huge-launcher"
zip_tree "$work/huge"
head -c $((32 << 20)) /dev/zero >"$work/huge/Mevane.exe"
pack "$work/huge" "$releases/huge-launcher/Mevane.zip" Mevane.exe lecteur/ruffle.exe lecteur/Mevane2015.swf
cp "$work/release-timestamped/BUILDINFO" "$releases/huge-launcher/"
sums_anew "$releases/huge-launcher" Mevane.zip BUILDINFO
# SHA256SUMS without BUILDINFO's line.
release_of uncovered
sums_anew "$releases/uncovered" Mevane.exe Mevane.zip
# BUILDINFO naming a branch rather than a commit.
release_of branch-name
sed -i 's/^Commit: .*/Commit: main/' "$releases/branch-name/BUILDINFO"
sums_anew "$releases/branch-name" Mevane.exe Mevane.zip BUILDINFO
# BUILDINFO naming commits of the same sources, so of the same build: one
# that no branch or tag holds (as a commit fetched by its id, or left
# behind by a reset), which must not be built; one that a tag holds but no
# branch, which is published.
unpublished=$("${git_test[@]}" commit-tree "$commit^{tree}" -p "$commit" -m "on no branch")
tagged=$("${git_test[@]}" commit-tree "$commit^{tree}" -p "$commit" -m "tagged, on no branch")
"${git_test[@]}" tag release-on-no-branch "$tagged"
for name in unpublished tagged; do
  release_of "$name"
  sed -i "s/^Commit: .*/Commit: ${!name}/" "$releases/$name/BUILDINFO"
  sums_anew "$releases/$name" Mevane.exe Mevane.zip BUILDINFO
done
# Built with a tracked file changed, in a way that changes the launcher.
sed -i 's/-Os -ffunction-sections/-O2 -ffunction-sections/' "$one/CMakeLists.txt"
check "the launcher's flags can be changed for a build with uncommitted changes" \
  bash -c "! git -C '$one' diff --quiet"
(cd "$one" && ./build.sh) >"$work/uncommitted.log" 2>&1 ||
  { cat "$work/uncommitted.log"; bad "a build with uncommitted changes"; }
git -C "$one" checkout -q -- CMakeLists.txt
check "BUILDINFO says a build with changed tracked files has uncommitted changes" \
  grep -qx "Uncommitted changes: yes" "$one/dist/BUILDINFO"
mkdir -p "$releases/uncommitted"
cp "$one/dist/"{Mevane.exe,BUILDINFO} "$releases/uncommitted/"
sums_anew "$releases/uncommitted" Mevane.exe BUILDINFO

# verify_row RELEASE CLONE LIMIT STATUS LINE...: verify-release.sh of the
# clone CLONE on the release folder RELEASE ends within LIMIT seconds with
# STATUS, its output holds each LINE (or, for "!LINE", does not hold LINE),
# and it leaves the release as it was.
verify_row() {
  local name=$1 clone=$2 limit=$3 expected_status=$4 line said_all=1 status=0 before log
  log=$work/verify-$name.log
  before=$(cd "$releases/$name" && ls -la --time-style=full-iso && sha256sum ./*)
  timeout "$limit" "$clone/scripts/verify-release.sh" "$releases/$name" >"$log" 2>&1 || status=$?
  for line in "${@:5}"; do
    if [[ $line == !* ]]; then
      ! grep -qF -- "${line#!}" "$log" || said_all=0
    else
      grep -qF -- "$line" "$log" || said_all=0
    fi
  done
  if [ "$status" = "$expected_status" ] && [ "$said_all" = 1 ]; then
    ok "verify-release.sh on the $name release: exit $status, $(tail -n 1 "$log")"
  else
    cat "$log"
    bad "verify-release.sh on the $name release: exit $status, wanted $expected_status and: ${*:5}"
  fi
  check "verify-release.sh leaves the $name release as it was" \
    test "$(cd "$releases/$name" && ls -la --time-style=full-iso && sha256sum ./*)" = "$before"
}
here_version=$(dpkg-query -W -f='${Version}' g++-mingw-w64-x86-64-win32)
player_sha=$(sha256sum <"$in/stand-in player.exe" | cut -c1-64)
swf_sha=$(sha256sum <"$in/jeu.swf" | cut -c1-64)
verify_row signed "$one" 600 0 "Commit $commit is on branch" \
  "Mevane.exe: matches the build of commit $commit" "Mevane.exe in Mevane.zip: matches" \
  "lecteur/ruffle.exe in Mevane.zip: SHA-256 $player_sha" \
  "lecteur/Mevane2015.swf in Mevane.zip: SHA-256 $swf_sha" "not checked against the commit" \
  "matches commit $commit"
verify_row zip-alone "$one" 600 0 "Mevane.exe in Mevane.zip: matches" "matches commit $commit"
verify_row changed "$one" 600 1 "Mevane.exe: differs from the build of commit $commit" \
  "g++-mingw-w64-x86-64-win32: 0.0-recorded in BUILDINFO, $here_version here"
verify_row edited "$one" 120 1 "SHA256SUMS does not match" "BUILDINFO: FAILED"
verify_row doctored "$one" 120 1 "Mevane.zip must hold exactly" '"lecteur/version.dll"' \
  '"mevane.EXE"' '"lecteur/"' "!Building commit"
verify_row outside "$one" 60 1 "SHA256SUMS has lines that are not the checksum" "line 4: " \
  "/etc/passwd" "/dev/zero" "$work/pipe" "!Building commit"
verify_row zip-differs "$one" 600 1 "Mevane.exe: matches the build of commit $commit" \
  "Mevane.exe in Mevane.zip: differs from the build of commit $commit"
verify_row huge-launcher "$one" 120 1 \
  "Mevane.exe in Mevane.zip unpacks to 33554432 bytes, far more than any launcher" "!Building commit"
verify_row uncovered "$one" 120 1 "SHA256SUMS does not cover BUILDINFO"
verify_row branch-name "$one" 120 1 "BUILDINFO names no commit (Commit: main)"
verify_row unpublished "$one" 120 1 "no branch or tag of $one holds commit $unpublished" \
  "nothing of it was run" "!Building commit"
verify_row tagged "$one" 600 0 "Commit $tagged is on tag release-on-no-branch" "matches commit $tagged"
verify_row uncommitted "$one" 600 1 "Mevane.exe: differs from the build of commit $commit" \
  "BUILDINFO says it was built with uncommitted changes" \
  "Every recorded package has the recorded version here."

# An older, tagged release checked from a shallow clone of a newer main, as
# CI checkouts are, whose launcher is built otherwise: refused with what to
# fetch, then, once its tag is fetched, found to be that tag's build.
git clone -q "$one" "$work/origin"
git -C "$work/origin" tag release-old "$commit"
sed -i 's/-Os -ffunction-sections/-O2 -ffunction-sections/' "$work/origin/CMakeLists.txt"
git -C "$work/origin" -c user.name=Test -c user.email=test@invalid \
  commit -q -am "A newer main whose launcher is built otherwise"
git clone -q --depth 1 "file://$work/origin" "$work/shallow"
release_of shallow-without-tag
verify_row shallow-without-tag "$work/shallow" 120 1 "a shallow clone" \
  "fetch --depth 1 origin tag" "!Building commit"
git -C "$work/shallow" fetch -q --depth 1 origin tag release-old
release_of shallow-with-tag
verify_row shallow-with-tag "$work/shallow" 600 0 "Commit $commit is on tag release-old" \
  "Mevane.exe: matches the build of commit $commit" "matches commit $commit"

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
