#!/usr/bin/env bash
# ensure_packages (scripts/packages.sh) as root, as a user who may use sudo
# and as one who may not, against stand-ins for apt-get, dpkg-query, id and
# sudo that record what they were asked to do. The package "present" is
# installed; "absent-one" and "absent-two" are not.
#   packages_test.sh WORK_FOLDER
set -uo pipefail
work=$1
source_tree=$(cd "$(dirname "$0")/../.." && pwd)
failures=0
ok() { echo "ok: $1"; }
bad() { echo "FAIL: $1"; failures=$((failures + 1)); }

rm -rf "$work"
mkdir -p "$work/bin"
bin=$work/bin
for tool in grep tr env cat; do ln -s "$(command -v "$tool")" "$bin/$tool"; done
cat >"$bin/apt-get" <<'TOOL'
#!/bin/bash
echo "apt-get $*" >>"$CALLS"
TOOL
cat >"$bin/dpkg-query" <<'TOOL'
#!/bin/bash
[ "${!#}" = present ] || exit 1
printf 'installed 1.0'
TOOL
cat >"$bin/id" <<'TOOL'
#!/bin/bash
case $1 in -u) echo "$FAKE_UID" ;; -nG) echo "$FAKE_GROUPS" ;; esac
TOOL
# SUDO_MODE: nopasswd runs anything; password refuses -n, as sudo does
# when it would have to ask.
cat >"$bin/sudo" <<'TOOL'
#!/bin/bash
if [ "$1" = -n ]; then
  [ "$SUDO_MODE" = nopasswd ] || exit 1
  shift
  [ "$1" != true ] || exit 0
fi
echo "sudo $*" >>"$CALLS"
exec "$@"
TOOL
chmod +x "$bin"/*
mkdir -p "$work/no-sudo"
for tool in "$bin"/*; do [ "${tool##*/}" = sudo ] || ln -s "$tool" "$work/no-sudo/"; done

# Name | uid | groups | sudo (nopasswd, password, none) | at a terminal |
# packages | exit status | the calls made, joined by ";" | a line the
# output must hold. With "password", the stand-in sudo refuses -n, as sudo
# does when it would have to ask, and otherwise goes on as if the password
# had been typed.
sudo_calls="sudo env DEBIAN_FRONTEND=noninteractive apt-get update -qq;apt-get update -qq;sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq absent-one absent-two;apt-get install -y -qq absent-one absent-two"
rows=(
  "root installs what is missing|0|root|none|no|present absent-one absent-two|0|apt-get update -qq;apt-get install -y -qq absent-one absent-two|Installing absent-one absent-two"
  "a user with sudo installs through it|1000|joueur|nopasswd|no|present absent-one absent-two|0|$sudo_calls|Installing absent-one absent-two"
  "a user without sudo is told the line to run|1000|joueur|none|no|absent-one present absent-two|1||apt-get update && apt-get install absent-one absent-two"
  "a sudoer with no terminal to type a password in is told the line|1000|joueur sudo|password|no|absent-one absent-two|1||apt-get update && apt-get install absent-one absent-two"
  "a sudoer at a terminal is asked by sudo|1000|joueur sudo|password|yes|absent-one absent-two|0|$sudo_calls|Installing absent-one absent-two"
  "a user who lacks nothing needs nothing|1000|joueur|none|no|present|0||"
  "root installs without the recommended packages when told|0|root|none|no|--no-install-recommends present absent-one|0|apt-get update -qq;apt-get install -y -qq --no-install-recommends absent-one|Installing absent-one"
  "a user without sudo is told the line without the recommended packages|1000|joueur|none|no|--no-install-recommends absent-one|1||apt-get update && apt-get install --no-install-recommends absent-one"
)
for row in "${rows[@]}"; do
  IFS='|' read -r name uid groups sudo terminal packages expected_status expected_calls expected_line <<<"$row"
  calls=$work/calls
  : >"$calls"
  path=$bin
  [ "$sudo" != none ] || path=$work/no-sudo
  ensure=(env CALLS="$calls" FAKE_UID="$uid" FAKE_GROUPS="$groups" SUDO_MODE="$sudo" PATH="$path"
          /bin/bash -c '. "$1"; shift; ensure_packages "$@"' packages
          "$source_tree/scripts/packages.sh" $packages)
  status=0
  if [ "$terminal" = yes ]; then
    # On a pseudo-terminal of its own, as at a login; script gives back the
    # exit status, and the terminal's line ends lose their carriage return.
    output=$(script -qec "$(printf '%q ' "${ensure[@]}")" /dev/null 2>&1 </dev/null) || status=$?
    output=${output//$'\r'/}
  else
    output=$("${ensure[@]}" 2>&1 </dev/null) || status=$?
  fi
  got_calls=$(paste -sd ';' "$calls")
  if [ "$status" != "$expected_status" ]; then
    bad "$name: exit $status, wanted $expected_status: $output"
  elif [ "$got_calls" != "$expected_calls" ]; then
    bad "$name: ran '$got_calls', wanted '$expected_calls'"
  elif [ -n "$expected_line" ] && ! grep -qxF -- "$expected_line" <<<"$output"; then
    bad "$name: said '$output', wanted the line '$expected_line'"
  else
    ok "$name"
  fi
done

echo "packages: $failures failed"
[ "$failures" -eq 0 ]
