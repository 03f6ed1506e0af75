#!/usr/bin/env bash
# Checks that a published release is the build of the commit it names.
#
#   scripts/verify-release.sh FOLDER
#
# FOLDER holds what build.sh left in dist/: BUILDINFO, SHA256SUMS, and
# Mevane.exe, Mevane.zip or both. Everything in it is outside input, made
# perhaps by someone who wants it to pass, so:
# - only those four files are read, each a plain file (no link) of bounded
#   size, and copied before anything looks at them; FOLDER is never
#   written to;
# - of SHA256SUMS only the lines for BUILDINFO, Mevane.exe and Mevane.zip
#   count, each at most once, and any other line fails the check, named
#   and not followed; SHA256SUMS must cover BUILDINFO and each launcher
#   present;
# - of BUILDINFO only a full commit id and a number are taken;
# - the ZIP must hold exactly Mevane.exe, lecteur/ruffle.exe and
#   lecteur/Mevane2015.swf, once each, and nothing is unpacked beyond its
#   bound;
# - only a commit that a branch or tag of this clone holds is built: the
#   ones that hold it are named first, and a commit that none holds is
#   refused before anything of it runs.
# That commit is built again in a temporary clone of this repository, with
# the recorded SOURCE_DATE_EPOCH, in a clean environment and away from the
# terminal, and each launcher (Mevane.exe, and the one in the ZIP) is
# compared, once any signature is removed, with the launcher so built. The
# player and the SWF file in the ZIP do not come from this repository: their
# SHA-256 is printed, to compare with what their makers publish.
#
# Exit status 0 when every launcher present is that build; 1 when anything
# differs or cannot be checked, with what it is; then, if the bytes differ,
# also every recorded package whose version here is another.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
. "$repo/scripts/packages.sh"

fail() { echo "verify-release.sh: $*" >&2; exit 1; }
[ $# -eq 1 ] || { echo "usage: scripts/verify-release.sh FOLDER" >&2; exit 2; }
[ -d "$1" ] || fail "$1: not a folder"
git -C "$repo" rev-parse --git-dir >/dev/null 2>&1 ||
  fail "$repo is not a git clone of the launcher's sources, which the rebuild needs"
folder=$(cd "$1" && pwd)

# Bounds, in bytes, far above what build.sh makes (a few hundred bytes of
# text, a launcher of some 100 KB) and what a player and game could need.
max_text=65536
max_launcher=$((16 << 20))
max_zip=$((1 << 30))

# Outside text, as it may be shown: printable characters only, and not
# too much of it.
shown() { printf '%s' "${1:0:160}" | tr -c '[:print:]' '?'; }

work=$(mktemp -d "${TMPDIR:-/tmp}/verify-release.XXXXXX")
rebuild=""
cleanup() {
  # A rebuild still running (this script was interrupted) goes too.
  [ -z "$rebuild" ] || kill -TERM -- "-$rebuild" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
mkdir "$work/release"

# Copies FOLDER/NAME into the work folder, where everything after reads it
# (so a file that changes meanwhile cannot say one thing to the checksum
# and another to the comparison). Returns 1 when there is no such file;
# stops on one that is not a plain file or is larger than LIMIT, before
# reading it.
take() {  # name, limit
  local from=$folder/$1 to=$work/release/$1 size
  [ ! -L "$from" ] ||
    fail "$1 is a symbolic link; the files of a release are plain files, and nothing outside $folder is read"
  [ -e "$from" ] || return 1
  [ -f "$from" ] || fail "$1 is not a plain file"
  size=$(stat -c %s -- "$from")
  [ "$size" -le "$2" ] || fail "$1 is $size bytes, more than a release's $1 can be ($2); it is not read"
  head -c "$(($2 + 1))" <"$from" >"$to"
  [ "$(stat -c %s -- "$to")" -le "$2" ] || fail "$1 grew beyond $2 bytes while it was read"
}
take BUILDINFO "$max_text" || fail "$folder holds no BUILDINFO"
take SHA256SUMS "$max_text" || fail "$folder holds no SHA256SUMS"
launchers=()
take Mevane.exe "$max_launcher" && launchers+=(Mevane.exe)
take Mevane.zip "$max_zip" && launchers+=(Mevane.zip)
[ ${#launchers[@]} -gt 0 ] || fail "$folder holds neither Mevane.exe nor Mevane.zip"

# SHA256SUMS: one line for each of the release's files, as sha256sum
# writes it. A line for anything else is named, never followed.
declare -A sums=()
others=()
strays=0
line_number=0
while IFS= read -r line || [ -n "$line" ]; do
  line_number=$((line_number + 1))
  if [[ $line =~ ^([0-9a-f]{64})\ [\ *](BUILDINFO|Mevane\.exe|Mevane\.zip)$ ]]; then
    name=${BASH_REMATCH[2]}
    [ -z "${sums[$name]:-}" ] || fail "SHA256SUMS lists $name more than once"
    sums[$name]=${BASH_REMATCH[1]}
  else
    strays=$((strays + 1))
    [ "$strays" -gt 10 ] || others+=("  line $line_number: $(shown "$line")")
  fi
done <"$work/release/SHA256SUMS"
[ "$strays" -le 10 ] || others+=("  and $((strays - 10)) more")
if [ ${#others[@]} -gt 0 ]; then
  fail "SHA256SUMS has lines that are not the checksum of BUILDINFO, Mevane.exe or" \
       "Mevane.zip, the only files of a release; they were not followed:"$'\n'"$(printf '%s\n' "${others[@]}")"
fi
# Every file that is there must be listed and match; files of the release
# that were not published (the ZIP alone, say) may be missing.
mismatched=()
for f in BUILDINFO "${launchers[@]}"; do
  [ -n "${sums[$f]:-}" ] || fail "SHA256SUMS does not cover $f"
  actual=$(sha256sum <"$work/release/$f" | cut -c1-64)
  [ "$actual" = "${sums[$f]}" ] || mismatched+=("$f: FAILED")
done
[ ${#mismatched[@]} -eq 0 ] ||
  fail "SHA256SUMS does not match:"$'\n'"$(printf '%s\n' "${mismatched[@]}")"

# BUILDINFO comes from outside: only a commit id and a number are taken
# from it, and package names only of the form Debian allows.
field() { sed -n "s/^$1: //p" "$work/release/BUILDINFO" | head -n 1; }
commit=$(field Commit)
epoch=$(field SOURCE_DATE_EPOCH)
changes=$(field 'Uncommitted changes')
[[ $commit =~ ^([0-9a-f]{40}|[0-9a-f]{64})$ ]] ||
  fail "BUILDINFO names no commit (Commit: $(shown "${commit:-missing}"))"
[[ $epoch =~ ^[0-9]{1,12}$ ]] || fail "BUILDINFO has no SOURCE_DATE_EPOCH"

packages=(git util-linux=setsid)
[ ! -f "$work/release/Mevane.zip" ] || packages+=(unzip)
# What the rebuild needs, installed here where a password can be typed:
# the rebuild itself runs away from the terminal.
packages+=(cmake make g++-mingw-w64-x86-64-win32=x86_64-w64-mingw32-g++-win32)
ensure_packages "${packages[@]}"

# The ZIP, whole: exactly its three entries, under exactly these names,
# once each. Anything else (another entry, another case of a name, a
# folder entry, a second copy) could be what a player's system runs.
zip_names=(Mevane.exe lecteur/ruffle.exe lecteur/Mevane2015.swf)
declare -A zip_sizes=()
if [ -f "$work/release/Mevane.zip" ]; then
  zip=$work/release/Mevane.zip
  # unzip shows control characters in names as ^X, so each entry is one
  # line.
  entries=$(unzip -Z1 "$zip" 2>"$work/unzip.log") ||
    fail "Mevane.zip cannot be read as a ZIP archive: $(shown "$(head -n 3 "$work/unzip.log" | tr '\n' ' ')")"
  declare -A seen=()
  strange=()
  unexpected=0
  while IFS= read -r entry; do
    case $entry in
      Mevane.exe | lecteur/ruffle.exe | lecteur/Mevane2015.swf)
        if [ -n "${seen[$entry]:-}" ]; then strange+=("  $entry, a second time")
        else seen[$entry]=1; fi ;;
      *) unexpected=$((unexpected + 1))
         [ "$unexpected" -gt 10 ] || strange+=("  \"$(shown "$entry")\"") ;;
    esac
  done <<<"$entries"
  [ "$unexpected" -le 10 ] || strange+=("  and $((unexpected - 10)) more entries")
  for entry in "${zip_names[@]}"; do
    [ -n "${seen[$entry]:-}" ] || strange+=("  no $entry")
  done
  if [ ${#strange[@]} -gt 0 ]; then
    fail "Mevane.zip must hold exactly Mevane.exe, lecteur/ruffle.exe and" \
         "lecteur/Mevane2015.swf, once each; it is not the release build.sh makes:"$'\n'"$(printf '%s\n' "${strange[@]}")"
  fi
  # The sizes the archive declares, which bound what is unpacked.
  while read -r size name; do
    case $name in Mevane.exe | lecteur/ruffle.exe | lecteur/Mevane2015.swf) zip_sizes[$name]=$size ;; esac
  done < <(unzip -Zl "$zip" "${zip_names[@]}" |
             awk 'NF >= 10 && $4 ~ /^[0-9]+$/ { print $4, $NF }')
  for entry in "${zip_names[@]}"; do
    [ -n "${zip_sizes[$entry]:-}" ] || fail "Mevane.zip: the size of $entry cannot be read"
  done
  [ "${zip_sizes[Mevane.exe]}" -le "$max_launcher" ] ||
    fail "Mevane.exe in Mevane.zip unpacks to ${zip_sizes[Mevane.exe]} bytes, far more than" \
         "any launcher ($max_launcher at most); it is not unpacked"
  for entry in lecteur/ruffle.exe lecteur/Mevane2015.swf; do
    [ "${zip_sizes[$entry]}" -le "$max_zip" ] ||
      fail "$entry in Mevane.zip unpacks to ${zip_sizes[$entry]} bytes, more than $max_zip; it is not unpacked"
  done
fi

# Unpacks one entry of the ZIP to FILE, no more than the size the archive
# declares for it: an entry whose data runs longer, or fails its CRC, stops
# the check.
unpack() {  # entry, file
  local size=${zip_sizes[$1]}
  { unzip -p "$zip" "$1" 2>"$work/unzip.log"; echo $? >"$work/unzip.status"; } |
    head -c "$((size + 1))" >"$2"
  if [ "$(cat "$work/unzip.status")" -ne 0 ] || [ "$(stat -c %s -- "$2")" -ne "$size" ]; then
    fail "$1 in Mevane.zip does not unpack to the $size bytes the archive declares:" \
         "$(shown "$(head -n 3 "$work/unzip.log" | tr '\n' ' ')")"
  fi
}

# Only a published commit is built: one that a branch or tag of this clone
# holds. Anything else (a commit left behind by a rewritten history, or
# fetched by its id) could be anything, and its build.sh is not run.
shallow=$(git -C "$repo" rev-parse --is-shallow-repository 2>/dev/null || echo false)
fetch_advice="fetch the branches and tags of the repository the release comes from"
fetch_advice+=" (git -C $repo fetch --tags origin), then run this again"
if [ "$shallow" = true ]; then
  fetch_advice="fetch the release's tag (git -C $repo fetch --depth 1 origin tag TAG) or the"
  fetch_advice+=" whole history (git -C $repo fetch --unshallow --tags), then run this again"
fi
if ! git -C "$repo" cat-file -e "$commit^{commit}" 2>/dev/null; then
  if [ "$shallow" = true ]; then
    fail "commit $commit is not in $repo, a shallow clone that holds only part of the" \
         "history: $fetch_advice"
  fi
  fail "commit $commit is not in $repo: $fetch_advice"
fi
holders=()
while read -r ref; do
  case $ref in
    refs/heads/*) holders+=("branch ${ref#refs/heads/}") ;;
    refs/remotes/*/HEAD) ;;
    refs/remotes/*) holders+=("branch ${ref#refs/remotes/}") ;;
    refs/tags/*) holders+=("tag ${ref#refs/tags/}") ;;
  esac
done < <(git -C "$repo" for-each-ref --contains "$commit" --format='%(refname)' \
           refs/heads refs/remotes refs/tags)
if [ ${#holders[@]} -eq 0 ]; then
  if [ "$shallow" = true ]; then
    fail "no branch or tag of $repo is known to hold commit $commit: this is a shallow" \
         "clone, whose branches' history stops short, so it cannot tell. Nothing of that" \
         "commit was run; $fetch_advice"
  fi
  fail "no branch or tag of $repo holds commit $commit, so it is no published commit" \
       "(one left behind by a rewritten history, or fetched by its id, could be anything)," \
       "and nothing of it was run. If the release comes from a published branch or tag," \
       "$fetch_advice"
fi
held_by=$(printf '%s, ' "${holders[@]}")
echo "Commit $commit is on ${held_by%, }"

# A clone that shares this repository's objects, so that the commit can be
# checked out whichever branches or tags hold it.
git clone -q --shared --no-checkout "$repo" "$work/source"
git -C "$work/source" -c advice.detachedHead=false checkout -q "$commit"
echo "Building commit $commit again (SOURCE_DATE_EPOCH=$epoch)"
# In a session of its own, with nothing but the few variables a build
# needs: no build flags or settings of the caller's can change the bytes,
# and nothing in the rebuild can read the terminal.
clean_env=(env -i PATH="$PATH" HOME="${HOME:-/}" SOURCE_DATE_EPOCH="$epoch")
[ -z "${TMPDIR:-}" ] || clean_env+=(TMPDIR="$TMPDIR")
(cd "$work/source" && exec "${clean_env[@]}" setsid -w ./build.sh) \
  </dev/null >"$work/build.log" 2>&1 &
rebuild=$!
status=0
wait "$rebuild" || status=$?
rebuild=""
if [ "$status" -ne 0 ]; then
  cat "$work/build.log" >&2
  fail "commit $commit could not be built here (build.sh's messages above)"
fi
rebuilt=$work/source/dist/Mevane.exe

# Little-endian unsigned integer of SIZE bytes at OFFSET, empty past the end.
read_le() { od -An -t "u$3" -j "$2" -N "$3" --endian=little "$1" | tr -d ' \n'; }

# The size of a PE32+ file's certificate table (data directory 4): not 0
# when it carries an Authenticode signature.
signature_size() {  # file
  local pe magic
  pe=$(read_le "$1" 60 4)
  [ -n "$pe" ] && [ "$(read_le "$1" "$pe" 4)" = 17744 ] || { echo 0; return; }
  magic=$(read_le "$1" $((pe + 24)) 2)
  [ "$magic" = 523 ] || { echo 0; return; }
  local size
  size=$(read_le "$1" $((pe + 24 + 144 + 4)) 4)
  echo "${size:-0}"
}

# Compares one launcher with the rebuilt one; says which it is.
compare() {  # label, file
  local unsigned=$2 how="unsigned"
  if [ "$(signature_size "$2")" -ne 0 ]; then
    unsigned=$2.unsigned
    ensure_packages osslsigncode
    if ! osslsigncode remove-signature -in "$2" -out "$unsigned" >"$work/remove.log" 2>&1; then
      echo "$1: its signature cannot be removed:"; sed 's/^/  /' "$work/remove.log"
      return 1
    fi
    how="once its signature is removed"
  fi
  if cmp -s "$unsigned" "$rebuilt"; then
    echo "$1: matches the build of commit $commit, $how"
  else
    echo "$1: differs from the build of commit $commit, $how" \
         "($(stat -c %s "$unsigned") bytes here, $(stat -c %s "$rebuilt") rebuilt)"
    return 1
  fi
}

differs=0
for f in "${launchers[@]}"; do
  case $f in
    Mevane.exe) compare Mevane.exe "$work/release/Mevane.exe" || differs=1 ;;
    Mevane.zip)
      unpack Mevane.exe "$work/zipped.exe"
      compare "Mevane.exe in Mevane.zip" "$work/zipped.exe" || differs=1
      # Not built here: what can be said of them is what they are.
      for entry in lecteur/ruffle.exe lecteur/Mevane2015.swf; do
        unpack "$entry" "$work/entry"
        echo "$entry in Mevane.zip: SHA-256 $(sha256sum <"$work/entry" | cut -c1-64)," \
             "${zip_sizes[$entry]} bytes. Not built from this repository, so not checked" \
             "against the commit: compare it with what its makers publish."
        rm -f "$work/entry"
      done ;;
  esac
done

if [ "$differs" -eq 0 ]; then
  echo "verify-release.sh: $folder matches commit $commit"
  exit 0
fi

# Why the bytes may differ: the toolchain here, or sources that were not
# the commit's.
echo "verify-release.sh: $folder is not the build of commit $commit"
[ "$changes" != yes ] ||
  echo "BUILDINFO says it was built with uncommitted changes, which this rebuild of the commit lacks."
others=()
while read -r _ package version; do
  [[ $package =~ ^[a-z0-9][a-z0-9+.-]*$ ]] || continue
  here=$(package_version "$package")
  [ "$here" = "$version" ] || others+=("  $package: $(shown "$version") in BUILDINFO, $here here")
done < <(grep '^Package: ' "$work/release/BUILDINFO")
if [ ${#others[@]} -gt 0 ]; then
  echo "Packages whose version here is not the recorded one:"
  printf '%s\n' "${others[@]}"
else
  echo "Every recorded package has the recorded version here."
fi
exit 1
