#!/usr/bin/env bash
# Demonstration, as root on a Debian 12 machine: installs and builds what is
# missing, brings up a local WireGuard gateway in a network namespace with a
# small web service behind it, starts quro-tunel with a real configuration
# line, fetches a page through the forwarded port, stops the program with
# "sair" and removes everything it made. With QURO_WINDOWS=1 it builds and runs
# the Windows program (build-windows/quro-tunel.exe) under Wine instead.
set -euo pipefail
# shellcheck source=scripts/lib.sh
. "$(dirname "$0")/lib.sh"
cd "$quro_root"

require_root "network namespaces and the gateway need it"

banner "dependencies"
bash scripts/install-deps.sh

# QURO_TUNEL may name another build of the program; otherwise build/ is
# brought up to date (only what is missing or out of date is built).
program=("${QURO_TUNEL:-build/quro-tunel}")
wine_prefix=""
if [ "${QURO_WINDOWS:-0}" = 1 ]; then
    banner "building the Windows program"
    bash scripts/build-windows.sh
    wine_prefix=$(mktemp -d /tmp/quro-demo-wine-XXXXXX)
    export WINEPREFIX="$wine_prefix" WINEDEBUG=-all
    banner "a Wine prefix of its own (the first start takes a few seconds)"
    /usr/lib/wine/wine64 wineboot --init >/dev/null 2>&1 || true
    program=(/usr/lib/wine/wine64 build-windows/quro-tunel.exe)
elif [ -z "${QURO_TUNEL:-}" ]; then
    banner "building"
    build_linux "$linux_build" quro-tunel
fi

# shellcheck source=scripts/testnet.sh
. scripts/testnet.sh
name="demo$$"
work=$(mktemp -d /tmp/quro-demo-XXXXXX)
program_pid=""
web_pid=""

cleanup() {
    exec 3>&- 2>/dev/null || true
    if [ -n "$program_pid" ] && kill -0 "$program_pid" 2>/dev/null; then
        kill "$program_pid" 2>/dev/null || true
    fi
    if [ -n "$web_pid" ]; then kill "$web_pid" 2>/dev/null || true; fi
    testnet_down "$name" >/dev/null 2>&1 || true
    if [ -n "$wine_prefix" ]; then
        /usr/lib/wine/wineserver64 -k >/dev/null 2>&1 || true
        rm -rf "$wine_prefix"
    fi
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

banner "gateway: wireguard-go in a network namespace, reachable over a veth pair"
testnet_gateway_up "$name"
echo "gateway endpoint    $TESTNET_GATEWAY_ENDPOINT"
echo "gateway address     $TESTNET_GATEWAY_ADDRESS (inside the tunnel)"
echo "this side's address $TESTNET_CLIENT_ADDRESS (inside the tunnel)"

banner "a small web service on $TESTNET_SERVICE_ADDRESS:8080, behind the gateway"
mkdir -p "$work/www"
printf '<!doctype html>\n<title>quro-tunel</title>\n<p>Olá! This page came through the tunnel.</p>\n' \
    >"$work/www/index.html"
ip netns exec "$TESTNET_NS" python3 -m http.server 8080 --bind "$TESTNET_SERVICE_ADDRESS" \
    --directory "$work/www" >"$work/web.log" 2>&1 &
web_pid=$!
for _ in $(seq 1 100); do
    ip netns exec "$TESTNET_NS" ss -Hltn "sport = :8080" | grep -q . && break
    sleep 0.1
done

destination="$TESTNET_SERVICE_ADDRESS:8080"
prefix="${TESTNET_GATEWAY_ADDRESS%.*}.0/24"
config=$(printf '{"chave_privada":"%s","endereco":"%s/32","peer":{"chave_publica":"%s","endpoint":"%s","allowed_ips":["%s"],"persistent_keepalive":25},"encaminhar":["%s"]}' \
    "$TESTNET_CLIENT_PRIVATE_KEY" "$TESTNET_CLIENT_ADDRESS" "$TESTNET_GATEWAY_PUBLIC_KEY" \
    "$TESTNET_GATEWAY_ENDPOINT" "$prefix" "$destination")

banner "starting ${program[*]} with this configuration line (private key masked)"
printf '%s\n' "${config/"$TESTNET_CLIENT_PRIVATE_KEY"/<oculta>}"
mkfifo "$work/stdin"
"${program[@]}" <"$work/stdin" >"$work/events" &
program_pid=$!
exec 3>"$work/stdin"
printf '%s\n' "$config" >&3

shown=0
show_events() { # prints the program's lines not shown yet
    local total
    total=$(wc -l <"$work/events")
    if [ "$total" -gt "$shown" ]; then
        sed -n "$((shown + 1)),${total}p" "$work/events" | sed 's/^/   quro-tunel> /'
        shown=$total
    fi
}

port=""
for _ in $(seq 1 200); do
    if grep -q '"evento":"erro"' "$work/events"; then show_events; exit 1; fi
    port=$(testnet_pronto_ports "$work/events" "$destination")
    [ -n "$port" ] && break
    sleep 0.05
done
show_events
if [ -z "$port" ] || [ "$port" = none ]; then
    die "no pronto event with a port for $destination"
fi

banner "fetching http://127.0.0.1:$port/ (forwarded to $destination)"
python3 - "$port" <<'PY'
import sys, urllib.request
with urllib.request.urlopen(f"http://127.0.0.1:{sys.argv[1]}/", timeout=30) as answer:
    print(f"   HTTP {answer.status}")
    for line in answer.read().decode("utf-8").splitlines():
        print("   | " + line)
PY

banner "waiting for a status event (every 5 seconds)"
for _ in $(seq 1 80); do
    grep -q '"evento":"estado"' "$work/events" && break
    sleep 0.1
done
show_events
echo "   gateway's last handshake: $(testnet_latest_handshake "$name") (Unix seconds)"

banner "stopping with \"sair\""
printf 'sair\n' >&3
status=0
wait "$program_pid" || status=$?
program_pid=""
show_events
echo "   exit status $status"
