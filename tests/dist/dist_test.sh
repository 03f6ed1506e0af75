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
#   signature is removed; without the key being printed or copied;
#   several authorities are asked in order, a busy, down, unreachable,
#   garbled, wrong or silent one tried again and then passed over, the
#   first that stamps used; when all fail, within the step's bound, the
#   build fails naming each;
# - a key on a SoftHSM2 token of the test's own signs through its PKCS#11
#   module (RSA as the key file does, byte for byte; EC), its PIN from a
#   file or typed at a terminal; a PIN in the URI, a URI or a module alone,
#   a missing module, a wrong PIN and no PIN without a terminal are
#   refused; a signature made by sbsign (standing for signtool) is brought
#   back onto the build with --sign-attach, from the signed file, its PEM
#   or its DER signature, as osslsigncode attach-signature puts it; another
#   build's signature, a file that holds none, or a key beside it, is
#   refused;
# - BUILDINFO names the commit and toolchain, and says whether the files
#   built were the commit's whatever git's index, file times, untracked
#   files, GIT_*, replace refs, grafts, odd names or .gitattributes say; a
#   hostile environment changes no byte;
# - verify-release.sh finds a signed release (its signer verified against
#   the roots named; signed with a key file, on the token, or elsewhere and
#   attached), its ZIP alone and an older build.sh's release to be
#   the build of their commit, byte for byte, and refuses, with the
#   reason, each release that is not: another launcher, another ZIP of the
#   same files, a hidden entry, an encrypted one, a bad, padded or foreign
#   signature, a BUILDINFO out of form, dated otherwise or built with
#   uncommitted changes, a commit that its remote does not publish (a pull
#   request's, a fork's with its tag and HEAD), files swapped for links
#   while it reads them; a folder name with escape sequences is printed
#   harmlessly; as root, a TMPDIR closed to others does not stop the
#   rebuild; releases of one commit checked in one run share one rebuild;
#   the clones users have (shallow, partial, borrowing their objects, on a
#   branch named as the commit) with core.autocrlf, and as root a noexec
#   TMPDIR, rebuild the commit itself;
# - paths are taken relative to the folder build.sh is started from, names
#   beginning with "-" included;
# - without apt-get, build.sh names a missing tool and stops;
# - the ZIP unpacked under a path with spaces and accents starts the player.
# After the first builds and signatures, the rest runs in two parts side by
# side, each in copies of the tree of its own.
#   dist_test.sh STAND_IN_PLAYER_EXE WORK_FOLDER
set -uo pipefail
player=$1 work=$2
source_tree=$(cd "$(dirname "$0")/../.." && pwd)
run=$source_tree/scripts/wine-run
failures=0
ok() { echo "ok: $1"; }
bad() { echo "FAIL: $1"; failures=$((failures + 1)); }
check() { if "${@:2}"; then ok "$1"; else bad "$1"; fi; }

# A noexec mount that a run stopped short left behind.
! mountpoint -q "$work/noexec" 2>/dev/null || umount "$work/noexec"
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

# Bad inputs, after a good build: dist/ of the tree they are given to
# ($refused_in) must stay as it is.
refused_in=$one
snapshot() { (cd "$refused_in" && ls -a dist build && sha256sum dist/*); }
cp "$player" "$in/i386.exe"
cp "$player" "$in/library.dll"
pe=$(od -An -t u4 -j 60 -N 4 --endian=little "$player" | tr -d ' ')
printf '\x4c\x01' | dd of="$in/i386.exe" bs=1 seek=$((pe + 4)) conv=notrunc status=none
flags=$(od -An -t u2 -j $((pe + 22)) -N 2 --endian=little "$player" | tr -d ' ')
flags=$((flags | 0x2000))
printf "\\x$(printf %02x $((flags & 255)))\\x$(printf %02x $((flags >> 8)))" |
  dd of="$in/library.dll" bs=1 seek=$((pe + 22)) conv=notrunc status=none
# $build_prefix, where set, comes before the build (setsid, say); what
# the build said stays in $refused_said.
refused() {  # description, expected message, build.sh arguments...
  local message before
  before=$(snapshot)
  # A build that hangs is stopped, and then fails here for what it said.
  if message=$(cd "$refused_in" && PATH=${build_path:-$PATH} ${build_prefix:-} timeout 300 ./build.sh "${@:3}" 2>&1 >/dev/null); then
    bad "$1: accepted"
  elif [[ "$message" != *"$2"* ]]; then
    bad "$1: said '$message'"
  elif [ "$(snapshot)" != "$before" ]; then
    bad "$1: dist/ or build/ changed"
  else
    ok "$1 refused: $(tail -n 1 <<<"$message")"
  fi
  refused_said=$message
}
unsigned_exe=$work/unsigned.exe
unsigned_zip=$work/unsigned.zip
cp "$one/dist/Mevane.exe" "$unsigned_exe"
cp "$one/dist/Mevane.zip" "$unsigned_zip"
clean_changes=$(grep '^Uncommitted changes: ' "$one/dist/BUILDINFO")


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
timeout 1800 python3 "$(dirname "$0")/../release/time_stamp_authority.py" "$tsa" 2>"$work/tsa.log" &
tsa_pid=$!
trap 'kill "$tsa_pid" 2>/dev/null' EXIT
for _ in $(seq 100); do [ -s "$tsa/port" ] && break; sleep 0.1; done
check "the test's time-stamping authority listens" test -s "$tsa/port"
stamp_url=http://127.0.0.1:$(cat "$tsa/port" 2>/dev/null)/stamp

# A SoftHSM2 token of the test's own (its settings and its folder in
# $work: no root, no daemon) holding the test signer's RSA key and an EC
# key, imported from their PKCS#8 files. The PIN file ends in a newline, as
# an editor leaves it.
hsm=$work/softhsm
mkdir -p "$hsm/tokens"
printf 'directories.tokendir = %s/tokens\nobjectstore.backend = file\nlog.level = ERROR\n' "$hsm" \
  >"$hsm/softhsm2.conf"
export SOFTHSM2_CONF=$hsm/softhsm2.conf
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
  -subj "/CN=Mevane test EC signer" -keyout "$in/ec-key.pem" -out "$in/ec-cert.pem" >/dev/null 2>&1 ||
  bad "making a test EC certificate"
printf '4321\n' >"$hsm/pin"
printf '1234\n' >"$hsm/wrong-pin"
{ softhsm2-util --init-token --free --label Mevane --pin 4321 --so-pin 87654321 &&
  softhsm2-util --import "$in/key.pem" --token Mevane --label rsa --id 01 --pin 4321 &&
  softhsm2-util --import "$in/ec-key.pem" --token Mevane --label ec --id 02 --pin 4321
} >"$work/softhsm.log" 2>&1 || { cat "$work/softhsm.log"; bad "making the test's token"; }
module=/usr/lib/softhsm/libsofthsm2.so
on_token() {  # key's label: the options that sign with that key on the token
  printf '%s\n' --sign-key "pkcs11:token=Mevane;object=$1;type=private" --sign-pkcs11-module "$module"
}
mapfile -t token_rsa < <(on_token rsa)
mapfile -t token_ec < <(on_token ec)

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
    check "$kind: the build says which authority stamped it" \
      grep -qF "Timestamped Mevane.exe by $stamp_url (try 1 of 3)" "$log"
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

# The rest in two parts side by side, each in trees of its own: a second
# signed build, in $two, and the checks of build.sh's inputs and trees, in
# $one; the signing that fails and the releases, in $three. Each part's
# lines are shown once both have ended.
three=$work/trois
copy_tree "$three"
# What publishes the releases' commits: a repository of the test's own as
# $three's origin, holding its branches.
git clone -q --bare "$three" "$work/published.git"
git -C "$three" remote remove origin 2>/dev/null
git -C "$three" remote add origin "$work/published.git"
git -C "$three" fetch -q origin

# --- part_trees: a signed build in $two; build.sh's inputs and trees, in $one ---
part_trees() {
# An RSA signature without a timestamp is the same from build to build.
(cd "$two" && ./build.sh "${inputs[@]}" "${signing[@]}") >"$work/sign-two.log" 2>&1 ||
  { cat "$work/sign-two.log"; bad "untimestamped signed build in $two"; }
for f in exe zip; do
  check "untimestamped: two signed builds give the same Mevane.$f" \
    cmp -s "$work/Mevane-untimestamped.$f" "$two/dist/Mevane.$f"
done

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
refused "a timestamp URL that is no http:// address, after a good one" \
  "--sign-timestamp-url ftp://127.0.0.1/: not an http:// or https:// address" \
  "${inputs[@]}" "${signing[@]}" --sign-timestamp-url "$stamp_url" --sign-timestamp-url ftp://127.0.0.1/

# A key on the token. Its RSA signature is the key file's, byte for byte.
# What names the key or the PIN wrongly is refused before anything is
# built (and the PIN is not printed); a wrong PIN, or none with no
# terminal to ask it at, fails at signing with osslsigncode's reason. The
# EC build, and the timestamped RSA one with the PIN typed at a terminal,
# are among the releases.
(cd "$two" && ./build.sh "${inputs[@]}" --sign-cert "$in/cert.pem" "${token_rsa[@]}" \
  --sign-pass-file "$hsm/pin") >"$work/token-rsa.log" 2>&1 || { cat "$work/token-rsa.log"; bad "token RSA build"; }
for f in exe zip; do
  check "token RSA: Mevane.$f is the key file's, byte for byte" \
    cmp -s "$work/Mevane-untimestamped.$f" "$two/dist/Mevane.$f"
done
refused "a PKCS#11 URI that holds the PIN" "this PKCS#11 URI holds the PIN (pin-value=)" \
  "${inputs[@]}" --sign-cert "$in/cert.pem" --sign-key "pkcs11:token=Mevane;object=rsa?pin-value=4321" \
  --sign-pkcs11-module "$module"
check "a PKCS#11 URI that holds the PIN: the PIN is not printed" test "${refused_said/4321}" = "$refused_said"
refused "a PKCS#11 URI that holds the PIN, typed as --sign-key=URI" "this PKCS#11 URI holds the PIN" \
  "${inputs[@]}" "--sign-key=pkcs11:token=Mevane;object=rsa?pin-value=4321"
check "a PKCS#11 URI that holds the PIN, typed as --sign-key=URI: the PIN is not printed" \
  test "${refused_said/4321}" = "$refused_said"
refused "a PKCS#11 URI without a module" "a PKCS#11 URI needs --sign-pkcs11-module" \
  "${inputs[@]}" --sign-cert "$in/cert.pem" --sign-key "pkcs11:token=Mevane;object=rsa"
refused "a module without a PKCS#11 URI" "--sign-pkcs11-module needs --sign-key with the PKCS#11 URI" \
  "${inputs[@]}" "${signing[@]}" --sign-pkcs11-module "$module"
refused "a module that is not there" "--sign-pkcs11-module $in/absent.so: no such file" \
  "${inputs[@]}" --sign-cert "$in/cert.pem" "${token_rsa[@]:0:2}" --sign-pkcs11-module "$in/absent.so"
refused "a wrong PIN" "PIN incorrect" \
  "${inputs[@]}" --sign-cert "$in/cert.pem" "${token_rsa[@]}" --sign-pass-file "$hsm/wrong-pin"
build_prefix="setsid -w" refused "no PIN and no terminal" "No PIN code was entered" \
  "${inputs[@]}" --sign-cert "$in/cert.pem" "${token_rsa[@]}" </dev/null

# Build flags, CMake settings, zip's own options, git's variables and a
# compiler wrapper first on PATH change nothing in the launcher or the ZIP,
# and neither does what a configure with hostile flags left in build/
# (here a cache with other flags and generator, from a configure that
# failed on a host linker flag).
wrapper=$work/wrapper
mkdir -p "$wrapper"
printf '#!/bin/sh\ntouch %q\nexec /usr/bin/x86_64-w64-mingw32-g++-win32 -O0 "$@"\n' \
  "$wrapper/used" >"$wrapper/x86_64-w64-mingw32-g++-win32"
chmod +x "$wrapper/x86_64-w64-mingw32-g++-win32"
git clone -q "$one" "$work/clean"
hostile=(CFLAGS=-O0 CXXFLAGS="-march=native -O0" CPPFLAGS=-DMEVANE_HOSTILE=1
         LDFLAGS=-Wl,-z,relro CMAKE_GENERATOR=Ninja CMAKE_BUILD_TYPE=Debug
         MAKEFLAGS=CXX_FLAGS=-O0 CC=clang CXX=clang++ ZIPOPT=-0 ZIP=-0
         PATH="$wrapper:$PATH" GIT_DIR="$work/clean/.git" GIT_WORK_TREE="$work/clean")
(cd "$one" && env "${hostile[@]}" ./build.sh "${inputs[@]}") >"$work/hostile.log" 2>&1 ||
  { cat "$work/hostile.log"; bad "a build with a hostile environment"; }
for f in exe zip; do
  check "a hostile environment gives the same Mevane.$f" cmp -s "$one/dist/Mevane.$f" "$work/unsigned.$f"
done
check "a compiler wrapper first on PATH is not used" test ! -e "$wrapper/used"
(cd "$one" && env "${hostile[@]}" cmake --preset windows --fresh) >/dev/null 2>&1
(cd "$one" && ./build.sh) >"$work/after-hostile.log" 2>&1 ||
  { cat "$work/after-hostile.log"; bad "a plain build after a configure with hostile flags"; }
check "a plain build after a configure with hostile flags gives the same Mevane.exe" \
  cmp -s "$one/dist/Mevane.exe" "$unsigned_exe"

# What is built is the commit's tracked files as the work tree has them,
# and BUILDINFO says whether they are the commit's, whatever git's index,
# file times, untracked files, replace refs, grafts, names or attributes
# say. Each row: what, how the tree is changed before the build (and, after
# "|", between a first build and the one checked), what the build must
# give: the clean build's launcher and BUILDINFO's word on changes, or
# "yes"; then variables for the build, and the name it must print when not
# $message. Either way BUILDINFO keeps the commit's own time.
# The rows run in a copy of $one whose .git is a repository of its own
# (reading $one's objects): $one's may be a linked work tree's, whose
# branches, replace refs and grafts other checkouts share.
rows_tree=$work/rows
copy_tree "$rows_tree"
rm -rf "$rows_tree/.git"
git init -q -b rows "$rows_tree"
mkdir -p "$rows_tree/.git/objects/info"
git -C "$one" rev-parse --path-format=absolute --git-common-dir |
  sed 's|$|/objects|' >"$rows_tree/.git/objects/info/alternates"
git -C "$rows_tree" update-ref HEAD "$commit"
cp "$(git -C "$one" rev-parse --path-format=absolute --git-path index)" "$work/rows.index"
cp "$work/rows.index" "$rows_tree/.git/index"
message=launcher/sequence/launch_sequence.h
cp -p "$rows_tree/$message" "$work/message.orig"
edit_message() { sed -i 's/Extrayez le ZIP/Extrayez tout le ZIP/' "$rows_tree/$message"; }
commit_time=$(git -C "$rows_tree" log -1 --format=%ct HEAD)
# A commit of TREE by a fixed author at TIME, whatever this machine's git
# settings.
commit_at() {  # time, tree, commit-tree's other options
  GIT_AUTHOR_DATE=@$1 GIT_COMMITTER_DATE=@$1 \
    git -c user.name=Test -c user.email=test@example.invalid commit-tree "$2" -m Test "${@:3}"
}
# A commit on HEAD, at HEAD's time (which the build's epoch stays), of
# HEAD's tree with the files named as the work tree has them; they go into
# the index as well.
commit_files() {  # paths
  local tree
  tree=$(GIT_INDEX_FILE=$work/commit.index && export GIT_INDEX_FILE &&
         git read-tree HEAD && git add -f -- "$@" && git write-tree) &&
    git update-ref HEAD "$(commit_at "$commit_time" "$tree" -p HEAD)" && git add -f -- "$@"
}
# A replace ref that has a commit of the index's tree, a day later, stand
# in for HEAD, so that git status finds no change to a tracked file and
# git log gives the later time.
replace_head() {
  git replace HEAD "$(commit_at $((commit_time + 86400)) "$(git write-tree)")" &&
    [ -z "$(git status --porcelain --untracked-files=no)" ] &&
    [ "$(git log -1 --format=%ct HEAD)" != "$commit_time" ]
}
# A name that ends in a tab, beside the header that
# launcher/sequence/launch_sequence.cpp would find first under the name
# without it.
shadow=launcher/sequence/sequence/paths.h
tabbed=$shadow$'\t'
commit_tabbed() { mkdir -p "${shadow%/*}" && cp launcher/sequence/paths.h "$tabbed" && commit_files "$tabbed"; }
# launch_sequence.h committed as it is, with a rule that checks it out in
# UTF-16 with CRLF line ends; then checked out again, through the rule.
commit_attributes() {
  printf '%s text eol=crlf working-tree-encoding=UTF-16\n' "$message" >.gitattributes &&
    commit_files .gitattributes && rm "$message" && git checkout -- "$message" &&
    ! cmp -s "$message" "$work/message.orig"
}
for row in \
    "an untracked launcher/windows.h that stops any build it enters|printf '#error untracked\\n' >launcher/windows.h||same" \
    "an edit hidden by git update-index --assume-unchanged|edit_message; git update-index --assume-unchanged $message||yes" \
    "an edit built, then undone with its old file time|edit_message|cp -p '$work/message.orig' $message|same" \
    "an edit, with GIT_DIR and GIT_WORK_TREE naming a clean clone|edit_message||yes|GIT_DIR=$work/clean/.git GIT_WORK_TREE=$work/clean" \
    "an edit in the tree of a replace ref of HEAD, so that git status is clean|edit_message; git add -u; replace_head||yes" \
    "a graft file that gives HEAD no parent|mkdir -p .git/info && echo $commit >.git/info/grafts||same" \
    "a committed name that ends in a tab|commit_tabbed||same" \
    "a committed name that ends in a tab, renamed to the name without it, a header found first|commit_tabbed; git mv \"\$tabbed\" $shadow||yes||\"$shadow\\t\"" \
    "a .gitattributes that has launch_sequence.h checked out in UTF-16 with CRLF|commit_attributes||same"; do
  IFS='|' read -r what before between want variables named <<<"$row"
  (cd "$rows_tree" && eval "$before") || bad "$what: the change before the build"
  if [ -n "$between" ]; then
    (cd "$rows_tree" && ./build.sh) >"$work/trick.log" 2>&1
    (cd "$rows_tree" && eval "$between")
  fi
  (cd "$rows_tree" && env $variables ./build.sh) >"$work/trick.log" 2>&1 ||
    { cat "$work/trick.log"; bad "$what: build"; }
  info=$rows_tree/dist/BUILDINFO
  if [ "$want" = same ]; then
    check "$what: the clean build's launcher, and its word on uncommitted changes" \
      bash -c "cmp -s '$rows_tree/dist/Mevane.exe' '$unsigned_exe' && grep -qx '$clean_changes' '$info'"
  else
    check "$what: BUILDINFO says there are uncommitted changes, and the build names the file" \
      bash -c 'grep -qx "Uncommitted changes: yes" "$1" && grep -qxF -- "  $2" "$3"' \
      - "$info" "${named:-$message}" "$work/trick.log"
  fi
  check "$what: BUILDINFO keeps the commit's time" \
    grep -qx "SOURCE_DATE_EPOCH: ${SOURCE_DATE_EPOCH:-$commit_time}" "$info"
  git -C "$rows_tree" update-ref HEAD "$commit"
  git -C "$rows_tree" for-each-ref --format='delete %(refname)' refs/replace/ |
    git -C "$rows_tree" update-ref --stdin
  rm -f "$rows_tree/.git/info/grafts" "$rows_tree/.gitattributes" "$rows_tree/$tabbed" "$rows_tree/$shadow"
  cp "$work/rows.index" "$rows_tree/.git/index"
  cp -p "$work/message.orig" "$rows_tree/$message"
  rm -f "$rows_tree/launcher/windows.h"
done

# Checkouts that git will not read: the build stops with git's reason
# rather than record a release that names no commit. Only root can make a
# checkout that belongs to another user.
foreign=$work/foreign
copy_tree "$foreign/owned"
copy_tree "$foreign/lost"
rm -rf "$foreign/lost/.git"
echo "gitdir: $foreign/nowhere" >"$foreign/lost/.git"
rows=("a checkout whose .git leads nowhere|lost|not a git repository")
# build.sh clears GIT_CONFIG_NOSYSTEM with the other GIT_* variables, so a
# machine whose own git settings trust every checkout (as a build tree's
# may: safe.directory=*) builds there, as it should.
if [ "$(id -u)" -ne 0 ]; then
  echo "skipped: a checkout that belongs to another user (only root can make one)"
elif git config --system --get-all safe.directory 2>/dev/null | grep -qx '\*'; then
  echo "skipped: a checkout that belongs to another user (this machine's git trusts every one)"
else
  chown -R 12345:12345 "$foreign/owned"
  rows+=("a checkout that belongs to another user|owned|dubious ownership")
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

}

# Timestamps from several authorities: each row in a copy of the tree of
# its own, all side by side and beside the rest of this part, as most of
# their time is the authorities' and the waits between tries. Each row:
# what, the authorities in the order given (the last part of a path is
# the row's own key, which tells its requests apart in what the test's
# authority was asked), the one that must stamp the launcher or "fails",
# how many tries each authority must get ("-": as many as the time
# left allows, which a busy machine's slower checks shorten), each failed
# one said as it happens; and what the first authority's failed tries are
# said to have met. A build that fails
# names every authority, says it stopped at the bound, and leaves an
# earlier release in dist/ as it was.
stamp_rows() {
  local row what urls want tries reason i=0 pids=()
  authority=http://127.0.0.1:$(cat "$tsa/port" 2>/dev/null)
  local a=$authority closed=http://127.0.0.1:$(cat "$tsa/closed-port" 2>/dev/null)/
  for row in \
      "a busy authority, retried until it answers|$a/busy/2/twice|$a/busy/2/twice|3|HTTP status 503;an answer of type text/html" \
      "a down authority, then a good one|$a/busy/down $a/stamp/after-down|$a/stamp/after-down|3 1|HTTP status 503;an answer of type text/html" \
      "a port where nothing listens, then a good authority|$closed $a/stamp/after-closed|$a/stamp/after-closed|3 1|no connection: " \
      "an authority that answers garbage, then a good one|$a/garbage/garbage $a/stamp/after-garbage|$a/stamp/after-garbage|3 1|an answer that is no time-stamp reply" \
      "an authority that stamps another signature, then a good one|$a/other/other $a/stamp/after-other|$a/stamp/after-other|3 1|the signature it stamped does not hold: " \
      "a silent authority, then a good one, within the bound|$a/silent/silent $a/stamp/after-silent|$a/stamp/after-silent|3 1|no answer within 15 seconds" \
      "two good authorities: the first stamps, the second is never asked|$a/stamp/first $a/stamp/second|$a/stamp/first|1 0|" \
      "every authority failing, and a good one listed after the bound|$a/refuse/all $closed $a/garbage/all $a/busy/all $a/other/all $a/silent/all-1 $a/silent/all-2 $a/stamp/too-late|fails|3 3 3 3 - - - 0|HTTP status 500;an answer of type text/html"; do
    IFS='|' read -r what urls want tries reason <<<"$row"
    i=$((i + 1))
    stamp_row "$work/stamp-$i" "$what" "$urls" "$want" "$tries" "$reason" >"$work/stamp-$i.log" 2>&1 &
    pids+=($!)
  done
  wait "${pids[@]}"
  for i in $(seq "$i"); do cat "$work/stamp-$i.log"; done
}
stamp_row() {  # tree, what, authorities, the one that stamps or "fails", tries of each, reason
  local tree=$1 what=$2 want=$4 url n said status=0 log=$1.build.log before i=0 failed=$failures
  local -a urls=($3) tries=($5) options=()
  for url in "${urls[@]}"; do options+=(--sign-timestamp-url "$url"); done
  copy_tree "$tree"
  mkdir -p "$tree/dist"
  cp "$work/release-timestamped/"* "$tree/dist/"
  before=$(cd "$tree" && ls -l --time-style=full-iso dist && sha256sum dist/*)
  (cd "$tree" && timeout 600 ./build.sh "${inputs[@]}" "${signing[@]}" "${options[@]}") >"$log" 2>&1 ||
    status=$?
  if [ "$want" = fails ]; then
    if [ "$status" -ne 1 ] || ! grep -q "no authority timestamped the signature" "$log"; then
      bad "$what: exit $status"
    else
      ok "$what: the build fails: $(grep -F 'no authority timestamped' "$log")"
      check "$what: dist/ is as it was" \
        test "$(cd "$tree" && ls -l --time-style=full-iso dist && sha256sum dist/*)" = "$before"
      for url in "${urls[@]}"; do
        check "$what: the failure names $url" grep -qF -e "  $url (try " -e "  $url: not asked, " "$log"
      done
      check "$what: the step stops at its bound" grep -q "seconds for timestamps are up" "$log"
    fi
  elif [ "$status" -ne 0 ] || ! grep -qF "Timestamped Mevane.exe by $want (try " "$log"; then
    bad "$what: exit $status, and not stamped by $want"
  else
    ok "$what: $(grep -F 'Timestamped Mevane.exe by' "$log")"
    check "$what: the stamped exe verifies, with its timestamp" \
      bash -c "osslsigncode verify -CAfile '$in/cert.pem' -TSA-CAfile '$tsa/tsa.pem' -in '$tree/dist/Mevane.exe' |
               grep -q 'Timestamp Server Signature verification: ok'"
    check "$what: the ZIP holds the stamped exe" \
      cmp -s <(unzip -p "$tree/dist/Mevane.zip" Mevane.exe) "$tree/dist/Mevane.exe"
  fi
  for url in "${urls[@]}"; do
    n=${tries[i]} i=$((i + 1))
    [ "$n" != - ] || continue
    said=$n
    [ "$url" != "$want" ] || said=$((n - 1))
    check "$what: $said failed tries of $url said" \
      test "$(grep -cF "build.sh: no timestamp from $url (try " "$log")" = "$said"
    [[ $url != "$authority"/* ]] ||
      check "$what: $url asked $n times" test "$(grep -cxF -- "${url#"$authority"}" "$tsa/asked")" = "$n"
  done
  # $6: the reasons, one of which must be said (";" between them: an error
  # answer's HTTP status, or its content type where OpenSSL's HTTP client
  # names that instead).
  local reasons reason patterns=()
  IFS=';' read -r -a reasons <<<"$6"
  for reason in "${reasons[@]}"; do
    patterns+=(-e "build.sh: no timestamp from ${urls[0]} (try 1 of 3): $reason")
  done
  [ -z "$6" ] || check "$what: the failed tries of ${urls[0]} said to be for: $6" \
    grep -qF "${patterns[@]}" "$log"
  [ "$failures" -eq "$failed" ] || cat "$log"
}

# --- part_releases: signing that fails, and releases, in $three ---
part_releases() {
stamp_rows >"$work/stamp-rows.log" 2>&1 &
stamp_rows_pid=$!
refused_in=$three exe=$three/dist/Mevane.exe
# An encrypted key without a pass-phrase file, at a terminal (a
# pseudo-terminal from script), with a timestamp: osslsigncode asks for
# the pass phrase there and gets what is typed.
openssl pkey -in "$in/key.pem" -aes256 -passout pass:'mot de passe' -out "$in/key-encrypted.pem"
typed_build=(./build.sh "${inputs[@]}" --sign-cert "$in/cert.pem" --sign-key "$in/key-encrypted.pem"
             --sign-timestamp-url "$stamp_url")
printf 'mot de passe\n' |
  (cd "$three" && timeout 300 script -qec "$(printf '%q ' "${typed_build[@]}")" /dev/null) \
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
# The ZIP build.sh's packer makes of LAUNCHER and the test's player and
# SWF file, dated as the release.
release_epoch=$(sed -n 's/^SOURCE_DATE_EPOCH: //p' "$work/release-timestamped/BUILDINFO")
pack() {  # launcher, ZIP
  "$source_tree/scripts/pack-zip.sh" "$2" "$release_epoch" "$1" "$in/stand-in player.exe" "$in/jeu.swf"
}
release_of() {  # folder: a copy of the signed and timestamped release
  mkdir -p "$releases/$1"
  cp "$work/release-timestamped/"* "$releases/$1/"
}
git_test=(git -C "$three" -c user.name=Test -c user.email=test@invalid)

# As published: signed and timestamped, the exe and the ZIP.
release_of signed
# The ZIP alone.
mkdir -p "$releases/zip-alone"
cp "$work/release-timestamped/"{Mevane.zip,BUILDINFO,SHA256SUMS} "$releases/zip-alone/"
# A launcher with one byte changed, signed again, its checksum made anew;
# BUILDINFO records another compiler version, with its checksum made anew.
mkdir -p "$releases/changed"
cp "$unsigned_exe" "$work/changed.exe"
byte=$(od -An -t u1 -j 8000 -N 1 "$work/changed.exe" | tr -d ' ')
printf "\\x$(printf %02x $((byte ^ 1)))" |
  dd of="$work/changed.exe" bs=1 seek=8000 conv=notrunc status=none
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
pack "$work/changed.exe" "$releases/zip-differs/Mevane.zip"
sums_anew "$releases/zip-differs" Mevane.exe Mevane.zip BUILDINFO
# A ZIP whose launcher unpacks to 32 MiB (of zeros, so the ZIP is small).
mkdir -p "$releases/huge-launcher"
head -c $((32 << 20)) /dev/zero >"$work/huge.exe"
pack "$work/huge.exe" "$releases/huge-launcher/Mevane.zip"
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
# Both dated as the commit, as their BUILDINFO is.
dated=(env GIT_COMMITTER_DATE="@$release_epoch +0000" GIT_AUTHOR_DATE="@$release_epoch +0000")
unpublished=$("${dated[@]}" "${git_test[@]}" commit-tree "$commit^{tree}" -p "$commit" -m "on no branch")
tagged=$("${dated[@]}" "${git_test[@]}" commit-tree "$commit^{tree}" -p "$commit" -m "tagged, on no branch")
"${git_test[@]}" tag -f release-on-no-branch "$tagged"
git -C "$three" push -q -f origin release-on-no-branch
for name in unpublished tagged; do
  release_of "$name"
  sed -i "s/^Commit: .*/Commit: ${!name}/" "$releases/$name/BUILDINFO"
  sums_anew "$releases/$name" Mevane.exe Mevane.zip BUILDINFO
done
# A ZIP of the right three files that build.sh did not pack (Python's
# zipfile did): it unpacks to the same files, but is other bytes.
release_of other-packer
python3 - "$work/release-timestamped/Mevane.zip" "$releases/other-packer/Mevane.zip" <<'EOF'
import sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as good, zipfile.ZipFile(sys.argv[2], 'w', zipfile.ZIP_DEFLATED) as out:
    for info in good.infolist():
        out.writestr(info.filename, good.read(info))
EOF
sums_anew "$releases/other-packer" Mevane.exe Mevane.zip BUILDINFO
# build.sh's ZIP with a local entry slipped in that its central directory
# does not list: an extractor that reads the ZIP as a stream unpacks it.
release_of hidden-entry
python3 - "$work/release-timestamped/Mevane.zip" "$releases/hidden-entry/Mevane.zip" <<'EOF'
import io, struct, sys, zipfile
data = open(sys.argv[1], 'rb').read()
extra = io.BytesIO()
with zipfile.ZipFile(extra, 'w') as z:
    z.writestr('lecteur/version.dll', b'MZ not really a DLL')
extra = extra.getvalue()[:zipfile.ZipFile(extra).start_dir]
at = zipfile.ZipFile(sys.argv[1]).infolist()[1].header_offset
data = bytearray(data[:at] + extra + data[at:])
eocd = data.rfind(b'PK\x05\x06')
count, size, start = struct.unpack_from('<HII', data, eocd + 10)
pos = start + len(extra)
for _ in range(count):
    offset = struct.unpack_from('<I', data, pos + 42)[0]
    if offset >= at:
        struct.pack_into('<I', data, pos + 42, offset + len(extra))
    n, e, c = struct.unpack_from('<HHH', data, pos + 28)
    pos += 46 + n + e + c
struct.pack_into('<I', data, eocd + 16, start + len(extra))
open(sys.argv[2], 'wb').write(data)
EOF
sums_anew "$releases/hidden-entry" Mevane.exe Mevane.zip BUILDINFO
# A ZIP whose entries are encrypted, which an extractor asks a password for.
release_of encrypted
mkdir -p "$work/encrypted/lecteur"
cp "$work/release-timestamped/Mevane.exe" "$work/encrypted/"
cp "$in/stand-in player.exe" "$work/encrypted/lecteur/ruffle.exe"
cp "$in/jeu.swf" "$work/encrypted/lecteur/Mevane2015.swf"
(cd "$work/encrypted" && rm -f "$releases/encrypted/Mevane.zip" &&
  TZ=UTC zip -X -D -q -9 -P secret "$releases/encrypted/Mevane.zip" \
    Mevane.exe lecteur/ruffle.exe lecteur/Mevane2015.swf)
sums_anew "$releases/encrypted" Mevane.exe Mevane.zip BUILDINFO
# Launchers whose certificate table is not build.sh's one signature: the
# unsigned build given a table of random DER; the signed launcher with a
# program carried in its table after the signature; and a launcher signed
# with another key than the test's.
cert_table() {  # garbage|padded, in, out[, file carried]
  python3 - "$@" <<'EOF'
import os, struct, sys
mode, exe, out = sys.argv[1:4]
data = bytearray(open(exe, 'rb').read())
directory = struct.unpack_from('<I', data, 60)[0] + 24 + 144
offset, size = struct.unpack_from('<II', data, directory)
if mode == 'garbage':
    blob = b'\x30\x82\x01\x00' + os.urandom(256)
    data += bytes(-len(data) % 8)
    struct.pack_into('<II', data, directory, len(data), 8 + len(blob))
    data += struct.pack('<IHH', 8 + len(blob), 0x200, 2) + blob
else:
    carried = open(sys.argv[4], 'rb').read()
    data += carried
    struct.pack_into('<II', data, directory, offset, size + len(carried))
open(out, 'wb').write(data)
EOF
}
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Someone else" \
  -keyout "$in/other-key.pem" -out "$in/other-cert.pem" >/dev/null 2>&1
signer_sha=$(openssl x509 -in "$in/cert.pem" -outform DER | sha256sum | cut -c1-64)
other_sha=$(openssl x509 -in "$in/other-cert.pem" -outform DER | sha256sum | cut -c1-64)
for name in garbage-signature padded-table foreign-signer; do
  mkdir -p "$releases/$name"
  cp "$work/release-timestamped/BUILDINFO" "$releases/$name/"
done
cert_table garbage "$unsigned_exe" "$releases/garbage-signature/Mevane.exe"
cert_table padded "$work/release-timestamped/Mevane.exe" "$releases/padded-table/Mevane.exe" \
  "$in/stand-in player.exe"
osslsigncode sign -certs "$in/other-cert.pem" -key "$in/other-key.pem" -h sha256 -n Mevane \
  -in "$unsigned_exe" -out "$releases/foreign-signer/Mevane.exe" >/dev/null 2>&1 ||
  bad "signing with another key"
for name in garbage-signature padded-table foreign-signer; do
  sums_anew "$releases/$name" Mevane.exe BUILDINFO
done
# BUILDINFO not in build.sh's form: a second Commit line after the
# packages; an annotated tag object named as the commit.
release_of second-commit
echo "Commit: $(git -C "$three" rev-parse HEAD~1)" >>"$releases/second-commit/BUILDINFO"
sums_anew "$releases/second-commit" Mevane.exe Mevane.zip BUILDINFO
annotated=$("${git_test[@]}" commit-tree "$commit^{tree}" -p "$commit" -m "annotated tag's")
"${git_test[@]}" tag -f -a -m "an annotated tag" release-annotated "$annotated"
release_of tag-object
sed -i "s/^Commit: .*/Commit: $(git -C "$three" rev-parse release-annotated)/" "$releases/tag-object/BUILDINFO"
sums_anew "$releases/tag-object" Mevane.exe Mevane.zip BUILDINFO
# A pull request's commit, which origin holds under refs/pull/ (neither a
# branch nor a tag), fetched as one fetches pull requests, to a
# remote-tracking ref under origin's name.
pull_request=$("${git_test[@]}" commit-tree "$commit^{tree}" -p "$commit" -m "a pull request")
git -C "$three" push -q origin "$pull_request:refs/pull/1/head"
git -C "$three" fetch -q origin refs/pull/1/head:refs/remotes/origin/pr/1
release_of pull-request
sed -i "s/^Commit: .*/Commit: $pull_request/" "$releases/pull-request/BUILDINFO"
sums_anew "$releases/pull-request" Mevane.exe Mevane.zip BUILDINFO
# A fork's commit of the same sources, dated as the commit (so that, built,
# it would match), fetched as one looks at a fork: its tag comes along, and
# its HEAD is set.
git clone -q --bare "$work/published.git" "$work/fork.git"
fork_commit=$("${dated[@]}" "${git_test[@]}" commit-tree "$commit^{tree}" -p "$commit" -m "the fork's")
git -C "$three" push -q "$work/fork.git" "$fork_commit:refs/heads/main" "$fork_commit:refs/tags/v9.9-fork" -f
git -C "$three" remote add fork "$work/fork.git"
git -C "$three" fetch -q fork
git -C "$three" remote set-head fork -a >/dev/null
check "the fork's tag came along with the fetch" git -C "$three" rev-parse -q --verify refs/tags/v9.9-fork
release_of fork
sed -i "s/^Commit: .*/Commit: $fork_commit/" "$releases/fork/BUILDINFO"
sums_anew "$releases/fork" Mevane.exe Mevane.zip BUILDINFO
# BUILDINFO dated one second before the commit, which the ZIP's two-second
# times would not show.
release_of early
sed -i "s/^SOURCE_DATE_EPOCH: .*/SOURCE_DATE_EPOCH: $((release_epoch - 1))/" "$releases/early/BUILDINFO"
sums_anew "$releases/early" Mevane.exe Mevane.zip BUILDINFO
# A folder whose name holds a terminal's escape sequences (a title, a clear
# screen), and no BUILDINFO.
escape_name=$'escape-\e]0;pwned\a\e[2J'
mkdir -p "$releases/$escape_name"
cp "$work/release-timestamped/Mevane.exe" "$releases/$escape_name/"
sums_anew "$releases/$escape_name" Mevane.exe
# Built with a tracked file changed, in a way that changes the launcher.
sed -i 's/-Os -ffunction-sections/-O2 -ffunction-sections/' "$three/CMakeLists.txt"
check "the launcher's flags can be changed for a build with uncommitted changes" \
  bash -c "! git -C '$three' diff --quiet"
(cd "$three" && ./build.sh) >"$work/uncommitted.log" 2>&1 ||
  { cat "$work/uncommitted.log"; bad "a build with uncommitted changes"; }
git -C "$three" checkout -q -- CMakeLists.txt
check "BUILDINFO says a build with changed tracked files has uncommitted changes" \
  grep -qx "Uncommitted changes: yes" "$three/dist/BUILDINFO"
mkdir -p "$releases/uncommitted"
cp "$three/dist/"{Mevane.exe,BUILDINFO} "$releases/uncommitted/"
sums_anew "$releases/uncommitted" Mevane.exe BUILDINFO

# The EC key on the token, and the RSA key, its PIN typed at a terminal
# (a pseudo-terminal from script), with a timestamp: releases.
(cd "$three" && ./build.sh "${inputs[@]}" --sign-cert "$in/ec-cert.pem" "${token_ec[@]}" \
  --sign-pass-file "$hsm/pin") >"$work/token-ec.log" 2>&1 || { cat "$work/token-ec.log"; bad "token EC build"; }
check "token EC: the signed exe verifies" \
  bash -c "osslsigncode verify -CAfile '$in/ec-cert.pem' -in '$exe' >/dev/null 2>&1"
check "token EC: the ZIP holds dist/Mevane.exe" cmp -s <(unzip -p "$three/dist/Mevane.zip" Mevane.exe) "$exe"
mkdir -p "$releases/token-ec"
cp "$three/dist/"{Mevane.exe,Mevane.zip,BUILDINFO,SHA256SUMS} "$releases/token-ec/"
token_build=(./build.sh "${inputs[@]}" --sign-cert "$in/cert.pem" "${token_rsa[@]}"
             --sign-timestamp-url "$stamp_url")
printf '4321\n' |
  (cd "$three" && timeout 300 script -qec "$(printf '%q ' "${token_build[@]}")" /dev/null) \
  >"$work/token-typed.log" 2>&1
osslsigncode verify -CAfile "$in/cert.pem" -TSA-CAfile "$tsa/tsa.pem" -in "$exe" >"$work/verify-token.log" 2>&1
check "token RSA, the PIN typed at a terminal, timestamped: the signed exe verifies" test $? -eq 0
check "token RSA, timestamped: the signature carries a verified timestamp" \
  grep -q 'Timestamp Server Signature verification: ok' "$work/verify-token.log"
mkdir -p "$releases/token"
cp "$three/dist/"{Mevane.exe,Mevane.zip,BUILDINFO,SHA256SUMS} "$releases/token/"

# A signature made elsewhere: sbsign stands for signtool. Its signed file
# is not in osslsigncode's layout; --sign-attach of that file, of its PEM
# signature and of its DER one puts the signature on the build as
# osslsigncode attach-signature does; the DER one is then timestamped.
# Another build's signature, and a key besides --sign-attach, are refused.
sbsign --key "$in/key.pem" --cert "$in/cert.pem" --output "$work/sbsigned.exe" "$unsigned_exe" \
  >/dev/null 2>&1 || bad "signing with sbsign"
rm -f "$work/sbsigned.pem" "$work/attached.exe"
osslsigncode extract-signature -pem -in "$work/sbsigned.exe" -out "$work/sbsigned.pem" >/dev/null 2>&1
openssl pkcs7 -in "$work/sbsigned.pem" -outform DER -out "$work/sbsigned.der"
osslsigncode attach-signature -sigin "$work/sbsigned.pem" -in "$unsigned_exe" -out "$work/attached.exe" \
  >/dev/null 2>&1
# cmp's status 1: both are there, and they differ.
check "sbsign's file is not osslsigncode's layout" \
  bash -c "cmp -s '$work/sbsigned.exe' '$work/attached.exe'; [ \$? -eq 1 ]"
for row in "sbsign's file|sbsigned.exe|" "its PEM signature|sbsigned.pem|" \
           "its DER signature, timestamped|sbsigned.der|--sign-timestamp-url $stamp_url"; do
  IFS='|' read -r what file extra <<<"$row"
  (cd "$three" && ./build.sh "${inputs[@]}" --sign-attach "$work/$file" $extra) >"$work/attach.log" 2>&1 ||
    { cat "$work/attach.log"; bad "--sign-attach of $what"; }
  if [ -z "$extra" ]; then
    check "--sign-attach of $what: the bytes of osslsigncode attach-signature" cmp -s "$exe" "$work/attached.exe"
  else
    check "--sign-attach of $what: a verified timestamp" bash -c \
      "osslsigncode verify -CAfile '$in/cert.pem' -TSA-CAfile '$tsa/tsa.pem' -in '$exe' | grep -q 'Timestamp Server Signature verification: ok'"
  fi
  check "--sign-attach of $what: the exe verifies" bash -c \
    "osslsigncode verify -CAfile '$in/cert.pem' -TSA-CAfile '$tsa/tsa.pem' -in '$exe' >/dev/null 2>&1"
  check "--sign-attach of $what: the ZIP holds dist/Mevane.exe, SHA256SUMS matches" \
    bash -c "cmp -s <(unzip -p '$three/dist/Mevane.zip' Mevane.exe) '$exe' && cd '$three/dist' && sha256sum -c --quiet SHA256SUMS"
  [ -n "$extra" ] || [ -e "$releases/attached" ] || {
    mkdir -p "$releases/attached"
    cp "$three/dist/"{Mevane.exe,Mevane.zip,BUILDINFO,SHA256SUMS} "$releases/attached/"
  }
done
sbsign --key "$in/key.pem" --cert "$in/cert.pem" --output "$work/changed-sbsigned.exe" "$work/changed.exe" \
  >/dev/null 2>&1 || bad "signing another build with sbsign"
refused "--sign-attach of another build's signature" "this signature does not hold for this build" \
  "${inputs[@]}" --sign-attach "$work/changed-sbsigned.exe"
refused "--sign-attach with a key" "it goes with neither --sign-cert nor --sign-key" \
  "${inputs[@]}" --sign-attach "$work/sbsigned.exe" --sign-key "$in/key.pem"
for file in "$unsigned_exe" "$in/jeu.swf" "$in/cert.pem"; do
  refused "--sign-attach of ${file##*/}, which holds no signature" "no signature can be taken from this file" \
    "${inputs[@]}" --sign-attach "$file"
done


# verify_rows CLONE LIMIT ROW [-- ROW]...: verify-release.sh of the clone
# CLONE on the releases the rows name, in one run (with $verify_options),
# ends within LIMIT seconds; each ROW is RELEASE STATUS LINE...: what the
# run says of that release holds each LINE (or, for "!LINE", does not hold
# LINE), with STATUS as its exit status for it; and it leaves the release
# as it was. Releases of one commit checked together share its rebuild.
# verify_row RELEASE CLONE LIMIT STATUS LINE... is one row alone.
verify_rows() {
  local clone=$1 limit=$2 arg row name want got line said_all status=0 log section highest=0
  local -a spec=() rows=() names=() folders=()
  local -A before=()
  for arg in "${@:3}" --; do
    if [ "$arg" = -- ]; then rows+=("$(printf '%q ' "${spec[@]}")"); spec=(); else spec+=("$arg"); fi
  done
  for row in "${rows[@]}"; do
    eval "spec=($row)"
    names+=("${spec[0]}") folders+=("$releases/${spec[0]}")
    before[${spec[0]}]=$(cd "$releases/${spec[0]}" && ls -la --time-style=full-iso && sha256sum ./*)
    [ "${spec[1]}" -le "$highest" ] || highest=${spec[1]}
  done
  log=$work/verify-${names[0]}.log
  timeout "$limit" "$clone/scripts/verify-release.sh" "${folders[@]}" ${verify_options:-} \
    >"$log" 2>&1 || status=$?
  for row in "${rows[@]}"; do
    eval "spec=($row)"
    name=${spec[0]} want=${spec[1]} said_all=1
    if [ "${#rows[@]}" -eq 1 ]; then
      section=$(cat "$log") got=$status
    else
      section=$(awk -v h="== $releases/$name" '$0 == h { on = 1; next }
        /^== / || /^verify-release.sh: [0-9]+ of [0-9]+ releases match/ { on = 0 } on' "$log")
      got=$(awk -v f="$releases/$name" 'NF == 2 && $1 ~ /^[0-9]+$/ && $2 == f { print $1 }' "$log")
    fi
    for line in "${spec[@]:2}"; do
      if [[ $line == !* ]]; then
        [[ $section != *"${line#!}"* ]] || said_all=0
      else
        [[ $section == *"$line"* ]] || said_all=0
      fi
    done
    if [ "$got" = "$want" ] && [ "$said_all" = 1 ]; then
      ok "verify-release.sh on the $name release: exit $got, $(tail -n 1 <<<"$section")"
    else
      printf '%s\n' "$section"
      bad "verify-release.sh on the $name release: exit $got, wanted $want and: ${spec[*]:2}"
    fi
    check "verify-release.sh leaves the $name release as it was" \
      test "$(cd "$releases/$name" && ls -la --time-style=full-iso && sha256sum ./*)" = "${before[$name]}"
  done
  [ "${#rows[@]}" -eq 1 ] || check "verify-release.sh on ${names[*]}: exit $status, the highest of theirs" \
    test "$status" = "$highest"
}
verify_row() { verify_rows "$2" "$3" "$1" "${@:4}"; }

# The repository that the shallow clones below and the clones users have
# come from: a newer main whose launcher is built otherwise, and the
# release's commit tagged.
git clone -q "$three" "$work/origin"
git -C "$work/origin" tag release-old "$commit"
sed -i 's/-Os -ffunction-sections/-O2 -ffunction-sections/' "$work/origin/CMakeLists.txt"
git -C "$work/origin" -c user.name=Test -c user.email=test@invalid \
  commit -q -am "A newer main whose launcher is built otherwise"
git -C "$work/origin" config uploadpack.allowFilter true
git clone -q --depth 1 "file://$work/origin" "$work/shallow"
# The clones users have, each checked in a run of its own beside the rows
# below: one made shallow and partial (--depth 1 --filter=blob:none)
# before the release, fetched shallow since, so that the release's commit
# is under refs/remotes/origin/ alone and one of its files is not here,
# and on a pull request's branch named as that commit (the newer main,
# which builds otherwise); and one that borrows its objects from a cache
# that the user nobody, who builds when root checks, cannot read. Both with
# core.autocrlf=true in the caller's ~/.gitconfig and, as root, TMPDIR on
# a noexec mount. The release's commit: the release's tree on the newer
# main, dated as the release.
main_again=$("${dated[@]}" git -C "$work/origin" -c user.name=Test -c user.email=test@invalid \
  commit-tree "$commit^{tree}" -p HEAD -m "The release's sources on main again")
git clone -q --depth 1 --filter=blob:none "file://$work/origin" "$work/partial"
git clone -q --bare "$work/origin" "$work/cache"
chmod 700 "$work/cache"
git clone -q --reference "$work/cache" "file://$work/origin" "$work/borrowed"
git -C "$work/origin" update-ref refs/heads/main "$main_again"
git -C "$work/partial" fetch -q --depth 1 origin
git -C "$work/partial" checkout -q -b "$main_again"
git -C "$work/borrowed" fetch -q origin
mkdir -p "$work/caller-home"
printf '[core]\n\tautocrlf = true\n' >"$work/caller-home/.gitconfig"
noexec=
if [ "$(id -u)" -ne 0 ]; then
  echo "skipped: TMPDIR on a noexec mount for the clones users have (only root can mount one)"
elif mkdir -p "$work/noexec" && mount -t tmpfs -o noexec,mode=1777 tmpfs "$work/noexec"; then
  noexec=$work/noexec
else
  echo "skipped: TMPDIR on a noexec mount for the clones users have (this system mounts none here)"
fi
clone_pids=()
for clone in partial borrowed; do
  release_of "main-again-$clone"
  sed -i "s/^Commit: .*/Commit: $main_again/" "$releases/main-again-$clone/BUILDINFO"
  sums_anew "$releases/main-again-$clone" Mevane.exe Mevane.zip BUILDINFO
  (export HOME=$work/caller-home && { [ -z "$noexec" ] || export TMPDIR=$noexec; } &&
   verify_row "main-again-$clone" "$work/$clone" 900 0 \
     "Commit $main_again is published by origin (file://$work/origin): on branch main" \
     "Mevane.exe: matches the build of commit $main_again" "matches commit $main_again") &
  clone_pids+=($!)
done

here_version=$(dpkg-query -W -f='${Version}' g++-mingw-w64-x86-64-win32)
player_sha=$(sha256sum <"$in/stand-in player.exe" | cut -c1-64)
swf_sha=$(sha256sum <"$in/jeu.swf" | cut -c1-64)
echo "Notes of the publisher's" >"$releases/signed/LISEZMOI.txt"
# The test's signer and authority are their own roots.
roots=$work/roots.pem
cat "$in/cert.pem" "$tsa/tsa.pem" >"$roots"
# Nothing that verify-release.sh does writes into the checkout it runs
# from (bytecode included), whatever the caller's environment: checked
# after the last of its runs in it.
unset PYTHONDONTWRITEBYTECODE
touch "$work/before-verify"
# The releases of $commit, checked together so that it is built once: with
# --signer those whose launchers are all signed, then the others.
verify_options="--signer $signer_sha --ca $roots" verify_rows "$three" 900 \
  signed 0 "Commit $commit is published by origin ($work/published.git): on branch" \
  "Mevane.exe: the signature is intact" \
  "Mevane.exe: signed by CN=Mevane test signer, issued by CN=Mevane test signer, certificate SHA-256 $signer_sha: osslsigncode verifies the signature, through a chain to $roots" \
  "Mevane.exe: timestamped at " "by CN=Mevane test TSA" "OpenSSL verifies the timestamp" \
  "Mevane.exe: matches the build of commit $commit, with its signature attached" \
  "Mevane.exe in Mevane.zip: matches" "!nobody vouched" \
  "lecteur/ruffle.exe in Mevane.zip: SHA-256 $player_sha" \
  "lecteur/Mevane2015.swf in Mevane.zip: SHA-256 $swf_sha" "not checked against the commit" \
  "Mevane.zip: byte for byte the ZIP that build.sh packs" \
  "Not examined, as no release file is called so: LISEZMOI.txt" "matches commit $commit" -- \
  token 0 "Mevane.exe: signed by CN=Mevane test signer" "osslsigncode verifies the signature" \
  "OpenSSL verifies the timestamp" "Mevane.exe in Mevane.zip: matches" "matches commit $commit" -- \
  attached 0 "Mevane.exe: signed by CN=Mevane test signer" "osslsigncode verifies the signature" \
  "Mevane.exe: matches the build of commit $commit, with its signature attached" \
  "Mevane.exe in Mevane.zip: matches" "matches commit $commit" -- \
  zip-alone 0 "Mevane.exe in Mevane.zip: matches" "matches commit $commit" \
  "Commit $commit was built again above" "!Building commit" -- \
  other-packer 1 "Mevane.exe in Mevane.zip: matches" \
  "Mevane.zip: not the ZIP that build.sh packs from these three files" -- \
  changed 1 "Mevane.exe: differs from the build of commit $commit" \
  "Package: g++-mingw-w64-x86-64-win32 0.0-recorded in BUILDINFO, $here_version here"
# Without --signer: a signature is intact, and what it claims is said to be
# a claim.
verify_rows "$three" 900 \
  zip-differs 1 "Mevane.exe: matches the build of commit $commit" \
  "Mevane.exe: its certificate claims to be CN=Mevane test signer" "nobody vouched for that" \
  "!osslsigncode verifies" "!OpenSSL verifies" \
  "Mevane.exe in Mevane.zip: differs from the build of commit $commit" -- \
  uncommitted 1 "BUILDINFO says the release was built with uncommitted changes" "!Building commit" -- \
  token-ec 0 "Mevane.exe: its certificate claims to be CN=Mevane test EC signer" \
  "Mevane.exe: matches the build of commit $commit, with its signature attached" "matches commit $commit" -- \
  early 1 "BUILDINFO says SOURCE_DATE_EPOCH $((release_epoch - 1)), but build.sh dates" \
  "!Building commit" -- \
  fork 1 "commit $fork_commit is not published: no branch or tag of origin" "!Building commit" \
  "!v9.9-fork"
verify_row hidden-entry "$three" 120 1 'a local entry "lecteur/version.dll" that the central directory does not list' \
  "!Building commit"
verify_row garbage-signature "$three" 120 1 "Mevane.exe: its signature" \
  "!Building commit"
verify_row padded-table "$three" 120 1 "Mevane.exe: its certificate table holds" \
  "besides its one signature" "!Building commit"
verify_options="--signer $signer_sha --ca $roots" verify_row foreign-signer "$three" 120 1 \
  "is signed by certificate $other_sha (which claims to be CN=Someone else), not by $signer_sha" \
  "!Building commit"
verify_row second-commit "$three" 120 1 "BUILDINFO line 14 is not what build.sh writes there" \
  "!Building commit"
verify_row tag-object "$three" 120 1 "which is a tag object, not a commit" "!Building commit"
verify_row pull-request "$three" 120 1 "commit $pull_request is not published" \
  "no branch or tag of origin" "!Building commit"

# An encrypted entry, checked at a terminal (a pseudo-terminal from
# script): refused for what it is, without a prompt that would wait there.
status=0
timeout 120 script -qec "$(printf '%q ' "$three/scripts/verify-release.sh" "$releases/encrypted")" \
  /dev/null </dev/null >"$work/verify-encrypted.log" 2>&1 || status=$?
if [ "$status" = 1 ] && grep -q "Mevane.exe is encrypted" "$work/verify-encrypted.log" &&
   ! grep -q "Building commit" "$work/verify-encrypted.log"; then
  ok "verify-release.sh at a terminal on an encrypted ZIP: refused, without a prompt"
else
  cat "$work/verify-encrypted.log"
  bad "verify-release.sh at a terminal on an encrypted ZIP: exit $status"
fi

# SHA256SUMS swapped, over and over, for a symbolic link to a file outside
# the release while the check runs: each check reads the release's own file
# or refuses the link, and never shows what lies outside. BUILDINFO names
# no commit, so each check ends before any rebuild.
release_of swapped
sed -i 's/^Commit: .*/Commit: main/' "$releases/swapped/BUILDINFO"
sums_anew "$releases/swapped" Mevane.exe Mevane.zip BUILDINFO
cp "$releases/swapped/SHA256SUMS" "$work/swapped.sums"
secret=$work/secret.txt
echo "outside the release: not to be shown" >"$secret"
(cd "$releases/swapped" && for _ in $(seq 3000); do
   ln -sfn "$secret" .link && mv -T .link SHA256SUMS
   cp "$work/swapped.sums" .copy && mv -T .copy SHA256SUMS
 done) &
swapper=$!
leaked=0 checks=0
while kill -0 "$swapper" 2>/dev/null && [ "$checks" -lt 40 ]; do
  timeout 60 "$three/scripts/verify-release.sh" "$releases/swapped" >"$work/verify-swapped.log" 2>&1
  grep -q "not to be shown" "$work/verify-swapped.log" && leaked=$((leaked + 1))
  checks=$((checks + 1))
done
kill "$swapper" 2>/dev/null; wait "$swapper" 2>/dev/null
check "SHA256SUMS swapped for a link during $checks checks: nothing outside the release shown" \
  test "$leaked" -eq 0
verify_row edited "$three" 120 1 "SHA256SUMS does not match" "BUILDINFO: FAILED"
verify_row doctored "$three" 120 1 "Mevane.zip must hold exactly" '"lecteur/version.dll"' \
  '"mevane.EXE"' '"lecteur/"' "!Building commit"
verify_row outside "$three" 60 1 "SHA256SUMS has lines that are not the checksum" "line 4: " \
  "/etc/passwd" "/dev/zero" "$work/pipe" "!Building commit"
verify_row huge-launcher "$three" 120 1 \
  "Mevane.exe in Mevane.zip unpacks to 33554432 bytes, far more than any launcher" "!Building commit"
verify_row uncovered "$three" 120 1 "SHA256SUMS does not cover BUILDINFO"
verify_row unpublished "$three" 120 1 "commit $unpublished is not published" \
  "Nothing of it was run" "!Building commit"
verify_row branch-name "$three" 120 1 "BUILDINFO names no commit (Commit: main)"
# A folder name that would drive the terminal, beside another release: in
# the heading, the refusal and the closing list it is printed harmlessly.
status=0
timeout 120 "$three/scripts/verify-release.sh" "$releases/$escape_name" "$releases/branch-name" \
  >"$work/verify-escape.log" 2>&1 || status=$?
if [ "$status" = 1 ] && ! grep -q $'[\e\a]' "$work/verify-escape.log" &&
   [ "$(grep -c 'escape-?]0;pwned??\[2J' "$work/verify-escape.log")" = 3 ]; then
  ok "verify-release.sh on a folder named with escape sequences: printed harmlessly, three times"
else
  cat -v "$work/verify-escape.log"
  bad "verify-release.sh on a folder named with escape sequences: exit $status"
fi
# As root, with a TMPDIR that only root may enter: the rebuild, which runs
# as nobody, goes elsewhere.
private=$work/private
mkdir -p -m 700 "$private/tmp"
if [ "$(id -u)" -eq 0 ]; then
  TMPDIR=$private/tmp verify_row tagged "$three" 600 0 "The user nobody cannot reach" \
    "Commit $tagged is published by origin ($work/published.git): on tag release-on-no-branch" \
    "matches commit $tagged"
else
  verify_row tagged "$three" 600 0 \
    "Commit $tagged is published by origin ($work/published.git): on tag release-on-no-branch" \
    "matches commit $tagged"
fi

check "verify-release.sh writes nothing into the checkout it runs from (.git aside)" \
  test -z "$(find "$three" -path "$three/.git" -prune -o -newer "$work/before-verify" -print)"


# An older, tagged release checked from a shallow clone of a newer main, as
# CI checkouts are, whose launcher is built otherwise: refused with what to
# fetch, then, once its tag is fetched, found to be that tag's build.
release_of shallow-without-tag
verify_row shallow-without-tag "$work/shallow" 120 1 "a shallow clone" \
  "fetch --depth 1 origin tag" "!Building commit"
git -C "$work/shallow" fetch -q --depth 1 origin tag release-old
release_of shallow-with-tag
verify_row shallow-with-tag "$work/shallow" 600 0 "Commit $commit is published by origin" \
  "on tag release-old" \
  "Mevane.exe: matches the build of commit $commit" "matches commit $commit"

# A release made by an older build.sh, eba89ed's, which packed the ZIP and
# wrote BUILDINFO with code of its own, still matches.
old=eba89ed
if git -C "$three" cat-file -e "$old^{commit}" 2>/dev/null; then
  git clone -q "$three" "$work/old"
  git -C "$work/old" -c advice.detachedHead=false checkout -q "$old"
  (cd "$work/old" && ./build.sh "${inputs[@]}") >"$work/old.log" 2>&1 ||
    { cat "$work/old.log"; bad "a release built by $old's build.sh"; }
  mkdir -p "$releases/old-build"
  cp "$work/old/dist/"{Mevane.exe,Mevane.zip,BUILDINFO,SHA256SUMS} "$releases/old-build/"
  verify_row old-build "$three" 600 0 "Mevane.zip: byte for byte the ZIP that build.sh packs" \
    "matches commit $(git -C "$three" rev-parse "$old")"
else
  echo "skipped: a release built by $old's build.sh (this clone does not hold $old)"
fi

wait "${clone_pids[@]}"
[ -z "$noexec" ] || umount "$noexec"
wait "$stamp_rows_pid"
cat "$work/stamp-rows.log"
}

part_trees >"$work/part-trees.log" 2>&1 &
trees_pid=$!
part_releases >"$work/part-releases.log" 2>&1 &
releases_pid=$!
wait "$trees_pid" "$releases_pid"
for part in trees releases; do
  cat "$work/part-$part.log"
  failures=$((failures + $(grep -c '^FAIL: ' "$work/part-$part.log")))
done

echo "dist: $failures failed"
[ "$failures" -eq 0 ]
