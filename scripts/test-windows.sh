#!/usr/bin/env bash
# Builds the Windows program and checks it under Wine: its unit tests and
# import table (CTest in build-windows/), then the process and end-to-end
# tests of the Linux test build driving quro-tunel.exe (QURO_PROGRAMA), so
# both programs answer the same tests byte for byte. Needs the Linux build in
# build/ (scripts/test.sh makes it first); run as root. Non-zero on any failure.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

bash scripts/build-windows.sh

wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver64
export WINEDEBUG=-all
# A prefix of our own for this run; its server is stopped before it goes.
WINEPREFIX="$(mktemp -d /tmp/quro-wine-XXXXXX)"
export WINEPREFIX
cleanup() {
  "$wineserver" -k >/dev/null 2>&1 || true
  rm -rf "$WINEPREFIX"
}
trap cleanup EXIT
# The prefix's server starts first and stays up for the whole run (programs
# started while a server is coming up or going down can fail to load); then
# the prefix is created once, quietly (about 10 s), so no test sees its messages.
"$wineserver" -p
"$wine" wineboot --init >/dev/null 2>&1 || true

echo "== Windows unit tests and import table (under Wine)"
(cd build-windows && ctest --output-on-failure --timeout 600)

linux_build="${QURO_LINUX_BUILD:-$root/build}"
tests=(quro_ciclo_de_vida_processo_test quro_e2e_estado_test quro_e2e_relay_test quro_e2e_encerramento_test
  quro_e2e_falhas_test)
if [ ! -f "$linux_build/CMakeCache.txt" ]; then
  cmake -S . -B "$linux_build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$linux_build" -j2 --target "${tests[@]}"

export QURO_PROGRAMA="$wine $root/build-windows/quro-tunel.exe"
# Starts the program with a standard stream given no handle (Wine gives one
# even for a closed descriptor).
export QURO_LANCADOR_SEM_FLUXO="$root/build-windows/tests/quro_lancador_sem_fluxo.exe"
failed=()
for test in "${tests[@]}"; do
  echo "== $test against quro-tunel.exe (under Wine)"
  "$linux_build/tests/$test" || failed+=("$test")
done
if [ "${#failed[@]}" -gt 0 ]; then
  echo "Windows: failed under Wine: ${failed[*]}" >&2
  exit 1
fi
echo "Windows: every test passed under Wine"
