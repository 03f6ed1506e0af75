#!/usr/bin/env bash
# Runs a command as cron, `env -i` or `su -` on a minimal system would:
# with no LANG, LANGUAGE or LC_* at all, only PATH and HOME.
#   without_locale.sh COMMAND [ARGS...]
set -euo pipefail
exec env -i PATH="$PATH" HOME="${HOME:-/root}" "$@"
