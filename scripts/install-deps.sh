#!/usr/bin/env bash
# Installs every build, test and demonstration dependency from Debian's
# packages. Safe to run any number of times.
set -euo pipefail

packages=(
  build-essential cmake pkg-config git
  libssl-dev libsodium-dev nlohmann-json3-dev libutf8proc-dev libasio-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  iproute2 wireguard-go wireguard-tools socat iperf3 python3 procps
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ "${#missing[@]}" -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "install-deps: run as root to install: ${missing[*]}" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
