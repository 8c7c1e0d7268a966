#!/usr/bin/env bash
# Shell code every script in scripts/ and bench/ shares. Source it first:
#
#   . "$(dirname "$0")/lib.sh"
#
# (The bench scripts get it through bench/bench_common.sh, their own layer.)
#
# Settings, each chosen here once:
#   quro_root            the checkout's root, absolute
#   quro_jobs            build and test parallelism: QURO_JOBS, or every core
#   quro_ctest_timeout   CTest's limit per test, in seconds
#   linux_build          the Linux build the scripts share (build/): the "dev"
#                        preset of CMakePresets.json, Release with warnings as
#                        errors; builds of another type (the presets asan,
#                        tsan, fuzz; Windows) use directories of their own
# Functions:
#   banner <text>                   a progress heading, with the seconds since
#                                   the outermost script began
#   note <text>                     a message on standard error, after the
#                                   script's name
#   die <text>                      note, then exit 1
#   require_root <why>              exits unless run as root
#   require_commands <command>...   exits unless each is on the PATH
#   install_packages <package>...   installs from Debian's archive the packages
#                                   not installed yet (as root)
#   build_linux <dir> [target...]   configures <dir> as the shared Linux build
#                                   unless it already is one, then builds the
#                                   targets (every target by default)
#   run_ctest <dir> [ctest option...]   CTest in <dir>, with the shared limit

quro_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
quro_jobs=${QURO_JOBS:-$(nproc)}
quro_ctest_timeout=900
# shellcheck disable=SC2034 # read by the scripts that source this file
linux_build="$quro_root/build"
# What the "dev" preset sets, to tell whether a directory is configured so.
linux_build_options=(-DCMAKE_BUILD_TYPE=Release -DQURO_WERROR=ON)

# Scripts started by another one count from the first one's start.
export QURO_RUN_START=${QURO_RUN_START:-$EPOCHSECONDS}
quro_script=$(basename "$0" .sh)

banner() {
  printf '\n== %s (%d s so far)\n' "$*" $((EPOCHSECONDS - QURO_RUN_START))
}

note() { echo "$quro_script: $*" >&2; }

die() {
  note "$@"
  exit 1
}

require_root() {
  [ "$(id -u)" -eq 0 ] || die "run as root ($*)"
}

require_commands() {
  local command
  for command in "$@"; do
    command -v "$command" >/dev/null || die "$command is missing (scripts/install-deps.sh)"
  done
}

package_installed() {
  local status
  status=$(dpkg-query -W -f='${Status}' "$1" 2>/dev/null) || return 1
  [ "$status" = "install ok installed" ]
}

install_packages() {
  local package missing=()
  for package in "$@"; do
    package_installed "$package" || missing+=("$package")
  done
  [ "${#missing[@]}" -gt 0 ] || return 0
  [ "$(id -u)" -eq 0 ] || die "run as root to install: ${missing[*]}"
  DEBIAN_FRONTEND=noninteractive apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# Whether <dir> is configured with every one of linux_build_options.
linux_build_configured() {
  local cache="$1/CMakeCache.txt" option name value
  [ -f "$cache" ] || return 1
  for option in "${linux_build_options[@]}"; do
    option=${option#-D}
    name=${option%%=*}
    value=${option#*=}
    grep -qE "^$name:[A-Z]+=$value\$" "$cache" || return 1
  done
}

build_linux() {
  local dir=$1
  shift
  if ! linux_build_configured "$dir"; then
    note "configuring $dir: preset dev (${linux_build_options[*]})"
    cmake -S "$quro_root" -B "$dir" --preset dev >/dev/null
  fi
  local targets=()
  [ "$#" -eq 0 ] || targets=(--target "$@")
  cmake --build "$dir" -j "$quro_jobs" "${targets[@]}"
}

run_ctest() {
  local dir=$1
  shift
  (cd "$dir" && ctest --output-on-failure --timeout "$quro_ctest_timeout" "$@")
}
