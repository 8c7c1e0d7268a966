#!/usr/bin/env bash
# Installs every build, test and demonstration dependency from Debian's
# packages. Safe to run any number of times.
set -euo pipefail
# shellcheck source=scripts/lib.sh
. "$(dirname "$0")/lib.sh"

install_packages \
  build-essential cmake pkg-config git \
  libssl-dev libsodium-dev nlohmann-json3-dev libutf8proc-dev libasio-dev \
  googletest libgtest-dev libgmock-dev libbenchmark-dev \
  iproute2 nftables wireguard-go wireguard-tools socat iperf3 python3 procps \
  shellcheck clang-format
