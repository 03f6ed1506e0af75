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
# Paths are taken as typed, relative to the folder this was started from.
# A key on a token or HSM is named by its PKCS#11 URI (RFC 7512), used
# through the module given; its PIN comes from the file, or is asked for
# at the terminal, and a URI that holds the PIN itself is refused.
# --sign-attach takes the signature of a launcher signed elsewhere (SIGNED:
# that signed Mevane.exe, or its PKCS#7 signature, PEM or DER) and attaches
# it to this build, which it must sign: the release check's own code
# judges that, and anything else is refused.
#
#   dist/Mevane.exe      the launcher, signed with Authenticode when a
#                        certificate and key, or a signature, are given
#   dist/Mevane.zip      Mevane.exe, lecteur/ruffle.exe, lecteur/Mevane2015.swf
#   dist/BUILDINFO       the commit, SOURCE_DATE_EPOCH and the versions of
#                        the packages that decide the bytes, which
#                        scripts/verify-release.sh checks a release against
#   dist/SHA256SUMS      the SHA-256 of the files above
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
# build reads a fresh copy of the files git tracks (untracked files never
# enter it), in a fresh build folder, with the system's tool path
# (/usr/bin:/bin) and a clean environment (no CFLAGS, CXXFLAGS, LDFLAGS,
# CMAKE_GENERATOR, MAKEFLAGS, GIT_DIR, ZIPOPT or the like). In a git
# checkout, git must name the commit, which BUILDINFO records; where it
# will not, the build stops with git's reason. "Uncommitted changes" in
# BUILDINFO is git's comparison of a tree of the copy built, its files
# hashed as they are, with the commit's stored tree (no replace ref
# counts); a file that a .gitattributes rule alone makes differ from its
# blob is built as the blob.
# Installs the cross toolchain and packing tools first where they are missing
# (on a host without apt-get, names those that are missing and stops).
set -euo pipefail
repo=$(cd "$(dirname "$0")" && pwd)
. "$repo/scripts/packages.sh"

# git answers for this checkout alone: GIT_DIR, GIT_WORK_TREE, GIT_INDEX_FILE
# and their kind could make it describe another.
while read -r name; do unset "$name"; done < <(compgen -e | grep '^GIT_' || true)
# The tools the build runs are the system's, those its packages installed,
# not a wrapper that comes first on the caller's PATH.
system_path=/usr/bin:/bin

fail() { echo "build.sh: $*" >&2; exit 1; }
# Timestamps: tries of one authority, the seconds between two of them, the
# seconds a try may take, and the seconds the whole step may take.
timestamp_tries=3 timestamp_wait=5 timestamp_limit=15 timestamp_bound=120
usage() {  # what was not understood
  echo "build.sh: $1" >&2
  echo "usage: ./build.sh [--player RUFFLE.EXE --swf GAME.SWF]" \
       "[--sign-cert CERT.pem --sign-key KEY.pem|pkcs11:URI [--sign-pkcs11-module MODULE.so]" \
       "[--sign-pass-file FILE] | --sign-attach SIGNED] [--sign-timestamp-url URL]..." >&2
  exit 2
}

player="" swf="" cert="" key="" pass_file="" timestamp_urls=() module="" attach=""
# A token's PIN never goes on a command line (every user sees those through
# ps): a PKCS#11 URI that holds it is refused before anything runs,
# wherever it was typed (--sign-key=URI, a mistyped option), and the
# refusal does not repeat it.
for arg in "$@"; do
  [[ ${arg,,} != *pin-value=* ]] ||
    fail "--sign-key: this PKCS#11 URI holds the PIN (pin-value=), which every user of this" \
         "machine could read while the build runs. Take pin-value out of the URI, and give" \
         "the PIN in a file with --sign-pass-file, or type it when asked"
done
while [ $# -gt 0 ]; do
  case $1 in
    --player) name=player ;;
    --swf) name=swf ;;
    --sign-cert) name=cert ;;
    --sign-key) name=key ;;
    --sign-pass-file) name=pass_file ;;
    --sign-pkcs11-module) name=module ;;
    --sign-attach) name=attach ;;
    --sign-timestamp-url) name=timestamp_urls ;;
    *) usage "'$1' is not an option" ;;
  esac
  [ $# -ge 2 ] || usage "$1 needs a value after it"
  if [ "$name" = timestamp_urls ]; then timestamp_urls+=("$2"); else printf -v "$name" '%s' "$2"; fi
  shift 2
done
if [ -n "$attach" ] && { [ -n "$cert" ] || [ -n "$key" ]; }; then
  usage "--sign-attach brings a signature made elsewhere; it goes with neither --sign-cert nor --sign-key"
fi
if [ -n "$player" ] && [ -z "$swf" ]; then fail "--player needs --swf as well"; fi
if [ -z "$player" ] && [ -n "$swf" ]; then fail "--swf needs --player as well"; fi
if [ -n "$cert" ] && [ -z "$key" ]; then fail "--sign-cert needs --sign-key as well"; fi
if [ -z "$cert" ] && [ -n "$key" ]; then fail "--sign-key needs --sign-cert as well"; fi
if [ -n "$pass_file" ] && [ -z "$key" ]; then fail "--sign-pass-file needs --sign-key"; fi
# A key on a token: its PKCS#11 URI, through the token's module.
token_key=""
case $key in pkcs11:*) token_key=$key ;; esac
if [ -n "$token_key" ]; then
  [ -n "$module" ] ||
    fail "--sign-key $token_key: a PKCS#11 URI needs --sign-pkcs11-module, the token's or" \
         "the HSM's PKCS#11 module (MODULE.so)"
elif [ -n "$module" ]; then
  fail "--sign-pkcs11-module needs --sign-key with the PKCS#11 URI of the key (pkcs11:...)"
fi
if [ ${#timestamp_urls[@]} -gt 0 ]; then
  [ -n "$cert" ] || [ -n "$attach" ] ||
    fail "--sign-timestamp-url needs --sign-cert and --sign-key, or --sign-attach"
  for url in "${timestamp_urls[@]}"; do
    case $url in
      *[[:space:][:cntrl:]]*) usage "--sign-timestamp-url $(printf %q "$url"): not an http:// or https:// address" ;;
      http://?* | https://?*) ;;
      *) usage "--sign-timestamp-url $url: not an http:// or https:// address" ;;
    esac
  done
fi

# Paths are the caller's, relative to the folder build.sh was started in;
# made absolute before anything reads them, they stay right once the build
# moves to the repository, and a name that begins with "-" is never taken
# for an option. A PKCS#11 URI is no path, and stays as it is.
for name in player swf cert key pass_file module attach; do
  [ "$name" != key ] || [ -z "$token_key" ] || continue
  case ${!name} in
    "" | /*) ;;
    *) printf -v "$name" '%s/%s' "$PWD" "${!name}" ;;
  esac
done

# A readable regular file, or a clear word on what it is instead.
check_file() {  # option, path
  [ -e "$2" ] || fail "$1 $2: no such file"
  [ ! -d "$2" ] || fail "$1 $2: is a folder, not a file"
  [ -f "$2" ] || fail "$1 $2: not a regular file"
  [ -r "$2" ] || fail "$1 $2: cannot be read"
}

# Little-endian unsigned integer of SIZE bytes at OFFSET, empty past the end.
read_le() { od -An -t "u$3" -j "$2" -N "$3" --endian=little "$1" | tr -d ' \n'; }

# An x86-64 Windows executable: "MZ", then at the offset found at 0x3C the
# "PE\0\0" signature, machine 0x8664, an executable image that is not a DLL,
# and a PE32+ optional header.
check_player() {  # option, path
  check_file "$1" "$2"
  local size pe
  size=$(stat -c %s "$2")
  [ "$size" -ge 64 ] && [ "$(head -c 2 "$2")" = MZ ] ||
    fail "$1 $2: not a Windows executable (no MZ header)"
  pe=$(read_le "$2" 60 4)
  [ "$((pe + 26))" -le "$size" ] && [ "$(read_le "$2" "$pe" 4)" = 17744 ] ||
    fail "$1 $2: not a Windows executable (no PE header)"
  local machine characteristics magic
  machine=$(read_le "$2" $((pe + 4)) 2)
  characteristics=$(read_le "$2" $((pe + 22)) 2)
  magic=$(read_le "$2" $((pe + 24)) 2)
  [ "$machine" = 34404 ] ||
    fail "$1 $2: not an x86-64 Windows executable (machine type $(printf '0x%04x' "$machine"))"
  [ $((characteristics & 0x2000)) -eq 0 ] || fail "$1 $2: a DLL, not an executable"
  [ $((characteristics & 0x0002)) -ne 0 ] || fail "$1 $2: not marked as an executable image"
  [ "$magic" = 523 ] || fail "$1 $2: not a PE32+ (64-bit) executable"
}

# An SWF file begins with FWS (plain), CWS (zlib) or ZWS (LZMA).
check_swf() {  # option, path
  check_file "$1" "$2"
  case $(head -c 3 "$2") in
    FWS | CWS | ZWS) ;;
    *) fail "$1 $2: not an SWF file (it does not begin with FWS, CWS or ZWS)" ;;
  esac
}

if [ -n "$player" ]; then
  check_player --player "$player"
  check_swf --swf "$swf"
fi
if [ -n "$cert" ]; then
  check_file --sign-cert "$cert"
  if [ -n "$token_key" ]; then check_file --sign-pkcs11-module "$module"; else check_file --sign-key "$key"; fi
  [ -z "$pass_file" ] || check_file --sign-pass-file "$pass_file"
fi
[ -z "$attach" ] || check_file --sign-attach "$attach"

cd "$repo"

# What decides the launcher's bytes: the build tool, the cross compiler,
# its binutils and the Windows headers and libraries; then what packs and
# signs it.
byte_packages=(cmake g++-mingw-w64-x86-64-win32 gcc-mingw-w64-x86-64-win32
               gcc-mingw-w64-x86-64-win32-runtime gcc-mingw-w64-base
               binutils-mingw-w64-x86-64 mingw-w64-x86-64-dev mingw-w64-common)
packages=(cmake make g++-mingw-w64-x86-64-win32=x86_64-w64-mingw32-g++-win32)
[ -z "$player" ] || { packages+=(zip); byte_packages+=(zip); }
[ -n "$player" ] || [ ! -f dist/Mevane.zip ] || packages+=(unzip)
[ -z "$cert$attach" ] || { packages+=(osslsigncode); byte_packages+=(osslsigncode); }
# osslsigncode reaches a token's module through OpenSSL's PKCS#11 engine.
[ -z "$token_key" ] || packages+=(libengine-pkcs11-openssl=@pkcs11_engine_there)
# An attached or a stamped signature is judged by the release check's own
# code.
[ -z "$attach" ] && [ ${#timestamp_urls[@]} -eq 0 ] || packages+=("${release_check_packages[@]}")
[ ! -e .git ] || packages+=(git)
ensure_packages "${packages[@]}"
# From here on, every tool is the system's own.
export PATH=$system_path

# git as the build asks it: of the objects as they are stored, so that no
# replace ref (refs/replace, which git status and checkouts follow) stands
# in for the commit, its tree or a blob, and without the hint on a graft
# file (which changes only a commit's parents) mixed into what it answers.
git_stored() { git --no-replace-objects -c advice.graftFileDeprecated=false "$@"; }

# What BUILDINFO says of the sources must be true. In a git checkout git
# names the commit; if it will not (a checkout that belongs to another
# user, which git refuses to read, say), the build stops here with git's
# reason rather than record a release that can never be checked. Only a
# tree that is no checkout at all (an exported archive) is recorded as
# "unknown".
git_refuses() {  # what git would not tell, git's own message
  fail "this is a git checkout, but git will not tell $1, which BUILDINFO records." \
       "git says:"$'\n'"$2"$'\n'"Build as the user who owns the checkout, or do what git says" \
       "above; then run ./build.sh again. Nothing was built and dist/ is unchanged."
}
if [ -e .git ]; then
  top=$(git_stored rev-parse --show-toplevel 2>&1) || git_refuses "the commit" "$top"
  [ "$top" = "$repo" ] ||
    fail "git takes $top for the work tree of this checkout, not $repo (core.worktree?)," \
         "so it cannot say what is built here. Nothing was built and dist/ is unchanged."
  commit=$(git_stored rev-parse --verify 'HEAD^{commit}' 2>&1) || git_refuses "the commit" "$commit"
  [[ $commit =~ ^[0-9a-f]{40,64}$ ]] || git_refuses "the commit" "$commit"
  commit_time=$(git_stored log -1 --format=%ct "$commit" 2>&1) || git_refuses "the commit's time" "$commit_time"
else
  commit=unknown commit_time=1420070400
  echo "Note: not a git checkout, so BUILDINFO names no commit and verify-release.sh cannot check this build"
fi
epoch=${SOURCE_DATE_EPOCH:-$commit_time}

# Everything is made in a stage of its own first, then moved into dist/
# (same file system, so each move is whole).
mkdir -p build dist
stage=$(mktemp -d "$repo/build/stage.XXXXXX")
trap 'rm -rf "$stage"' EXIT

# The signature to attach is taken from SIGNED before anything is built,
# as PEM: osslsigncode's from a signed executable, OpenSSL's reading of a
# PKCS#7 file. SIGNED comes from elsewhere, so each step that reads it has
# a time limit.
if [ -n "$attach" ]; then
  signature=$stage/attached.pem
  case $(head -c 10 "$attach" | tr -d '\0') in
    MZ*) take=(osslsigncode extract-signature -pem -in "$attach" -out "$signature") ;;
    -----BEGIN) take=(openssl pkcs7 -inform PEM -in "$attach" -out "$signature") ;;
    *) take=(openssl pkcs7 -inform DER -in "$attach" -out "$signature") ;;
  esac
  if ! timeout -k 5 60 "${take[@]}" >"$stage/sign.log" 2>&1; then
    cat "$stage/sign.log" >&2
    fail "--sign-attach $attach: no signature can be taken from this file (the messages" \
         "above): SIGNED is the signed Mevane.exe, or its PKCS#7 signature, PEM or DER;" \
         "dist/ is unchanged"
  fi
fi

# The build reads a fresh copy of the files git tracks, as they are in the
# work tree, and nothing else: an untracked file (a header found before the
# system's, say) cannot enter it, and no object of an earlier build can
# outlive the source it came from. A tree that is no checkout is copied
# whole, less its outputs.
source=$stage/source
mkdir "$source"
if [ "$commit" != unknown ]; then
  git_stored ls-files -z --cached | sort -zu |
    while IFS= read -r -d '' f; do
      if [ -e "$f" ] || [ -L "$f" ]; then printf '%s\0' "$f"; fi
    done |
    tar --null --no-recursion -T - -cf - | tar -xf - -C "$source"
else
  tar --exclude=./build --exclude=./dist --exclude=./.git -cf - . | tar -xf - -C "$source"
fi

# Whether what is built is the commit is git's verdict on the copy itself:
# the copy's files go into an index of the build's own, each object hashed
# from the bytes as they are (no filter, no line-ending or ident rule), and
# the tree git writes from it is compared with the commit's. No flag in
# git's index (assume-unchanged, skip-worktree), no file time, and no name
# with a tab, a newline or a leading "-" in it can hide an edit. Only the
# tree objects are written to the repository, and those only when they are
# new; the blobs are hashed and not stored.
index=$stage/index
in_index() { GIT_INDEX_FILE=$index git_stored "$@"; }
# Index records ("mode object<TAB>path", NUL-ended) for the copy's files of
# one kind, which find's tests pick.
copy_records() {  # mode, find's tests
  local mode=$1 files oids f i
  mapfile -d '' files < <(cd "$source" && find . "${@:2}" -printf '%P\0')
  [ ${#files[@]} -gt 0 ] || return 0
  if [ "$mode" = 120000 ]; then
    # A link's object is its text, without a newline after it.
    oids=()
    for f in "${files[@]}"; do
      oids+=("$(cd "$source" && readlink -n -- "$f" | git_stored hash-object --stdin)")
    done
  else
    mapfile -t oids < <(cd "$source" && printf '%s\0' "${files[@]}" |
      xargs -0 git --no-replace-objects hash-object --no-filters --)
  fi
  [ ${#oids[@]} -eq ${#files[@]} ] || fail "git could not hash the files copied for the build"
  for i in "${!files[@]}"; do printf '%s %s\t%s\0' "$mode" "${oids[i]}" "${files[i]}"; done
}
if [ "$commit" = unknown ]; then
  changes=unknown
else
  commit_tree=$(git_stored rev-parse --verify "$commit^{tree}")
  # Submodules are not copied (their folders are, empty), so the commit's
  # are taken as they are.
  { copy_records 100755 -type f -perm -u=x
    copy_records 100644 -type f ! -perm -u=x
    copy_records 120000 -type l
    git_stored ls-tree -r -z "$commit" | grep -z '^160000 ' || true
  } | in_index update-index -z --index-info
  tree=$(in_index write-tree --missing-ok)
  # A file that git checked out through a filter (a line-ending or ident
  # rule, an encoding, a filter driver of .gitattributes) differs from the
  # commit's blob in bytes alone. Where git, cleaning the work tree's file
  # through those same rules, gets the commit's blob back, the blob itself
  # is built, as a clean checkout anywhere (whatever its core.autocrlf)
  # builds it; any other file is built as the work tree has it.
  if [ "$tree" != "$commit_tree" ]; then
    taken=0
    while IFS= read -r -d '' meta && IFS= read -r -d '' f; do
      read -r old_mode new_mode old new status <<<"${meta#:}"
      [ "$status" = M ] && [[ $old_mode$new_mode =~ ^(100644|100755){2}$ ]] || continue
      [ "$(git_stored hash-object --path="$f" -- "$source/$f" 2>/dev/null)" = "$old" ] || continue
      chmod u+w -- "$source/$f"
      git_stored cat-file blob "$old" >"$source/$f"
      printf '%s %s\t%s\0' "$new_mode" "$old" "$f" | in_index update-index -z --index-info
      taken=1
    done < <(git_stored diff-tree -r -z --no-renames "$commit_tree" "$tree")
    [ "$taken" -eq 0 ] || tree=$(in_index write-tree --missing-ok)
  fi
  if [ "$tree" != "$commit_tree" ]; then
    changes=yes
    # Named as git names them: a name with a control character, a quote or
    # a backslash in it is quoted, C-style.
    echo "Note: built with files that are not as in commit $commit:"
    git_stored -c core.quotePath=false diff-tree -r --name-only --no-renames \
      "$commit_tree" "$tree" | sed 's/^/  /'
  else
    changes=no
  fi
fi

# The launcher's bytes come from the commit and the toolchain only: CMake
# and make run with the system's own tool path (no wrapper of the
# caller's) and see no build flags or settings of the caller's (CFLAGS,
# CXXFLAGS, CPPFLAGS, LDFLAGS, CMAKE_GENERATOR, MAKEFLAGS, CC and their
# kind), in a build folder that no earlier build has touched.
build_env=(env -i PATH="$system_path" HOME="$stage")
[ -z "${TMPDIR:-}" ] || build_env+=(TMPDIR="$TMPDIR")
(cd "$source" && "${build_env[@]}" cmake --preset windows --log-level=WARNING >/dev/null &&
  "${build_env[@]}" cmake --build --preset windows -j"$(nproc)" -- --no-print-directory >/dev/null)
built=$source/build/windows/bin/Mevane.exe

# A timestamp makes the signature outlive the certificate. It is added to
# the signature as a step of its own, which needs no key. The authorities
# are asked in the order given, each up to $timestamp_tries times,
# $timestamp_wait seconds apart: public authorities have busy minutes. Each
# try runs under a time limit (osslsigncode would wait for ever on an
# authority that takes the connection and never answers), and no request
# starts or runs past $timestamp_bound seconds from the first. What osslsigncode
# made of a reply is kept only once the release check finds that it holds:
# one RFC 3161 timestamp, over this signature and made by its authority
# certificate's key, on the very signature made before (same signer, same
# file digest). Says each failed try as it happens, and which authority
# stamped the launcher; when none did, names each with its last reason and
# ends the build.
add_timestamp() {  # signed launcher, stamped launcher
  local url try limit left status reason said over=0 start=$SECONDS i=0
  local -a report=()
  signature_facts "$1" >"$stage/unstamped.json" 2>"$stage/check.log" ||
    fail "the signature made does not hold: $(last_line "$stage/check.log"); dist/ is unchanged"
  for url in "${timestamp_urls[@]}"; do
    i=$((i + 1))
    if [ "$over" -eq 1 ]; then
      report+=("  $url: not asked, the $timestamp_bound seconds for timestamps were up")
      continue
    fi
    try=0
    while :; do
      left=$((start + timestamp_bound - SECONDS))
      if [ "$left" -le 0 ]; then over=1; break; fi
      try=$((try + 1)) limit=$((left < timestamp_limit ? left : timestamp_limit)) status=0
      rm -f "$2"
      timeout -k 5 "$limit" osslsigncode add -ts "$url" -h sha256 -in "$1" -out "$2" \
        >"$stage/stamp.log" 2>&1 || status=$?
      if [ "$status" -eq 124 ] || [ "$status" -eq 137 ]; then
        reason="no answer within $limit seconds"
      elif [ "$status" -ne 0 ]; then
        reason=$(stamp_failure "$stage/stamp.log")
      elif ! signature_facts "$2" >"$stage/stamped.json" 2>"$stage/check.log"; then
        reason="the signature it stamped does not hold: $(last_line "$stage/check.log")"
      elif said=$(stamp_holds "$stage/unstamped.json" "$stage/stamped.json"); then
        echo "Timestamped Mevane.exe by $url (try $try of $timestamp_tries) $said"
        return 0
      else
        reason=$said
      fi
      said="build.sh: no timestamp from $url (try $try of $timestamp_tries): $reason"
      left=$((start + timestamp_bound - SECONDS))
      if [ "$try" -lt "$timestamp_tries" ] && [ "$left" -gt "$timestamp_wait" ]; then
        echo "$said; trying again in $timestamp_wait seconds" >&2
        sleep "$timestamp_wait"
        continue
      fi
      if [ "$left" -le "$timestamp_wait" ] && { [ "$try" -lt "$timestamp_tries" ] || [ "$left" -le 0 ]; }; then
        over=1
        said+="; the $timestamp_bound seconds for timestamps are up"
      elif [ "$i" -lt "${#timestamp_urls[@]}" ]; then
        said+="; asking the next authority, ${timestamp_urls[i]}"
      fi
      echo "$said" >&2
      break
    done
    if [ "$try" -eq 0 ]; then
      report+=("  $url: not asked, the $timestamp_bound seconds for timestamps were up")
    else
      report+=("  $url (try $try of $timestamp_tries): $reason")
    fi
  done
  rm -f "$2"
  echo "build.sh: no authority timestamped the signature, so the build stops; dist/ is unchanged:" >&2
  printf '%s\n' "${report[@]}" >&2
  exit 1
}

# The last line of a file, as it may be printed: printable ASCII, at most
# 300 characters.
last_line() {  # file
  tail -n 1 "$1" | tr -d '\n' | LC_ALL=C tr -c '[:print:]' '?' | cut -c1-300
}

# Why osslsigncode got no timestamp, in a few words, from its messages: the
# HTTP status (and the authority's reason), the system's or TLS's reason for
# a failed connection, or an answer that is no time-stamp reply. Its wording
# is that of its HTTP client: curl for 2.5, OpenSSL's own from 2.6 on (whose
# newer releases name an error answer's content type, not its status).
stamp_failure() {  # osslsigncode's messages
  local said
  said=$(sed -n -E \
    -e 's/.*:code=([0-9]+), reason=(.*)$/HTTP status \1 (\2)/p' \
    -e 's/.*:unexpected content type:.*actual=(.*)$/an answer of type \1, not a time-stamp reply/p' \
    -e 's/^Failed to convert timestamp reply from .*; HTTP status 200$/an answer that is no time-stamp reply/p' \
    -e 's/^Failed to convert timestamp reply from .*; HTTP status ([0-9]+)$/HTTP status \1/p' \
    -e 's/^Failed to convert timestamp reply from .*/an answer that is no time-stamp reply/p' \
    -e 's/^CURL failure: (.*) [^ ]+$/no connection: \1/p' \
    -e 's/.*:system library:[^:]*:([^:]+):.*/no connection: \1/p' \
    -e 's/.*:BIO_lookup_ex:.*:([^:]+)$/no connection: \1/p' \
    -e 's/.*:SSL routines:[^:]*:([^:]+):.*/no TLS connection: \1/p' "$1" | head -n 1)
  if [ -z "$said" ]; then
    said="osslsigncode failed: $(grep -v -x -e Failed -e '' "$1" | tail -n 1)"
  fi
  printf '%s' "$said" | LC_ALL=C tr -c '[:print:]' '?' | cut -c1-300
}

# Whether the stamped signature's facts (the release check's JSON) are those
# of the signature before, with one RFC 3161 timestamp added: prints the
# timestamp's time and authority where they are; exits 1, saying what
# differs where they are not.
stamp_holds() {  # facts before, facts after
  (cd "$source/scripts" && env -i PATH="$system_path" PYTHONDONTWRITEBYTECODE=1 \
    /usr/bin/python3 - "$1" "$2") <<'EOF_PY'
import json
import sys

from release.common import shown


def refuse(why):
    print(why)
    sys.exit(1)


before, after = (json.load(open(name)) for name in sys.argv[1:3])
stamp = after['timestamp']
if stamp is None:
    refuse('the stamped signature carries no timestamp')
if stamp['kind'] != 'RFC 3161':
    refuse(f'the stamped signature carries a {shown(stamp["kind"])}, not an RFC 3161 timestamp')
for fact, what in (('signer', 'signer'), ('digest_algorithm', 'digest algorithm'),
                   ('file_digest', 'file digest')):
    if after[fact] != before[fact]:
        refuse(f'the stamped signature has another {what} than the signature made')
print(f'at {shown(stamp["time"])}, its token signed by {shown(stamp["authority"]["subject"])}')
EOF_PY
}

# What the release check finds of a launcher's one signature, with its own
# code: the facts as JSON on stdout where the signature holds for this very
# file, by its own keys and osslsigncode's digest of the file; the reason,
# and status 1, where it does not. Nothing is trusted: who signed is not
# judged.
signature_facts() {  # launcher
  (cd "$source/scripts" &&
    env -i PATH="$system_path" PYTHONDONTWRITEBYTECODE=1 /usr/bin/python3 -m release.signature "$1")
}

if [ -n "$cert" ]; then
  # The key is read where it lies; it is not copied, and only
  # osslsigncode's own messages are shown, which never hold it. The program
  # name is stored as ASCII (IA5String), so it is written without accents.
  # An encrypted key without a pass-phrase file has osslsigncode ask for
  # the pass phrase at the terminal, so signing runs in the foreground and
  # without a time limit.
  # A key on a token is reached through its module, by the engine that
  # osslsigncode finds by name; the PIN file is read by osslsigncode
  # itself (-readpass, one trailing newline taken off), and without one
  # the engine asks for the PIN at the terminal.
  signed=$stage/Mevane.exe
  [ ${#timestamp_urls[@]} -eq 0 ] || signed=$stage/signed.exe
  sign=(osslsigncode sign -certs "$cert" -key "$key" -h sha256 -n "Mevane"
        -in "$built" -out "$signed")
  [ -z "$token_key" ] || sign+=(-pkcs11module "$module")
  [ -z "$pass_file" ] || sign+=(-readpass "$pass_file")
  # Without a timestamp the signing time is the commit's.
  [ ${#timestamp_urls[@]} -gt 0 ] || sign+=(-time "$epoch")
  if ! "${sign[@]}" >"$stage/sign.log" 2>&1; then
    cat "$stage/sign.log" >&2
    fail "signing failed (osslsigncode's messages above); dist/ is unchanged"
  fi
  echo "Signed Mevane.exe with $cert${token_key:+ and the key at $token_key}"
  [ ${#timestamp_urls[@]} -eq 0 ] || add_timestamp "$signed" "$stage/Mevane.exe"
elif [ -n "$attach" ]; then
  # The signature made elsewhere, attached by osslsigncode to this build,
  # in osslsigncode's layout (another tool writes another checksum and
  # padding), as the release check attaches it again. attach-signature's
  # exit status tells nothing (it is 1 for a chain it cannot verify as for
  # another build's signature), and it writes its output either way: the
  # release check's own code judges the result.
  signed=$stage/Mevane.exe
  [ ${#timestamp_urls[@]} -eq 0 ] || signed=$stage/signed.exe
  timeout -k 5 60 osslsigncode attach-signature -sigin "$signature" -in "$built" -out "$signed" \
    >"$stage/sign.log" 2>&1 || true
  if [ ! -f "$signed" ]; then
    cat "$stage/sign.log" >&2
    fail "--sign-attach $attach: osslsigncode cannot attach this signature (its messages" \
         "above); dist/ is unchanged"
  fi
  if ! signature_facts "$signed" >/dev/null 2>"$stage/facts.log"; then
    reason=$(cat "$stage/facts.log")
    fail "--sign-attach $attach: this signature does not hold for this build (${reason#Mevane.exe: })." \
         "Have this build's own dist/Mevane.exe signed (./build.sh without --sign-attach makes" \
         "it), then run this again; dist/ is unchanged"
  fi
  echo "Attached the signature of $attach to Mevane.exe"
  [ ${#timestamp_urls[@]} -eq 0 ] || add_timestamp "$signed" "$stage/Mevane.exe"
else
  cp "$built" "$stage/Mevane.exe"
fi

# Plain "Field: value" lines in a fixed order, so that two of them compare
# with diff.
{
  echo "Commit: $commit"
  echo "Uncommitted changes: $changes"
  echo "SOURCE_DATE_EPOCH: $epoch"
  for package in "${byte_packages[@]}"; do
    echo "Package: $package $(package_version "$package")"
  done
} >"$stage/BUILDINFO"

if [ -n "$player" ]; then
  "$source/scripts/pack-zip.sh" "$stage/Mevane.zip" "$epoch" "$stage/Mevane.exe" "$player" "$swf"
  (cd "$stage" && sha256sum Mevane.exe Mevane.zip BUILDINFO >SHA256SUMS)
  for f in Mevane.exe Mevane.zip BUILDINFO SHA256SUMS; do mv -f "$stage/$f" "dist/$f"; done
  echo "Built dist/Mevane.exe, dist/Mevane.zip, dist/BUILDINFO and dist/SHA256SUMS"
else
  (cd "$stage" && sha256sum Mevane.exe BUILDINFO >SHA256SUMS)
  # A ZIP of an earlier build stays; it is listed while it holds this very
  # launcher.
  if [ -f dist/Mevane.zip ]; then
    if cmp -s <(unzip -p dist/Mevane.zip Mevane.exe 2>/dev/null) "$stage/Mevane.exe"; then
      (cd dist && sha256sum Mevane.zip) >>"$stage/SHA256SUMS"
    else
      echo "Note: dist/Mevane.zip holds another Mevane.exe; it is left as it was and not listed in SHA256SUMS"
    fi
  fi
  for f in Mevane.exe BUILDINFO SHA256SUMS; do mv -f "$stage/$f" "dist/$f"; done
  echo "Built dist/Mevane.exe ($(stat -c %s dist/Mevane.exe) bytes)." \
       "For dist/Mevane.zip as well, add --player PATH/ruffle.exe --swf PATH/Mevane2015.swf"
fi
