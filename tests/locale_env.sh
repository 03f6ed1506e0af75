#!/usr/bin/env bash
# Runs a command with no LANG, LANGUAGE or LC_* but the ones given, and
# only PATH and HOME besides: as cron, `env -i` or `su -` on a minimal
# system would run it, or with the locale a user hands on.
#   locale_env.sh [NAME=VALUE...] COMMAND [ARGS...]
set -euo pipefail
settings=()
while [[ ${1:-} == *=* ]]; do settings+=("$1"); shift; done
for setting in "${settings[@]}"; do
  # A row meant to show a locale that is missing shows nothing where it is
  # installed: say so rather than pass unseen.
  value=${setting#*=}
  if [[ $value == *.* ]] && locale -a 2>/dev/null | grep -qix "${value%%.*}.utf-\?8"; then
    echo "note: $value is installed here, so this run does not show a missing locale" >&2
  fi
done
exec env -i PATH="$PATH" HOME="${HOME:-/root}" "${settings[@]}" "$@"
