# Sourced by build.sh and test.sh.
#
#   ensure_packages PACKAGE[=CHECK]...
#
# Each PACKAGE is a Debian package name. CHECK says what shows it is there
# on a host without apt-get: a command on PATH (the package's own name when
# no CHECK is given), an absolute path that must exist, or "@" and a shell
# function that succeeds when it is there and otherwise prints what is
# missing.
#
# With apt-get: installs those of the packages that are not installed, so
# that a machine that has them all pays nothing. Without apt-get: installs
# nothing, checks every one, and when any is missing names them all and
# exits with status 1.
ensure_packages() {
  local entry package check what missing=()
  if ! command -v apt-get >/dev/null 2>&1; then
    for entry in "$@"; do
      package=${entry%%=*} check=${entry#*=}
      case $check in
        @*) what=$("${check#@}") && continue ;;
        /*) [ -e "$check" ] && continue; what="the file $check" ;;
        *) command -v "$check" >/dev/null 2>&1 && continue; what="the command $check" ;;
      esac
      missing+=("$what (Debian's $package)")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "${0##*/}: this host has no apt-get to install what is missing:" >&2
    printf '  %s\n' "${missing[@]}" >&2
    echo "Install these, then run ${0##*/} again." >&2
    exit 1
  fi
  for entry in "$@"; do
    package=${entry%%=*}
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'ok installed' ||
      missing+=("$package")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing ${missing[*]}"
  local sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
}
