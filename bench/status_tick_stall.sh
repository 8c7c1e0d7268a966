#!/usr/bin/env bash
# Status-tick stall bench: what the program's periodic work (the status report
# every 5 s and whatever it does to give memory back) costs the data path while
# many idle connections are held, and how far the process shrinks once they end.
# Run as root:
#
#   bash bench/status_tick_stall.sh [build-dir] [reference-build-dir]
#
# build-dir defaults to build; the reference is another build of the program
# (for example of an earlier commit), measured in the same run against the same
# gateway (wireguard-go in a network namespace) and echo service. For each
# program, one after the other:
#   - connection set-up: connect + 1-byte echo, median and 99th percentile over
#     QURO_STALL_CONNS connections (default 1000)
#   - QURO_STALL_HELD relayed connections opened and held idle (default 10000),
#     each proven with an echo; then QURO_STALL_CHURN more opened and closed one
#     at a time beside them (default 10000), so that what those freed lies
#     scattered among what the held ones keep, as after a burst
#   - a latency probe on one more relayed connection: a 1-byte echo every 5 ms,
#     QURO_STALL_SECONDS (default 11, two status ticks) while the connections
#     are held, then as long again once they are closed (their buffers are
#     released as they enter TIME-WAIT); its median and the worst round trip
#     in each part, the worst being what a tick's stall adds
#   - the allocator trim calls (malloc_trim) the program makes meanwhile, if
#     any: their number and longest time, timed inside the process by a small
#     preloaded wrapper (QURO_STALL_DEBUG=1 lists each with its time)
#   - resident memory: idle, with the connections held, 1 s after they close
#     and at the end of the probe (past two status ticks)
# With a reference, each figure is printed with its ratio to the reference.
# Traffic stays on loopback and inside the namespace the script makes;
# everything it made is removed on exit.
set -euo pipefail
# shellcheck source=bench/bench_common.sh
. "$(dirname "$0")/bench_common.sh"

build=$(cd "${1:-$linux_build}" && pwd)
reference=${2:+$(cd "$2" && pwd)}
helper="$build/bench/bench_tcp"
conns=${QURO_STALL_CONNS:-1000}
held=${QURO_STALL_HELD:-10000}
churn=${QURO_STALL_CHURN:-10000}
seconds=${QURO_STALL_SECONDS:-11}

require_root "namespaces and the gateway need it"
bench_require_built "$build/quro-tunel" "$helper" ${reference:+"$reference/quro-tunel"}
require_commands wireguard-go wg python3 cc
bench_raise_file_limit "$held"

name="stall$$"
work=$(mktemp -d /tmp/quro-stall-XXXXXX)
# No reference route here: the namespace and adapter names are ones nothing makes.
bench_begin "${QURO_STALL_LIMIT:-900}" "$name" "quro-stall-none-$$" "qsn$$" "$work"

# A wrapper of malloc_trim, preloaded into the program, that logs each call's
# time in ms to the file QURO_STALL_TRIM_LOG names.
cat >"$work/trim_timer.c" <<'C'
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

static void note(const char* what, struct timespec a) {
    struct timespec b;
    clock_gettime(CLOCK_MONOTONIC, &b);
    FILE* log = fopen(getenv("QURO_STALL_TRIM_LOG"), "a");
    if (log) {
        fprintf(log, "%s %.3f %ld.%03ld\n", what,
                (b.tv_sec - a.tv_sec) * 1e3 + (b.tv_nsec - a.tv_nsec) / 1e6, (long)a.tv_sec,
                a.tv_nsec / 1000000);
        fclose(log);
    }
}

int malloc_trim(size_t pad) {
    int (*real)(size_t) = (int (*)(size_t))dlsym(RTLD_NEXT, "malloc_trim");
    struct timespec a;
    clock_gettime(CLOCK_MONOTONIC, &a);
    int r = real(pad);
    note("trim", a);
    return r;
}

C
cc -O2 -shared -fPIC -o "$work/trim_timer.so" "$work/trim_timer.c" -ldl

rss_kb() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }

probe() { # <port>: a 1-byte echo every 5 ms for twice $seconds, closing the held
    # connections (fd 4) after the first; prints "<median> <worst before> <worst after>" in ms
    python3 - "$1" "$seconds" "$work/probe.half" 4>&- <<'PY' &
import os, socket, sys, time
port, seconds, half = int(sys.argv[1]), float(sys.argv[2]), sys.argv[3]
s = socket.create_connection(("127.0.0.1", port), timeout=30)
s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
parts = [[], []]
start_all = time.monotonic()
next_at = start_all
while time.monotonic() < start_all + 2 * seconds:
    part = 0 if time.monotonic() < start_all + seconds else 1
    if part and not os.path.exists(half):
        open(half, "w").close()
    start = time.monotonic()
    s.sendall(b"q")
    if s.recv(1) != b"q":
        sys.exit("probe: echo lost")
    parts[part].append((time.monotonic() - start) * 1000)
    next_at += 0.005
    time.sleep(max(0.0, next_at - time.monotonic()))
times = sorted(parts[0] + parts[1])
print("%.3f %.3f %.3f" % (times[len(times) // 2], max(parts[0]), max(parts[1])))
PY
    local prober=$! _
    for _ in $(seq 1 $((seconds * 40 + 400))); do [ -e "$work/probe.half" ] && break; sleep 0.05; done
    [ -z "${QURO_STALL_DEBUG:-}" ] || echo "closing at $(cut -d" " -f1 /proc/uptime)" >&2
    exec 4>&-
    wait "$holder" || true
    sleep 1
    fig[$label.rss_closed]=$(rss_kb "$quro_pid")
    wait "$prober"
}

declare -A fig
holder=

measure() { # <label> <program>
    local label=$1 program=$2 port
    rm -f "$work/quro.in" "$work/quro.out" "$work/trim.log"
    touch "$work/trim.log"
    LD_PRELOAD="$work/trim_timer.so" QURO_STALL_TRIM_LOG="$work/trim.log" \
        bench_quro_start "$program" "$work" "$TESTNET_GATEWAY_ENDPOINT" "$prefix" "$service:7"
    read -r port < <(testnet_pronto_ports "$work/quro.out" "$service:7")
    fig[$label.idle]=$(rss_kb "$quro_pid")
    read -r _ "fig[$label.setup_median]" _ "fig[$label.setup_p99]" _ _ \
        < <("$helper" connections 127.0.0.1 "$port" "$conns")

    rm -f "$work/hold.in" "$work/hold.out"
    mkfifo "$work/hold.in"
    "$helper" hold 127.0.0.1 "$port" "$held" <"$work/hold.in" >"$work/hold.out" &
    holder=$!
    pids+=("$holder")
    exec 4>"$work/hold.in"
    wait_for_line "$work/hold.out" '^open'
    fig[$label.held]=$(sed -n 's/^open //p' "$work/hold.out")
    "$helper" connections 127.0.0.1 "$port" "$churn" >/dev/null
    sleep 1
    fig[$label.rss_held]=$(rss_kb "$quro_pid")
    : >"$work/trim.log"
    rm -f "$work/probe.half"
    probe "$port" >"$work/probe.out"
    read -r "fig[$label.probe_median]" "fig[$label.probe_held]" "fig[$label.probe_closed]" <"$work/probe.out"
    read -r "fig[$label.trims]" "fig[$label.trim_worst]" < <(
        awk '{ n++; if ($2 > m) m = $2 } END { printf "%d %s\n", n, n ? m : "-" }' "$work/trim.log")
    fig[$label.rss_quiet]=$(rss_kb "$quro_pid")
    [ -z "${QURO_STALL_DEBUG:-}" ] || { echo "trims (ms, at):"; cat "$work/trim.log"; }
    printf 'sair\n' >&3
    exec 3>&-
    wait "$quro_pid" || true
    printf '   set-up median/p99 %s/%s ms; probe median %s, worst held/closing %s/%s ms; trims %s, longest %s ms; RSS KiB idle %s, %s held %s, closed %s, quiet %s\n' \
        "${fig[$label.setup_median]}" "${fig[$label.setup_p99]}" "${fig[$label.probe_median]}" \
        "${fig[$label.probe_held]}" "${fig[$label.probe_closed]}" "${fig[$label.trims]}" \
        "${fig[$label.trim_worst]}" "${fig[$label.idle]}" \
        "${fig[$label.held]}" "${fig[$label.rss_held]}" "${fig[$label.rss_closed]}" "${fig[$label.rss_quiet]}"
}

banner "setting up: gateway, echo service"
testnet_gateway_up "$name" >/dev/null
service="$TESTNET_SERVICE_ADDRESS"
prefix="${TESTNET_GATEWAY_ADDRESS%.*}.0/24"
ip netns exec "$TESTNET_NS" "$helper" echo "$service" 7 >"$work/echo.out" 2>&1 &
pids+=($!)
wait_for_line "$work/echo.out" ready

if [ -n "$reference" ]; then
    banner "reference: $reference/quro-tunel"
    measure ref "$reference/quro-tunel"
fi
banner "quro-tunel: $build/quro-tunel"
measure new "$build/quro-tunel"

ratio() { # <a> <b>: a / b, or "-" without a reference
    python3 -c '
import sys
try:
    a, b = map(float, sys.argv[1:])
    print("%.2f" % (a / b) if b else "-")
except ValueError:
    print("-")' "$1" "$2"
}

row() { printf '%-46s %12s %12s %8s\n' "$@"; }
line() { # <label> <key> [divisor]: the row of one figure
    local a=${fig[new.$2]} b=${fig[ref.$2]:--}
    if [ -n "${3:-}" ]; then
        a=$((a / $3))
        [ "$b" = - ] || b=$((b / $3))
    fi
    row "$1" "$a" "$b" "$(ratio "$a" "$b")"
}

banner "results (ratio = quro-tunel / reference)"
row "figure" "quro-tunel" "reference" "ratio"
line "probe worst, ${seconds}s with them held, ms" probe_held
line "probe worst, ${seconds}s from their close, ms" probe_closed
line "probe median, ms" probe_median
line "allocator trims during the probe" trims
line "longest allocator trim, ms" trim_worst
line "set-up median, ms" setup_median
line "set-up p99, ms" setup_p99
line "connections held" held
line "RSS idle, MiB" idle 1024
line "RSS with the connections held, after churn, MiB" rss_held 1024
line "RSS 1 s after they closed, MiB" rss_closed 1024
line "RSS ${seconds} s after they closed, MiB" rss_quiet 1024
