#!/usr/bin/env bash
# Installs what is missing, checks the shell scripts and the C++ formatting,
# builds, and runs every test:
#   1. the Linux build (Release, warnings as errors) and all its tests: unit,
#      process, and system tests in network namespaces against the kernel's TCP
#      and the wireguard-go gateway;
#   2. the unit tests again under AddressSanitizer and UndefinedBehaviorSanitizer;
#   3. the fuzz targets, the ThreadSanitizer unit tests and the sanitized
#      program through tunnel sessions (scripts/test-hardening.sh);
#   4. the Windows build and its tests under Wine (scripts/test-windows.sh).
# QURO_SKIP_SANITIZERS=1 skips 2 and 3; QURO_SKIP_WINDOWS=1 skips 4.
set -euo pipefail
# shellcheck source=scripts/lib.sh
. "$(dirname "$0")/lib.sh"
cd "$quro_root"

banner "dependencies"
bash scripts/install-deps.sh

banner "shell scripts (shellcheck)"
shellcheck scripts/*.sh bench/*.sh

banner "C++ formatting (clang-format, .clang-format)"
git ls-files -z '*.cpp' '*.hpp' | xargs -0 clang-format --dry-run -Werror

banner "Linux build and tests"
build_linux "$linux_build"
run_ctest "$linux_build"

if [ "${QURO_SKIP_SANITIZERS:-0}" != 1 ]; then
  banner "unit tests under AddressSanitizer and UndefinedBehaviorSanitizer"
  cmake --preset asan >/dev/null
  cmake --build --preset asan -j "$quro_jobs"
  run_ctest build-asan -L unit

  banner "fuzzing, ThreadSanitizer, sanitized program"
  bash scripts/test-hardening.sh
fi

if [ "${QURO_SKIP_WINDOWS:-0}" != 1 ]; then
  banner "Windows build and tests under Wine"
  bash scripts/test-windows.sh
fi

banner "all tests passed"
