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
#
# With QURO_BENCH_PATHS=all (or a list of path numbers, "1,3"), it measures
# internet-like paths instead (see PATHS in bench/impairment_measure.py):
#   1. 30 ms round trip, 100 Mbit/s bottleneck, 50 ms tail-drop queue;
#   2. 100 ms round trip, no rate cap;
#   3. 30 ms, 1% random loss each way;
#   4. 30 ms, 0.2% loss, 100 Mbit/s bottleneck;
#   5. 40 ms, 20 Mbit/s, a queue of 30 datagrams, 0.1% loss;
#   6. 100 ms, no rate cap, but at most 600 datagrams in flight each way in the
#      relay's delay line and the rest dropped on arrival, as a policer drops
#      (loss with no queueing delay before it);
#   7. 1 ms, 5% random loss each way;
#   8. 1 ms, 1% random loss each way.
# For each path and direction, one transfer of up to QURO_BENCH_PATH_MB
# megabytes (default 80) or QURO_BENCH_PATH_SECONDS seconds (default 15),
# whichever ends first, on quro-tunel, on the reference route and on the
# reference without selective acknowledgements, one after the other (both
# routes stay up, the reference with a second client key): the throughput from
# the first byte on, the ratios against the reference and against the
# reference without selective acknowledgements, the longest time without
# progress on each route, and the datagrams the relay dropped each way (tail
# drops at the full queue or the full delay line, random losses, and any the
# relay lost by falling behind, which spoil the figure), and those dropped at
# full UDP receive buffers at either end of the tunnel. Each path takes about
# a minute and a half; all eight, about 12 minutes (a download row more for
# each further controller below: half a minute a path).
#
# QURO_BENCH_FAR_CC (default cubic) lists the kernel's congestion controllers
# the download server sends with ("cubic,bbr": a download row for each, on
# every route, so that each route's download meets the same far end). After
# the tables, each path's aims, PASS or MISS with the ratio: downloads on the
# clean and policed paths (1, 2, 6) at least 0.8 times the reference route's
# and no stall over 1 s; on the lossy paths (3, 4, 5, 7, 8), each way, at
# least the reference without selective acknowledgements. QURO_BENCH_TRACE=<file>
# makes the download server append its sending socket's state to the file
# every 0.1 s (see impairment_measure.py): what each far end's sender went
# through (recoveries, timeouts, its window).
#
# Each figure is printed beside the reference's, with the ratio. Traffic stays
# on loopback and inside the namespaces the script makes; everything it made
# is removed on exit.
set -euo pipefail
# shellcheck source=bench/bench_common.sh
. "$(dirname "$0")/bench_common.sh"

build=$(cd "${1:-$linux_build}" && pwd)
quro="$build/quro-tunel"
relay="$build/bench/impairment_relay"
measure="$quro_root/bench/impairment_measure.py"

require_root "namespaces and the gateway need it"
bench_require_built "$quro" "$relay"
require_commands wireguard-go wg python3

name="imp$$"
id=$(($$ % 100000))
ref_ns="quro-iref-$$"
ref_if="qiw$id"
ref_link="qil$id"
work=$(mktemp -d /tmp/quro-impairment-XXXXXX)
paths=${QURO_BENCH_PATHS:-}
[ "$paths" = all ] && paths=1,2,3,4,5,6,7,8
for path in ${paths//,/ }; do
    case $path in [1-8]) ;; *) die "no path $path (1 to 8, or all)" ;; esac
done
far_ccs=${QURO_BENCH_FAR_CC:-cubic}
for cc in ${far_ccs//,/ }; do
    grep -qw "$cc" /proc/sys/net/ipv4/tcp_available_congestion_control ||
        die "the kernel has no congestion controller $cc (it has: $(cat /proc/sys/net/ipv4/tcp_available_congestion_control))"
done
bench_begin "${QURO_BENCH_LIMIT:-900}" "$name" "$ref_ns" "$ref_if" "$work" # 15 minutes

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
    wait_for_line "$out" '^ready'
}

restart="bash -c '. \"$quro_root/scripts/testnet.sh\" && testnet_gateway_restart $name'"

banner "setting up: gateway, service"
testnet_gateway_up "$name" >/dev/null
service="$TESTNET_SERVICE_ADDRESS"
prefix="${TESTNET_GATEWAY_ADDRESS%.*}.0/24"
gateway_ip="${TESTNET_GATEWAY_ENDPOINT%:*}"
ip netns exec "$TESTNET_NS" python3 "$measure" serve "$service" 9 >"$work/server.out" 2>&1 &
pids+=($!)
wait_for_line "$work/server.out" ready

if [ -n "$paths" ]; then
    banner "quro-tunel and the reference route, both up (the reference with a second key)"
    bench_second_peer
    start_relay 5 "$work/relay-q" "$work/relay-q.out" "" 127.0.0.1 "$gateway_ip" "$TESTNET_LISTEN_PORT"
    q_endpoint=$(sed -n 's/^ready //p' "$work/relay-q.out")
    bench_quro_start "$quro" "$work" "$q_endpoint" "$prefix" "$service:9"
    q_port=$(testnet_pronto_ports "$work/quro.out" "$service:9")
    block="198.19.$((225 + id % 25))"
    bench_reference_link "$ref_ns" "$ref_link" "$block"
    start_relay 6 "$work/relay-r" "$work/relay-r.out" "$TESTNET_NS" "$block.1" 127.0.0.1 "$TESTNET_LISTEN_PORT"
    r_endpoint=$(sed -n 's/^ready //p' "$work/relay-r.out")
    bench_reference_adapter "$ref_ns" "$ref_if" "$r_endpoint" "$prefix" "$work" persistent-keepalive 25
    udp_drops() { # <ns, or "" for this one>: datagrams dropped at full UDP receive buffers
        { if [ -n "$1" ]; then ip netns exec "$1" cat /proc/net/snmp; else cat /proc/net/snmp; fi; } |
            awk '/^Udp:/ { if (!c) { for (i = 2; i <= NF; i++) if ($i == "RcvbufErrors") c = i }
                           else print $c }'
    }
    transfer() { # <route> <path> <U | D controller> <client ns, or ""> <address> <port> <control>
        local route=$1 path=$2 direction=$3 cc=$4 ns=$5 gw0 cl0 way
        shift 5
        way=$([ "$direction" = U ] && echo up || echo "down-$cc")
        gw0=$(udp_drops "$TESTNET_NS") cl0=$(udp_drops "$ns")
        if [ -n "$ns" ]; then
            ip netns exec "$ns" python3 "$measure" path "$route" "$path" "$direction" "$@" ${cc:+"$cc"}
        else
            python3 "$measure" path "$route" "$path" "$direction" "$@" ${cc:+"$cc"}
        fi | tee -a "$work/results" | awk '/_(mbits|stall) /'
        echo "$route p${path}_${way}_udpgw $(($(udp_drops "$TESTNET_NS") - gw0))" >>"$work/results"
        echo "$route p${path}_${way}_udpcl $(($(udp_drops "$ns") - cl0))" >>"$work/results"
    }
    : >"$work/results"
    for path in ${paths//,/ }; do
        for way in U ${far_ccs//,/ }; do
            if [ "$way" = U ]; then
                direction=U cc=""
                banner "path $path, upload"
            else
                direction=D cc=$way
                banner "path $path, download (the far end sends with $cc)"
            fi
            transfer quro "$path" "$direction" "$cc" "" 127.0.0.1 "$q_port" "$work/relay-q"
            for route in reference nosack; do
                ip netns exec "$ref_ns" sysctl -qw "net.ipv4.tcp_sack=$([ $route = nosack ] && echo 0 || echo 1)"
                transfer "$route" "$path" "$direction" "$cc" "$ref_ns" "$service" 9 "$work/relay-r"
            done
        done
    done
    printf 'sair\n' >&3
    exec 3>&-
    wait "$quro_pid" || true
    banner "results (the machine is shared, so figures vary from run to run)"
    python3 - "$work/results" "$quro_root/bench/impairment_measure.py" "$far_ccs" <<'PY'
import importlib.util, sys
found = importlib.util.spec_from_file_location("measure", sys.argv[2])
measure = importlib.util.module_from_spec(found)
found.loader.exec_module(measure)
rows = {}
for line in open(sys.argv[1]):
    route, name, value = line.split()
    rows[(route, name)] = value
routes = ("quro", "reference", "nosack")
paths = sorted({name.split("_")[0][1:] for _, name in rows})
ways = ["up"] + ["down-" + cc for cc in sys.argv[3].split(",")]
def get(route, name):
    return rows.get((route, name), "-")
def ratio(a, b):
    try:
        return "%.2f" % (float(a) / float(b))
    except (ValueError, ZeroDivisionError):
        return "-"
print("Throughput (Mbit/s, from the first byte) and the longest stall (s); ratio = quro-tunel /")
print("the reference route, and / the reference without selective acknowledgements")
print()
print("(down-<controller>: the far end sends with the kernel's controller of that name)")
print()
print("%-5s %-12s %8s %8s %8s %7s %7s   %6s %6s %6s" % (
    "path", "way", "quro", "ref.", "no SACK", "q/ref", "q/noS", "stall", "ref.", "noS"))
for path in paths:
    for way in ways:
        mbits = [get(r, "p%s_%s_mbits" % (path, way)) for r in routes]
        stall = [get(r, "p%s_%s_stall" % (path, way)) for r in routes]
        print("%-5s %-12s %8s %8s %8s %7s %7s   %6s %6s %6s" % (
            path, way, *mbits, ratio(mbits[0], mbits[1]), ratio(mbits[0], mbits[2]), *stall))
print()
print("Datagrams the relay dropped during each transfer, to the gateway / to the client:")
print("tail drops at the full queue or delay line, random losses, lost by the relay falling behind;")
print("then datagrams dropped at full UDP receive buffers elsewhere: in the gateway's")
print("namespace (its wireguard-go, and the reference's relay) and at the client's end")
print("(the reference's namespace; for quro-tunel the root namespace, shared with the host)")
print()
print("%-5s %-12s %-10s %15s %15s %13s %8s %8s" % (
    "path", "way", "route", "tail drops", "random", "behind", "gw UDP", "cl. UDP"))
for path in paths:
    for way in ways:
        for route in routes:
            cells = ["%s / %s" % (get(route, "p%s_%s_%s_up" % (path, way, what)),
                                  get(route, "p%s_%s_%s_down" % (path, way, what)))
                     for what in ("tail", "random", "behind")]
            cells += [get(route, "p%s_%s_%s" % (path, way, what)) for what in ("udpgw", "udpcl")]
            print("%-5s %-12s %-10s %15s %15s %13s %8s %8s" % (path, way, route, *cells))
print()
print("Aims, against the references of this run:")
for path in paths:
    print()
    print("path %s: %s" % (path, measure.PATHS[path][0]))
    for line in measure.aims(path, ways, get):
        print("  " + line)
PY
    exit 0
fi

banner "quro-tunel"
start_relay 5 "$work/relay-q" "$work/relay-q.out" "" 127.0.0.1 "$gateway_ip" "$TESTNET_LISTEN_PORT"
q_endpoint=$(sed -n 's/^ready //p' "$work/relay-q.out")
bench_quro_start "$quro" "$work" "$q_endpoint" "$prefix" "$service:9"
q_port=$(testnet_pronto_ports "$work/quro.out" "$service:9")
python3 "$measure" route quro 127.0.0.1 "$q_port" "$work/relay-q" "$restart" | tee "$work/results"
printf 'sair\n' >&3
exec 3>&-
wait "$quro_pid" || true

banner "reference route: wireguard-go client adapter, the kernel's TCP"
block="198.19.$((225 + id % 25))"
bench_reference_link "$ref_ns" "$ref_link" "$block"
start_relay 6 "$work/relay-r" "$work/relay-r.out" "$TESTNET_NS" "$block.1" 127.0.0.1 "$TESTNET_LISTEN_PORT"
r_endpoint=$(sed -n 's/^ready //p' "$work/relay-r.out")
bench_reference_adapter "$ref_ns" "$ref_if" "$r_endpoint" "$prefix" "$work" persistent-keepalive 25
ip netns exec "$ref_ns" python3 "$measure" route reference "$service" 9 "$work/relay-r" "$restart" |
    tee -a "$work/results"

if [ "${QURO_BENCH_ACKS_ONLY:-0}" != 1 ]; then
    banner "reference route without selective acknowledgements (what quro-tunel's peers get)"
    ip netns exec "$ref_ns" sysctl -qw net.ipv4.tcp_sack=0
    ip netns exec "$ref_ns" python3 "$measure" route nosack "$service" 9 "$work/relay-r" "$restart" loss |
        tee -a "$work/results"
fi

banner "results (ratio = quro-tunel / reference; the machine is shared, so figures vary)"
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
