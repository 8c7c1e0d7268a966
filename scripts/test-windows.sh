#!/usr/bin/env bash
# Builds the Windows program and checks it under Wine: its unit tests and
# import table (CTest in build-windows/), then the process and end-to-end
# tests of the Linux test build driving quro-tunel.exe (QURO_PROGRAMA), so
# both programs answer the same tests byte for byte. Those tests come from the
# shared Linux build in build/ (scripts/test.sh makes it first; what is missing
# is built here); QURO_LINUX_BUILD names another directory for it, configured
# like build/ if it is not yet. Run as root. Non-zero on any failure.
set -euo pipefail
# shellcheck source=scripts/lib.sh
. "$(dirname "$0")/lib.sh"
cd "$quro_root"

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

banner "Windows unit tests and import table (under Wine)"
run_ctest build-windows

linux_tests="${QURO_LINUX_BUILD:-$linux_build}"
tests=(quro_ciclo_de_vida_processo_test quro_e2e_estado_test quro_e2e_relay_test quro_e2e_encerramento_test
  quro_e2e_falhas_test quro_e2e_pai_sem_leitura_test quro_e2e_nova_resolucao_test
  quro_e2e_caminho_estreito_test)
build_linux "$linux_tests" "${tests[@]}"

export QURO_PROGRAMA="$wine $quro_root/build-windows/quro-tunel.exe"
# The server makes the program's sockets in its own network namespace: the
# tests move it into theirs (tests/support/program_process.hpp), and each
# test program's end brings it back here.
export QURO_WINESERVER="$wineserver"
# Starts the program with a standard stream given no handle (Wine gives one
# even for a closed descriptor).
export QURO_LANCADOR_SEM_FLUXO="$quro_root/build-windows/tests/quro_lancador_sem_fluxo.exe"
failed=()
for test in "${tests[@]}"; do
  banner "$test against quro-tunel.exe (under Wine)"
  "$linux_tests/tests/$test" || failed+=("$test")
  "$wineserver" -k >/dev/null 2>&1 || true
  "$wineserver" -w || true
  "$wineserver" -p
done
[ "${#failed[@]}" -eq 0 ] || die "failed under Wine: ${failed[*]}"
banner "Windows: every test passed under Wine"
