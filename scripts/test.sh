#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test. Then builds the unit
# tests once more under AddressSanitizer and UndefinedBehaviorSanitizer and runs them.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
jobs=$(nproc)

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$jobs"
(cd build && ctest --output-on-failure --timeout 600)

if [ "${QURO_SKIP_SANITIZERS:-0}" != 1 ]; then
  cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DQURO_SANITIZE=ON -DQURO_BENCHMARKS=OFF -DQURO_SYSTEM_TESTS=OFF >/dev/null
  cmake --build build-asan -j "$jobs"
  (cd build-asan && ctest --output-on-failure --timeout 600 -L unit)
fi
