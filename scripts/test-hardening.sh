#!/usr/bin/env bash
# The checks that keep the program honest, after the ordinary tests:
#   1. each libFuzzer target for a bounded time (QURO_FUZZ_SECONDS, 60 by
#      default) from its seed corpus in fuzz/corpus plus a scratch corpus
#      outside the checkout, under AddressSanitizer and UndefinedBehaviorSanitizer;
#   2. the unit tests (stack, engine and forwarders together in memory
#      included) built with ThreadSanitizer;
#   3. the program built with AddressSanitizer, run through short tunnel
#      sessions against the real gateway in network namespaces (start, relay
#      connections, "sair"), so leaks and use-after-free at shut-down show.
# Installs what it needs; runs as root with no input; exits non-zero on any failure.
# The scratch corpora and any crash inputs go under QURO_FUZZ_DIR
# (/var/tmp/quro-fuzz by default).
set -euo pipefail
# shellcheck source=scripts/lib.sh
. "$(dirname "$0")/lib.sh"
cd "$quro_root"

bash scripts/install-deps.sh
install_packages clang-19 libclang-rt-19-dev

seconds=${QURO_FUZZ_SECONDS:-60}
fuzz_dir=${QURO_FUZZ_DIR:-/var/tmp/quro-fuzz}
symbolizer=$(command -v llvm-symbolizer-19 || command -v llvm-symbolizer || true)
if [ -n "$symbolizer" ]; then
  export ASAN_SYMBOLIZER_PATH=$symbolizer UBSAN_SYMBOLIZER_PATH=$symbolizer
fi
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

banner "fuzzing: ${seconds}s per target"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$quro_jobs"
for target in fuzz/corpus/*/; do
  target=$(basename "$target")
  mkdir -p "$fuzz_dir/$target" "$fuzz_dir/crashes"
  "build-fuzz/fuzz/$target" -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix="$fuzz_dir/crashes/$target-" "$fuzz_dir/$target" "fuzz/corpus/$target" \
    >"$fuzz_dir/$target.log" 2>&1 || { tail -60 "$fuzz_dir/$target.log"; exit 1; }
  echo "$target: $(grep -o 'number_of_executed_units: [0-9]*' "$fuzz_dir/$target.log")"
done

banner "ThreadSanitizer: unit tests"
cmake --preset tsan >/dev/null
cmake --build --preset tsan -j "$quro_jobs"
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 run_ctest build-tsan -L unit -j "$quro_jobs"

banner "AddressSanitizer: the program through tunnel sessions"
cmake --preset asan >/dev/null
cmake --build --preset asan -j "$quro_jobs" --target quro-tunel
# The test drivers come from the shared Linux build; the program they start is
# the sanitized one.
build_linux "$linux_build" quro_e2e_encerramento_test quro_e2e_relay_test quro_e2e_memoria_test
export QURO_PROGRAMA=$PWD/build-asan/quro-tunel
"$linux_build/tests/quro_e2e_encerramento_test"
"$linux_build/tests/quro_e2e_relay_test"
QURO_CHURN_CONEXOES=1500 QURO_CHURN_SILENCIO_S=0 "$linux_build/tests/quro_e2e_memoria_test"

banner "hardening checks all clean"
