# Sourced by build.sh, test.sh, scripts/verify-release.sh, bench/run.sh and docs/take-screenshot.sh.
#
#   ensure_packages [--no-install-recommends] PACKAGE[=CHECK]...
#
# Each PACKAGE is a Debian package name; CHECK, what shows it is there on a host without apt-get: a
# command on PATH (by default the package's name), an absolute path that must exist, or "@" and a
# shell function that succeeds when it is there and otherwise prints what is missing. With apt-get,
# installs those not installed (as root, else through sudo where this user may use it), or gives a
# user who cannot install the one line to run as root; without apt-get, names all that are missing.
# What cannot be installed ends the script with status 1. --no-install-recommends: apt-get installs
# these without the packages they recommend.
ensure_packages() {
  local entry package check what missing=() options=()
  if [ "${1:-}" = --no-install-recommends ]; then
    options=(--no-install-recommends)
    shift
  fi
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
    [ "$(package_version "$package")" != "not installed" ] || missing+=("$package")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  local sudo=()
  if [ "$(id -u)" -ne 0 ]; then
    if ! may_use_sudo; then
      echo "${0##*/}: these packages are missing, and this user cannot install them. As root, run:" >&2
      # A container image comes with empty package lists.
      echo "apt-get update && apt-get install ${options[*]}${options[*]:+ }${missing[*]}" >&2
      exit 1
    fi
    sudo=(sudo)
  fi
  echo "Installing ${missing[*]}"
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${options[@]}" "${missing[@]}" \
    >/dev/null
}

# Whether this user can run apt-get through sudo: without a password, or at a terminal as a member
# of a group that Debian's and Ubuntu's sudoers let in. Asks for no password itself.
may_use_sudo() {
  command -v sudo >/dev/null 2>&1 || return 1
  sudo -n true >/dev/null 2>&1 && return 0
  [ -t 0 ] && id -nG | tr ' ' '\n' | grep -qx -E 'sudo|admin|wheel'
}

# package_version PACKAGE: prints its installed version, "not installed", or "unknown" on a host
# without dpkg.
package_version() {
  command -v dpkg-query >/dev/null 2>&1 || { echo unknown; return 0; }
  local status
  status=$(dpkg-query -W -f='${db:Status-Status} ${Version}' "$1" 2>/dev/null) || status=""
  case $status in
    "installed "*) echo "${status#installed }" ;;
    *) echo "not installed" ;;
  esac
}

# What the release check runs, for ensure_packages: Debian's Python with the modules that read
# signatures, the signature tools and the system's roots.
release_check_packages=(python3 python3-asn1crypto=@asn1crypto_importable
  python3-cryptography=@cryptography_importable ca-certificates=/etc/ssl/certs/ca-certificates.crt
  git util-linux=setpriv openssl osslsigncode zip)
python_module_importable() {  # module
  /usr/bin/python3 -c "import $1" >/dev/null 2>&1 && return 0
  echo "the Python module $1, for /usr/bin/python3"
  return 1
}
asn1crypto_importable() { python_module_importable asn1crypto; }
cryptography_importable() { python_module_importable cryptography; }
# OpenSSL's PKCS#11 engine, through which osslsigncode reaches a token, wherever OpenSSL keeps it.
pkcs11_engine_there() {
  local engine
  for engine in /usr/lib/*/engines-*/pkcs11.so /usr/lib64/engines-*/pkcs11.so \
                /usr/lib/engines-*/pkcs11.so; do
    [ ! -e "$engine" ] || return 0
  done
  echo "OpenSSL's PKCS#11 engine, pkcs11.so"
  return 1
}
