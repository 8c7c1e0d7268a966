#!/usr/bin/env bash
# Bad-network bench: quro-tunel against the reference route, in one run, with
# one gateway (wireguard-go in a network namespace) and the same impairment
# relay in front of the gateway for each route. Run as root:
#
#   bash bench/impairment_bench.sh [build-dir]          (default: build)
#
# The reference route is a wireguard-go client adapter in a namespace of its
# own, with the kernel's TCP over it. Figures, for each route:
#   - datagrams sent back up the tunnel per thousand coming down during a
#     clean download (nearly all acknowledgements);
#   - seconds from the path's return until bytes move again, each way, after
#     the relay has dropped everything for 10 s in the middle of two flows
#     (one each way, at once, on a 100 Mbit/s path);
#   - seconds from the gateway's restart (same keys, every session lost)
#     until bytes move again, each way;
#   - throughput each way under 1% and 5% random loss in both directions, and
#     the reference's again with selective acknowledgements turned off in its
#     namespace (quro-tunel's stack offers none, so its peers send without).
# With QURO_BENCH_ACKS_ONLY=1, only the first figure is measured.
# Each figure is printed beside the reference's, with the ratio. Traffic stays
# on loopback and inside the namespaces the script makes; everything it made
# is removed on exit.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
quro="$build/quro-tunel"
relay="$build/bench/rele_impairment"
measure="$root/bench/impairment_measure.py"

[ "$(id -u)" -eq 0 ] || { echo "impairment_bench: run as root" >&2; exit 1; }
for tool in "$quro" "$relay"; do
    [ -x "$tool" ] || { echo "impairment_bench: $tool is missing; build first" >&2; exit 1; }
done
for tool in wireguard-go wg python3; do
    command -v "$tool" >/dev/null || { echo "impairment_bench: $tool is missing (scripts/install-deps.sh)" >&2; exit 1; }
done

# shellcheck source=scripts/testnet.sh
. "$root/scripts/testnet.sh"
name="imp$$"
id=$(($$ % 100000))
ref_ns="quro-iref-$$"
ref_if="qiw$id"
ref_link="qil$id"
work=$(mktemp -d /tmp/quro-impairment-XXXXXX)
# shellcheck source=bench/bench_common.sh
. "$root/bench/bench_common.sh"
bench_begin impairment_bench "${QURO_BENCH_LIMIT:-900}" "$name" "$ref_ns" "$ref_if" "$work" # 15 minutes

start_relay() { # <fd> <control fifo> <out file> <netns or ""> relay arguments...: a relay on fd
    local fd=$1 control=$2 out=$3 ns=$4
    shift 4
    mkfifo "$control"
    if [ -n "$ns" ]; then
        ip netns exec "$ns" "$relay" "$@" <"$control" >"$out" 2>&1 &
    else
        "$relay" "$@" <"$control" >"$out" 2>&1 &
    fi
    pids+=($!)
    eval "exec $fd>\"$control\""
    wait_for_line "$out" '^pronto'
}

restart="bash -c '. \"$root/scripts/testnet.sh\" && testnet_gateway_restart $name'"

echo "== setting up: gateway, service"
testnet_gateway_up "$name" >/dev/null
service="$TESTNET_SERVICE_ADDRESS"
prefix="${TESTNET_GATEWAY_ADDRESS%.*}.0/24"
gateway_ip="${TESTNET_GATEWAY_ENDPOINT%:*}"
ip netns exec "$TESTNET_NS" python3 "$measure" servidor "$service" 9 >"$work/server.out" 2>&1 &
pids+=($!)
wait_for_line "$work/server.out" pronto

echo "== quro-tunel"
start_relay 5 "$work/relay-q" "$work/relay-q.out" "" 127.0.0.1 "$gateway_ip" "$TESTNET_LISTEN_PORT"
q_endpoint=$(sed -n 's/^pronto //p' "$work/relay-q.out")
bench_quro_start "$quro" "$work" "$q_endpoint" "$prefix" "$service:9"
q_port=$(testnet_pronto_ports "$work/quro.out" "$service:9")
python3 "$measure" rota quro 127.0.0.1 "$q_port" "$work/relay-q" "$restart" | tee "$work/results"
printf 'sair\n' >&3
exec 3>&-
wait "$quro_pid" || true

echo "== reference route: wireguard-go client adapter, the kernel's TCP"
block="10.251.$((id % 250))"
bench_reference_link "$ref_ns" "$ref_link" "$block"
start_relay 6 "$work/relay-r" "$work/relay-r.out" "$TESTNET_NS" "$block.1" 127.0.0.1 "$TESTNET_LISTEN_PORT"
r_endpoint=$(sed -n 's/^pronto //p' "$work/relay-r.out")
bench_reference_adapter "$ref_ns" "$ref_if" "$r_endpoint" "$prefix" "$work" persistent-keepalive 25
ip netns exec "$ref_ns" python3 "$measure" rota reference "$service" 9 "$work/relay-r" "$restart" |
    tee -a "$work/results"

if [ "${QURO_BENCH_ACKS_ONLY:-0}" != 1 ]; then
    echo "== reference route without selective acknowledgements (what quro-tunel's peers get)"
    ip netns exec "$ref_ns" sysctl -qw net.ipv4.tcp_sack=0
    ip netns exec "$ref_ns" python3 "$measure" rota nosack "$service" 9 "$work/relay-r" "$restart" perdas |
        tee -a "$work/results"
fi

echo
echo "== results (ratio = quro-tunel / reference; the machine is shared, so figures vary)"
python3 - "$work/results" <<'PY'
import sys
rows, order = {}, []
for line in open(sys.argv[1]):
    route, name, value = line.split()
    if name not in rows:
        rows[name] = {}
        order.append(name)
    rows[name][route] = value
def ratio(a, b):
    try:
        return "%.2f" % (float(a) / float(b))
    except (ValueError, ZeroDivisionError):
        return "-"
print("%-48s %11s %11s %7s %13s %7s" % ("figure", "quro-tunel", "reference", "ratio",
                                          "ref. no SACK", "ratio"))
for name in order:
    q, r, n = (rows[name].get(route, "-") for route in ("quro", "reference", "nosack"))
    unit = ("Mbit/s" if name.endswith("mbits") else
            "datagrams up per 1000 down" if name == "download_acks" else "s")
    print("%-48s %11s %11s %7s %13s %7s" % (name.replace("_mbits", "") + " (" + unit + ")",
                                             q, r, ratio(q, r), n, ratio(q, n)))
PY
