#!/usr/bin/env bash
# The checks that keep the program honest, after the ordinary tests:
#   1. each libFuzzer target for a bounded time (QURO_FUZZ_SEGUNDOS, 60 by
#      default) from its seed corpus in fuzz/corpus plus a scratch corpus
#      outside the checkout, under AddressSanitizer and UndefinedBehaviorSanitizer;
#   2. the unit tests (stack, engine and forwarders together in memory
#      included) built with ThreadSanitizer;
#   3. the program built with AddressSanitizer, run through short tunnel
#      sessions against the real gateway in network namespaces (start, relay
#      connections, "sair"), so leaks and use-after-free at shut-down show.
# Installs what it needs; runs as root with no input; exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
extra=(clang-19 libclang-rt-19-dev)
missing=()
for p in "${extra[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

jobs=$(nproc)
segundos=${QURO_FUZZ_SEGUNDOS:-60}
trabalho=${QURO_FUZZ_TRABALHO:-/var/tmp/quro-fuzz}
symbolizer=$(command -v llvm-symbolizer-19 || command -v llvm-symbolizer || true)
if [ -n "$symbolizer" ]; then
  export ASAN_SYMBOLIZER_PATH=$symbolizer UBSAN_SYMBOLIZER_PATH=$symbolizer
fi
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
inicio=$SECONDS

echo "== fuzzing: ${segundos}s per target"
cmake -S . -B build-fuzz -DQURO_FUZZ=ON -DCMAKE_CXX_COMPILER=clang++-19 \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-fuzz -j "$jobs"
for alvo in fuzz/corpus/*/; do
  alvo=$(basename "$alvo")
  mkdir -p "$trabalho/$alvo" "$trabalho/falhas"
  "build-fuzz/fuzz/$alvo" -max_total_time="$segundos" -print_final_stats=1 \
    -artifact_prefix="$trabalho/falhas/$alvo-" "$trabalho/$alvo" "fuzz/corpus/$alvo" \
    >"$trabalho/$alvo.log" 2>&1 || { tail -60 "$trabalho/$alvo.log"; exit 1; }
  echo "$alvo: $(grep -o 'number_of_executed_units: [0-9]*' "$trabalho/$alvo.log")"
done

echo "== ThreadSanitizer: unit tests"
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQURO_TSAN=ON \
  -DQURO_SYSTEM_TESTS=OFF -DQURO_BENCHMARKS=OFF >/dev/null
cmake --build build-tsan -j "$jobs"
(cd build-tsan && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --output-on-failure --timeout 900 -L unit -j "$jobs")

echo "== AddressSanitizer: the program through tunnel sessions"
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DQURO_SANITIZE=ON -DQURO_BENCHMARKS=OFF \
  -DQURO_SYSTEM_TESTS=OFF >/dev/null
cmake --build build-asan -j "$jobs" --target quro-tunel
[ -f build/CMakeCache.txt ] || cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$jobs" --target quro_e2e_encerramento_test quro_e2e_relay_test \
  quro_e2e_memoria_test
export QURO_PROGRAMA=$PWD/build-asan/quro-tunel
build/tests/quro_e2e_encerramento_test
build/tests/quro_e2e_relay_test
QURO_CHURN_CONEXOES=1500 QURO_CHURN_SILENCIO_S=0 build/tests/quro_e2e_memoria_test

echo "test-hardening: all clean in $((SECONDS - inicio)) s"
