#!/usr/bin/env bash
# Tunnel bench: quro-tunel against the reference route, in one run, with one
# gateway (wireguard-go in a network namespace). Run as root:
#
#   bash bench/tunnel_bench.sh [build-dir]          (default: build)
#   bash bench/tunnel_bench.sh --before <build-dir A> <build-dir B>
#
# Figures, for quro-tunel and for the reference route (a wireguard-go client
# adapter in a namespace of its own, with socat forwarding a loopback port over
# it; the bare adapter too, for connection set-up):
#   - bulk TCP throughput each way (iperf3, QURO_BENCH_BULK bytes, default 300M)
#   - process CPU per MB moved each way, against ChaCha20-Poly1305's own CPU
#     per MB on 1,420-byte packets (openssl speed, one core, same run)
#   - datagrams sent back up the tunnel per 100 MiB downloaded (as the gateway's
#     namespace counts them arriving, during the download)
#   - connection set-up: connect + 1-byte echo, median and 99th percentile over
#     QURO_BENCH_CONNS connections per route and round (default 1000), the
#     routes taking turns connection by connection; alone, and with a bulk
#     download running on quro-tunel and on the bare adapter at once
#   - resident memory while QURO_BENCH_HELD relayed connections are open, each
#     proven with an echo (default 10000; the reference, which forks a socat per
#     connection, holds QURO_BENCH_REF_HELD, default 1000), and per connection
#   - start-up to "pronto" with 20 destinations, median of 10 starts
# Both routes are up at once (the reference with a second peer of the same
# gateway), and the transfers and set-up runs alternate between them over
# QURO_BENCH_ROUNDS rounds (default 3), so that both see the same moments of a
# machine whose speed wanders; each figure is the median over the rounds, and
# each round's figures are printed too. The raw AEAD is measured in every
# round, just before quro-tunel's transfers, and the CPU ratio is the median of
# the rounds' ratios. The bare adapter's own bulk rate (the reference route
# without socat) shows what the gateway itself allows.
# Each figure is printed with its ratio to the reference.
#
# With --before, two builds are compared (A, for example the commit before a
# change, and B, the one after): both programs are up at once (B with a third
# client key of the gateway), and in every round each figure is measured on A
# and then on B, right next to each other and to the reference's, so that the
# machine's wandering speed falls on both alike. The table gives, per figure,
# A's and B's medians, B/A, and each build's ratio to the reference route
# measured in the same rounds (set-up under bulk against the bare adapter's
# figure beside that build's own load). The bench helper comes from A's build.
#
# Traffic stays on
# loopback and inside the namespaces the script makes; everything it made is
# removed on exit.
set -euo pipefail
# shellcheck source=bench/bench_common.sh
. "$(dirname "$0")/bench_common.sh"

if [ "${1:-}" = --before ]; then
    [ $# -eq 3 ] || die "usage: bash bench/tunnel_bench.sh --before <build-dir A> <build-dir B>"
    builds=("$(cd "$2" && pwd)" "$(cd "$3" && pwd)")
    labels=(qa qb) # A's figures and B's
else
    builds=("$(cd "${1:-$linux_build}" && pwd)")
    labels=(q)
fi
# The helper speaks this script's commands: it comes from the last build
# given (with --before, B, the newer one).
helper="${builds[-1]}/bench/bench_tcp"
bulk=${QURO_BENCH_BULK:-300M}
conns=${QURO_BENCH_CONNS:-1000}
held=${QURO_BENCH_HELD:-10000}
rounds=${QURO_BENCH_ROUNDS:-3}
ref_held=${QURO_BENCH_REF_HELD:-1000}
limit=180 # seconds, per measurement

require_root "namespaces and the gateway need it"
for build in "${builds[@]}"; do bench_require_built "$build/quro-tunel"; done
bench_require_built "$helper"
require_commands iperf3 socat wireguard-go wg python3
bench_raise_file_limit "$held"

name="bench$$"
id=$(($$ % 100000))
ref_ns="quro-bref-$$"
ref_if="qbw$id"
ref_link="qbl$id"
work=$(mktemp -d /tmp/quro-bench-XXXXXX)
bench_begin "${QURO_BENCH_LIMIT:-1200}" "$name" "$ref_ns" "$ref_if" "$work" # 20 minutes

iperf_mbits() { # iperf3 arguments...: prints the received rate in Mbit/s
    timeout "$limit" iperf3 "$@" -n "$bulk" -J >"$work/iperf.json"
    python3 -c 'import json,sys; print("%.1f" % (json.load(open(sys.argv[1]))["end"]["sum_received"]["bits_per_second"] / 1e6))' \
        "$work/iperf.json"
}

rss_kb() { # pids...: total resident memory in KiB
    local total=0 pid kb
    for pid in "$@"; do
        kb=$(awk '/^VmRSS:/ { print $2 }' "/proc/$pid/status" 2>/dev/null || true)
        total=$((total + ${kb:-0}))
    done
    echo "$total"
}

cpu_ticks() { # <pid>: user + system CPU so far, in clock ticks
    awk '{ print $14 + $15 }' "/proc/$1/stat"
}

ms_per_mb() { # <ticks> <bytes>: CPU milliseconds per 10^6 bytes
    python3 -c 'import os, sys; t, b = map(float, sys.argv[1:]); print("%.3f" % (t * 1000 / os.sysconf("SC_CLK_TCK") / (b / 1e6)))' "$1" "$2"
}

bulk_bytes() { # the size of $bulk in bytes (iperf3's K/M/G are powers of 1024)
    python3 -c 'import sys; v = sys.argv[1]; m = {"K": 1 << 10, "M": 1 << 20, "G": 1 << 30}; print(int(float(v[:-1]) * m[v[-1].upper()]) if v[-1].upper() in m else int(v))' "$bulk"
}

gateway_datagrams() { # UDP datagrams the gateway's namespace has received so far
    ip netns exec "$TESTNET_NS" cat /proc/net/snmp | awk '/^Udp:/ && $2 ~ /^[0-9]+$/ { print $2 }'
}

setup_times() { # alternating arguments: set-up times over the routes in turn, a line per route
    timeout "$limit" "$helper" alternating "$conns" "$@"
}

setup_under_load() { # <quro-tunel's iperf3 port> routes...: the same, with a bulk download running
    # on that quro-tunel and on the bare adapter
    iperf3 -c 127.0.0.1 -p "$1" -R -t 60 >/dev/null 2>&1 &
    local quro_load=$!
    ip netns exec "$ref_ns" iperf3 -c "$service" -p 5202 -R -t 60 >/dev/null 2>&1 &
    local bare_load=$!
    sleep 1
    setup_times "${@:2}"
    kill "$quro_load" "$bare_load" 2>/dev/null || true
    wait "$quro_load" "$bare_load" 2>/dev/null || true
    sleep 1 # each iperf3 server takes the next test only once this one is over
}

hold_connections() { # <netns or ""> <address> <port> <count>: opens connections on fd 4
    rm -f "$work/hold.in" "$work/hold.out"
    mkfifo "$work/hold.in"
    if [ -n "$1" ]; then
        ip netns exec "$1" "$helper" hold "$2" "$3" "$4" <"$work/hold.in" >"$work/hold.out" &
    else
        "$helper" hold "$2" "$3" "$4" <"$work/hold.in" >"$work/hold.out" &
    fi
    pids+=($!)
    exec 4>"$work/hold.in"
    wait_for_line "$work/hold.out" '^open'
}

release_connections() {
    exec 4>&-
    sleep 1
}

banner "setting up: gateway, services"
testnet_gateway_up "$name" >/dev/null
service="$TESTNET_SERVICE_ADDRESS"
prefix="${TESTNET_GATEWAY_ADDRESS%.*}.0/24"
for port in 5201 5202; do # quro-tunel's and the bare adapter's, for bulk beside set-up
    ip netns exec "$TESTNET_NS" iperf3 -s -B "$service" -p "$port" >/dev/null 2>&1 &
    pids+=($!)
done
ip netns exec "$TESTNET_NS" "$helper" echo "$service" 7 >"$work/echo.out" 2>&1 &
pids+=($!)
wait_for_line "$work/echo.out" ready
sleep 0.5 # iperf3 server start-up

declare -A q qa qb r b b_qa b_qb
declare -A quro_of pid_of fd_of iperf_of echo_of name_of=([qa]=A [qb]=B)
bytes=$(bulk_bytes)

aead_ms_per_mb() { # ChaCha20-Poly1305 on 1,420-byte packets, one core, 1 s
    local rate
    rate=$(openssl speed -evp chacha20-poly1305 -bytes 1420 -seconds 1 -mr 2>/dev/null |
        awk -F: '/^\+F:/ { print $NF }')
    python3 -c 'import sys; print("%.3f" % (1000 / (float(sys.argv[1]) / 1e6)))' "$rate"
}

ratio() { # <a> <b>: a / b, or "-" when either is missing
    python3 -c '
import sys
try:
    a, b = map(float, sys.argv[1:])
    print("%.2f" % (a / b) if b else "-")
except ValueError:
    print("-")' "$1" "$2"
}

median() { # values...: their median, or "-" when there are none
    python3 -c '
import statistics, sys
v = [float(x) for x in sys.argv[1:] if x not in ("", "-")]
print(("%.3f" % statistics.median(v)).rstrip("0").rstrip(".") if v else "-")' "$@"
}

latest() { # <array> <key>: the value the latest round added
    local -n from=$1
    awk '{ print $NF }' <<<"${from[$2]}"
}

add() { # <array> <key> <value>: appends a round's value to "<key>" of the array
    local -n into=$1
    into[$2]="${into[$2]:-} $3"
}

put() { # <array> <key> <value>: sets "<key>" of the array
    local -n to=$1
    # shellcheck disable=SC2034 # "to" names the caller's array
    to[$2]=$3
}

in_ref() { ip netns exec "$ref_ns" "$@"; }

for i in "${!labels[@]}"; do
    label=${labels[$i]}
    quro_of[$label]="${builds[$i]}/quro-tunel"
    if [ "$i" -gt 0 ]; then
        # Each build its own client of the gateway: both are up at once.
        fd_of[${labels[0]}]=7
        exec 7>&3 3>&-
        bench_add_peer $((3 + i))
        QURO_PRIVATE_KEY=$PEER_PRIVATE_KEY QURO_ADDRESS=$PEER_ADDRESS
    fi
    banner "quro-tunel${name_of[$label]:+ ${name_of[$label]}}: ${quro_of[$label]}"
    mkdir "$work/$label"
    bench_quro_start "${quro_of[$label]}" "$work/$label" "$TESTNET_GATEWAY_ENDPOINT" "$prefix" "$service:5201" "$service:7"
    pid_of[$label]=$quro_pid
    fd_of[$label]=3
    read -r "iperf_of[$label]" "echo_of[$label]" < <(testnet_pronto_ports "$work/$label/quro.out" "$service:5201" "$service:7")
done

banner "reference route: wireguard-go client adapter + socat, a second peer of the gateway"
bench_second_peer
block="198.19.$((200 + id % 25))"
bench_reference_link "$ref_ns" "$ref_link" "$block"
bench_reference_adapter "$ref_ns" "$ref_if" "$block.1:$TESTNET_LISTEN_PORT" "$prefix" "$work"
for port in 5201 7; do
    in_ref socat "TCP-LISTEN:1$port,bind=127.0.0.1,reuseaddr,fork,backlog=4096" \
        "TCP:$service:$port" >/dev/null 2>&1 &
    pids+=($!)
done
for _ in $(seq 1 200); do
    in_ref ss -Hltn "sport = :17" | grep -q . && break
    sleep 0.05
done

ref_iperf() { in_ref bash -c "$(declare -f iperf_mbits); limit=$limit bulk=$bulk work=$work iperf_mbits $*"; }

transfers() { # <label>: one round of that build's bulk transfers, CPU and acknowledgements
    local pid=${pid_of[$1]} port=${iperf_of[$1]} aead before sent up down acks cpu_up cpu_down
    aead=$(aead_ms_per_mb)
    before=$(cpu_ticks "$pid")
    up=$(iperf_mbits -c 127.0.0.1 -p "$port")
    cpu_up=$(ms_per_mb $(($(cpu_ticks "$pid") - before)) "$bytes")
    before=$(cpu_ticks "$pid")
    sent=$(gateway_datagrams)
    down=$(iperf_mbits -c 127.0.0.1 -p "$port" -R)
    acks=$((($(gateway_datagrams) - sent) * 100 * 1048576 / bytes))
    cpu_down=$(ms_per_mb $(($(cpu_ticks "$pid") - before)) "$bytes")
    add "$1" up "$up"; add "$1" down "$down"; add "$1" acks "$acks"; add "$1" aead "$aead"
    add "$1" cpu_up "$cpu_up"; add "$1" cpu_down "$cpu_down"
    add "$1" cpu_up_x "$(ratio "$cpu_up" "$aead")"; add "$1" cpu_down_x "$(ratio "$cpu_down" "$aead")"
}

load_bare() { # <label>: the array of the bare adapter's set-up figures under that build's load
    if [ ${#labels[@]} -eq 1 ]; then echo b; else echo "b_$1"; fi
}

for round in $(seq 1 "$rounds"); do
    banner "round $round of $rounds"
    for label in "${labels[@]}"; do transfers "$label"; done

    r_up=$(ref_iperf -c 127.0.0.1 -p 15201)
    sent=$(gateway_datagrams)
    r_down=$(ref_iperf -c 127.0.0.1 -p 15201 -R)
    r_acks=$((($(gateway_datagrams) - sent) * 100 * 1048576 / bytes))
    b_up=$(ref_iperf -c "$service" -p 5201)
    b_down=$(ref_iperf -c "$service" -p 5201 -R)
    add r up "$r_up"; add r down "$r_down"; add r acks "$r_acks"
    add b up "$b_up"; add b down "$b_down"

    # One connection per route in turn, so that all of them see the same moments.
    routes=()
    for label in "${labels[@]}"; do routes+=("127.0.0.1:${echo_of[$label]}"); done
    setup_times "${routes[@]}" "127.0.0.1:17@$ref_ns" "$service:7@$ref_ns" >"$work/setup.out"
    for which in "${labels[@]}" r b; do
        read -r _ median_ _ p99_ _ failed_
        add "$which" median "$median_"; add "$which" p99 "$p99_"; add "$which" failed "$failed_"
    done <"$work/setup.out"
    for label in "${labels[@]}"; do
        setup_under_load "${iperf_of[$label]}" "127.0.0.1:${echo_of[$label]}" "$service:7@$ref_ns" >"$work/setup.out"
        for which in "$label" "$(load_bare "$label")"; do
            read -r _ median_ _ p99_ _ failed_
            add "$which" median_load "$median_"; add "$which" p99_load "$p99_"; add "$which" failed_load "$failed_"
        done <"$work/setup.out"
    done

    for label in "${labels[@]}"; do
        bare=$(load_bare "$label")
        printf '   %sup %s (ref %s, bare %s) Mbit/s; down %s (ref %s, bare %s); CPU/MB up %s, down %s ms, AEAD %s ms\n' \
            "${name_of[$label]:+${name_of[$label]}: }" \
            "$(latest "$label" up)" "$r_up" "$b_up" "$(latest "$label" down)" "$r_down" "$b_down" \
            "$(latest "$label" cpu_up)" "$(latest "$label" cpu_down)" "$(latest "$label" aead)"
        printf '   %sset-up median/p99 ms: quro %s/%s, socat %s/%s, bare %s/%s; under bulk: quro %s/%s, bare %s/%s\n' \
            "${name_of[$label]:+${name_of[$label]}: }" \
            "$(latest "$label" median)" "$(latest "$label" p99)" \
            "$(latest r median)" "$(latest r p99)" \
            "$(latest b median)" "$(latest b p99)" \
            "$(latest "$label" median_load)" "$(latest "$label" p99_load)" \
            "$(latest "$bare" median_load)" "$(latest "$bare" p99_load)"
    done
done

per_conn() { # <KiB with> <KiB idle> <connections>
    python3 -c 'import sys; a, b, n = map(float, sys.argv[1:]); print("%.1f" % ((a - b) / n) if n else "-")' "$@"
}

banner "held connections"
for label in "${labels[@]}"; do
    idle=$(rss_kb "${pid_of[$label]}")
    hold_connections "" 127.0.0.1 "${echo_of[$label]}" "$held"
    count=$(sed -n 's/^open //p' "$work/hold.out")
    rss=$(rss_kb "${pid_of[$label]}")
    put "$label" held "$count"
    put "$label" rss "$rss"
    put "$label" per_conn "$(per_conn "$rss" "$idle" "$count")"
    release_connections
done
mapfile -t socats < <(pgrep -x socat --ns "$ref_wg_pid" --nslist net || true)
idle=$(rss_kb "$ref_wg_pid" "${socats[@]}")
hold_connections "$ref_ns" 127.0.0.1 17 "$ref_held"
r[held]=$(sed -n 's/^open //p' "$work/hold.out")
mapfile -t socats < <(pgrep -x socat --ns "$ref_wg_pid" --nslist net || true)
r[rss]=$(rss_kb "$ref_wg_pid" "${socats[@]}")
r[per_conn]=$(per_conn "${r[rss]}" "$idle" "${r[held]}")
release_connections
for label in "${labels[@]}"; do
    printf 'sair\n' >&"${fd_of[$label]}"
    eval "exec ${fd_of[$label]}>&-"
    wait "${pid_of[$label]}" || true
done

banner "quro-tunel start-up with 20 destinations"
programs=()
for label in "${labels[@]}"; do programs+=("${quro_of[$label]}"); done
# One start of each build in turn; a median per build, in order.
read -ra startups < <(python3 - "$TESTNET_CLIENT_PRIVATE_KEY" "$TESTNET_CLIENT_ADDRESS" \
    "$TESTNET_GATEWAY_PUBLIC_KEY" "$TESTNET_GATEWAY_ENDPOINT" "$prefix" "$service" "${programs[@]}" <<'PY'
import json, statistics, subprocess, sys, time
key, address, peer, endpoint, prefix, service = sys.argv[1:7]
programs = sys.argv[7:]
line = json.dumps({"chave_privada": key, "endereco": address + "/32",
                   "peer": {"chave_publica": peer, "endpoint": endpoint, "allowed_ips": [prefix]},
                   "encaminhar": ["%s:%d" % (service, 7000 + i) for i in range(20)]}) + "\n"
times = {quro: [] for quro in programs}
for _ in range(10):
    for quro in programs:
        start = time.perf_counter()
        p = subprocess.Popen([quro], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        p.stdin.write(line)
        p.stdin.flush()
        for out in p.stdout:
            if '"evento":"pronto"' in out:
                times[quro].append((time.perf_counter() - start) * 1000)
                break
        p.stdin.write("sair\n")
        p.stdin.close()
        p.wait(timeout=30)
print(" ".join("%.1f" % statistics.median(times[q]) if times[q] else "-" for q in programs))
PY
)
for i in "${!labels[@]}"; do put "${labels[$i]}" startup "${startups[$i]:--}"; done

row() { printf '%-44s %12s %12s %8s\n' "$@"; }

aeads=${qa[aead]:-}${qb[aead]:-} # every AEAD sample of both builds, before the medians replace them
for which in "${labels[@]}" r b b_qa b_qb; do
    declare -n of=$which
    # shellcheck disable=SC2004 # "of" names an associative array: its keys are words, not arithmetic
    for key in "${!of[@]}"; do
        case $key in
        held | rss | per_conn | startup) ;;
        failed*) of[$key]=$(awk '{ for (i = 1; i <= NF; i++) t += $i } END { print t + 0 }' <<<"${of[$key]}") ;;
        *)
            read -ra values <<<"${of[$key]}"
            of[$key]=$(median "${values[@]}")
            ;;
        esac
    done
    unset -n of
done

if [ ${#labels[@]} -eq 2 ]; then
    pair() { printf '%-44s %10s %10s %7s %18s %7s %7s\n' "$@"; }
    figure() { # <title> <key> <reference value> [A's ratio] [B's ratio]: one row
        local of_a=${qa[$2]:--} of_b=${qb[$2]:--}
        pair "$1" "$of_a" "$of_b" "$(ratio "$of_b" "$of_a")" "$3" "${4:-$(ratio "$of_a" "$3")}" \
            "${5:-$(ratio "$of_b" "$3")}"
    }
    read -ra aead_values <<<"$aeads"
    banner "results, medians over $rounds rounds, A = ${builds[0]}, B = ${builds[1]}"
    pair "figure" "A" "B" "B/A" "reference" "A/ref" "B/ref"
    figure "bulk to the service, Mbit/s" up "${r[up]}"
    figure "bulk from the service, Mbit/s" down "${r[down]}"
    figure "CPU per MB to the service, ms (vs AEAD)" cpu_up "$(median "${aead_values[@]}")" "${qa[cpu_up_x]}" "${qb[cpu_up_x]}"
    figure "CPU per MB from the service, ms (vs AEAD)" cpu_down "$(median "${aead_values[@]}")" "${qa[cpu_down_x]}" "${qb[cpu_down_x]}"
    figure "datagrams up per 100 MiB download" acks "${r[acks]}"
    figure "set-up median, ms (vs socat route)" median "${r[median]}"
    figure "set-up p99, ms (vs socat route)" p99 "${r[p99]}"
    figure "set-up median, ms (vs bare adapter)" median "${b[median]}"
    figure "set-up p99, ms (vs bare adapter)" p99 "${b[p99]}"
    figure "set-up median under bulk, ms (vs bare)" median_load "${b_qa[median_load]}/${b_qb[median_load]}" \
        "$(ratio "${qa[median_load]}" "${b_qa[median_load]}")" "$(ratio "${qb[median_load]}" "${b_qb[median_load]}")"
    figure "set-up p99 under bulk, ms (vs bare)" p99_load "${b_qa[p99_load]}/${b_qb[p99_load]}" \
        "$(ratio "${qa[p99_load]}" "${b_qa[p99_load]}")" "$(ratio "${qb[p99_load]}" "${b_qb[p99_load]}")"
    qa[rss_mib]=$((qa[rss] / 1024)) qb[rss_mib]=$((qb[rss] / 1024))
    figure "RSS with held connections, MiB (aim 300)" rss_mib "$((r[rss] / 1024))" - -
    figure "connections held" held "${r[held]}" - -
    figure "memory per held connection, KiB" per_conn "${r[per_conn]}"
    figure "start-up to pronto, 20 destinations, ms" startup "20 (aim)" "$(ratio "${qa[startup]}" 20)" "$(ratio "${qb[startup]}" 20)"
    pair "failed set-ups, all rounds (socat, bare)" "${qa[failed]}" "${qb[failed]}" "" "${r[failed]}/${b[failed]}" "" ""
    pair "failed set-ups under bulk (bare: A's, B's)" "${qa[failed_load]}" "${qb[failed_load]}" "" "${b_qa[failed_load]}/${b_qb[failed_load]}" "" ""
    printf '%-44s %10s %10s\n' "  bare adapter, to / from the service" "${b[up]}" "${b[down]}"
    echo "(reference: the socat route, or as named; under bulk, the bare adapter beside A's load / beside B's;"
    echo " CPU ratio: the median of each round's CPU per MB over the AEAD's, measured just before that build's)"
    exit 0
fi

banner "results, medians over $rounds rounds (ratio = quro-tunel / reference)"
row "figure" "quro-tunel" "reference" "ratio"
row "bulk to the service, Mbit/s" "${q[up]}" "${r[up]}" "$(ratio "${q[up]}" "${r[up]}")"
row "bulk from the service, Mbit/s" "${q[down]}" "${r[down]}" "$(ratio "${q[down]}" "${r[down]}")"
row "  bare adapter, to / from the service" "${b[up]}" "${b[down]}" "-"
row "CPU per MB to the service, ms (vs AEAD)" "${q[cpu_up]}" "${q[aead]}" "${q[cpu_up_x]}"
row "CPU per MB from the service, ms (vs AEAD)" "${q[cpu_down]}" "${q[aead]}" "${q[cpu_down_x]}"
row "datagrams up per 100 MiB download" "${q[acks]}" "${r[acks]}" "$(ratio "${q[acks]}" "${r[acks]}")"
row "set-up median, ms (vs socat route)" "${q[median]}" "${r[median]}" "$(ratio "${q[median]}" "${r[median]}")"
row "set-up p99, ms (vs socat route)" "${q[p99]}" "${r[p99]}" "$(ratio "${q[p99]}" "${r[p99]}")"
row "set-up median, ms (vs bare adapter)" "${q[median]}" "${b[median]}" "$(ratio "${q[median]}" "${b[median]}")"
row "set-up p99, ms (vs bare adapter)" "${q[p99]}" "${b[p99]}" "$(ratio "${q[p99]}" "${b[p99]}")"
row "set-up median under bulk, ms (vs bare)" "${q[median_load]}" "${b[median_load]}" "$(ratio "${q[median_load]}" "${b[median_load]}")"
row "set-up p99 under bulk, ms (vs bare)" "${q[p99_load]}" "${b[p99_load]}" "$(ratio "${q[p99_load]}" "${b[p99_load]}")"
row "RSS with held connections, MiB (aim 300)" "$((q[rss] / 1024))" "$((r[rss] / 1024))" "-"
row "connections held" "${q[held]}" "${r[held]}" "-"
row "memory per held connection, KiB" "${q[per_conn]}" "${r[per_conn]}" "$(ratio "${q[per_conn]}" "${r[per_conn]}")"
row "start-up to pronto, 20 destinations, ms" "${q[startup]}" "20 (aim)" "$(ratio "${q[startup]}" 20)"
printf '%-44s %12s %12s %12s\n' "failed set-ups, all rounds (quro, socat, bare)" "${q[failed]}" "${r[failed]}" "${b[failed]}"
printf '%-44s %12s %12s\n' "failed set-ups under bulk (quro, bare)" "${q[failed_load]}" "${b[failed_load]}"
echo "(CPU ratio: the median of each round's quro-tunel CPU per MB over the AEAD's, measured just before)"
