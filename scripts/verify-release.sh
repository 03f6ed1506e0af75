#!/usr/bin/env bash
# Checks that a published release is the build of the commit it names.
#
#   scripts/verify-release.sh FOLDER
#
# FOLDER holds what build.sh left in dist/: BUILDINFO, SHA256SUMS, and
# Mevane.exe, Mevane.zip or both. SHA256SUMS must hold and cover BUILDINFO
# and each launcher present. The commit BUILDINFO names is built again in a
# temporary clone of this repository, with its SOURCE_DATE_EPOCH, and each
# launcher (Mevane.exe, and the one in the ZIP) is compared, once any
# signature is removed, with the launcher so built.
#
# Exit status 0 when every launcher present is that build; 1 when anything
# differs or cannot be checked, with what it is; then, if the bytes differ,
# also every recorded package whose version here is another. FOLDER is only
# read.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
. "$repo/scripts/packages.sh"

fail() { echo "verify-release.sh: $*" >&2; exit 1; }
[ $# -eq 1 ] || { echo "usage: scripts/verify-release.sh FOLDER" >&2; exit 2; }
[ -d "$1" ] || fail "$1: not a folder"
git -C "$repo" rev-parse --git-dir >/dev/null 2>&1 ||
  fail "$repo is not a git clone of the launcher's sources, which the rebuild needs"
folder=$(cd "$1" && pwd)

[ -f "$folder/BUILDINFO" ] || fail "$folder holds no BUILDINFO"
[ -f "$folder/SHA256SUMS" ] || fail "$folder holds no SHA256SUMS"
launchers=()
for f in Mevane.exe Mevane.zip; do [ ! -f "$folder/$f" ] || launchers+=("$f"); done
[ ${#launchers[@]} -gt 0 ] || fail "$folder holds neither Mevane.exe nor Mevane.zip"

# Every file that is there must be listed and match; files of the release
# that were not published (the ZIP alone, say) may be missing.
listed() { grep -q -E "^[0-9a-f]{64} [ *]${1//./\\.}\$" "$folder/SHA256SUMS"; }
for f in BUILDINFO "${launchers[@]}"; do
  listed "$f" || fail "SHA256SUMS does not cover $f"
done
sums=$(cd "$folder" && sha256sum -c --ignore-missing SHA256SUMS 2>&1) ||
  fail "SHA256SUMS does not match:"$'\n'"$(grep -v ': OK$' <<<"$sums")"

# BUILDINFO comes from outside: only a commit id and a number are taken
# from it, and package names only of the form Debian allows.
field() { sed -n "s/^$1: //p" "$folder/BUILDINFO" | head -n 1; }
commit=$(field Commit)
epoch=$(field SOURCE_DATE_EPOCH)
changes=$(field 'Uncommitted changes')
[[ $commit =~ ^([0-9a-f]{40}|[0-9a-f]{64})$ ]] ||
  fail "BUILDINFO names no commit (Commit: ${commit:-missing})"
[[ $epoch =~ ^[0-9]{1,12}$ ]] || fail "BUILDINFO has no SOURCE_DATE_EPOCH"

packages=(git)
[ ! -f "$folder/Mevane.zip" ] || packages+=(unzip)
ensure_packages "${packages[@]}"

work=$(mktemp -d "${TMPDIR:-/tmp}/verify-release.XXXXXX")
trap 'rm -rf "$work"' EXIT

# A clone that shares this repository's objects, so that any commit it
# holds can be checked out, on a branch or not.
git clone -q --shared --no-checkout "$repo" "$work/source"
git -C "$work/source" cat-file -e "$commit^{commit}" 2>/dev/null ||
  fail "commit $commit is not in $repo: fetch it there, then run this again"
git -C "$work/source" -c advice.detachedHead=false checkout -q "$commit"
echo "Building commit $commit again (SOURCE_DATE_EPOCH=$epoch)"
if ! (cd "$work/source" && SOURCE_DATE_EPOCH=$epoch ./build.sh) >"$work/build.log" 2>&1; then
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
    Mevane.exe) cp "$folder/Mevane.exe" "$work/Mevane.exe"
                compare Mevane.exe "$work/Mevane.exe" || differs=1 ;;
    Mevane.zip)
      if unzip -p "$folder/Mevane.zip" Mevane.exe >"$work/zipped.exe" 2>/dev/null; then
        compare "Mevane.exe in Mevane.zip" "$work/zipped.exe" || differs=1
      else
        echo "Mevane.zip: holds no Mevane.exe"; differs=1
      fi ;;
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
  [ "$here" = "$version" ] || others+=("  $package: $version in BUILDINFO, $here here")
done < <(grep '^Package: ' "$folder/BUILDINFO")
if [ ${#others[@]} -gt 0 ]; then
  echo "Packages whose version here is not the recorded one:"
  printf '%s\n' "${others[@]}"
else
  echo "Every recorded package has the recorded version here."
fi
exit 1
