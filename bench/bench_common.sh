#!/usr/bin/env bash
# Shell code the bench scripts share, on top of scripts/lib.sh and the test
# network kit scripts/testnet.sh (it sources both). Source it first:
#
#   . "$(dirname "$0")/bench_common.sh"
#   bench_require_built "$build/quro-tunel"
#   bench_begin 1200 "$name" "$ref_ns" "$ref_if" "$work"
#   ...
#
# bench_begin removes on exit everything the run made (the processes in the
# `pids` array, the reference namespace and its wireguard-go socket, the test
# network, the work directory) and bounds the whole run with a watchdog. The
# other functions:
#   bench_require_built <file>...   exits unless each is an executable (a
#       program or helper the build makes)
#   bench_raise_file_limit <connections>   raises the open-file limit to the
#       hard one, and exits if that cannot hold <connections> (each costs the
#       holder and the relay a descriptor)
#   wait_for_line <file> <pattern>   waits up to 30 s for a matching line
#   bench_quro_start <program> <work> <endpoint> <prefix> <destination>...
#       starts the program with its configuration line on fd 3 (stdin from
#       <work>/quro.in, events in <work>/quro.out), with the test network's
#       client key and address (or those in QURO_PRIVATE_KEY and QURO_ADDRESS),
#       sets `quro_pid` and waits for "pronto"
#   bench_reference_link <ns> <link> <block>   the reference route's namespace,
#       with a veth <link> to the gateway's namespace: <block>.1 on the
#       gateway's end, <block>.2 on the reference's
#   bench_reference_adapter <ns> <if> <endpoint> <prefix> <work> [wg peer options...]
#       a wireguard-go client adapter <if> in <ns> towards the gateway at
#       <endpoint>, with the test network's client key and address (or those
#       in REF_PRIVATE_KEY and REF_ADDRESS), MTU 1420 and a route to <prefix>;
#       sets `ref_wg_pid`
#   bench_add_peer <n>   gives the gateway a further client, with its own key
#       and the tunnel address ending in .<n>, and sets PEER_PRIVATE_KEY and
#       PEER_ADDRESS to them
#   bench_second_peer   such a client at .3 for the reference route, in
#       REF_PRIVATE_KEY and REF_ADDRESS, so that the reference route and
#       quro-tunel can be up at the same time

# shellcheck source=scripts/lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/../scripts/lib.sh"
# shellcheck source=scripts/testnet.sh
. "$quro_root/scripts/testnet.sh"

bench_require_built() {
    local file
    for file in "$@"; do
        [ -x "$file" ] || die "$file is missing; build first"
    done
}

bench_raise_file_limit() {
    ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
    if [ "$(ulimit -n)" != unlimited ] && [ "$(ulimit -n)" -lt $(($1 + 256)) ]; then
        die "open-file limit $(ulimit -n) is too low for $1 connections"
    fi
}

_bench_cleanup() {
    exec 3>&- 4>&- 5>&- 6>&- 7>&- 2>/dev/null || true
    local pid
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    if ip netns list | grep -qw "^$_bench_ref_ns"; then
        for pid in $(ip netns pids "$_bench_ref_ns" 2>/dev/null); do kill -9 "$pid" 2>/dev/null || true; done
        ip netns del "$_bench_ref_ns" 2>/dev/null || true
    fi
    rm -f "/var/run/wireguard/$_bench_ref_if.sock"
    testnet_down "$_bench_testnet" >/dev/null 2>&1 || true
    rm -rf "$_bench_work"
}

_bench_watchdog() { # <pid to stop> <seconds>
    sleep "$2" &
    local sleeper=$!
    trap 'kill "$sleeper" 2>/dev/null; exit 0' TERM
    wait "$sleeper" && note "time limit reached" && kill -TERM "$1"
}

bench_begin() { # <time limit, s> <test network name> <reference ns> <reference if> <work dir>
    _bench_testnet=$2 _bench_ref_ns=$3 _bench_ref_if=$4 _bench_work=$5
    pids=()
    trap _bench_cleanup EXIT
    trap 'note "stopped"; exit 130' INT TERM
    _bench_watchdog $$ "$1" </dev/null >/dev/null 2>&1 &
    pids+=($!)
}

wait_for_line() { # <file> <pattern>: waits up to 30 s for a matching line
    local _
    for _ in $(seq 1 600); do
        grep -q "$2" "$1" 2>/dev/null && return 0
        sleep 0.05
    done
    note "timed out waiting for '$2' in $1"
    return 1
}

bench_quro_start() { # <program> <work> <endpoint> <prefix> <destination>...
    local program=$1 work=$2 endpoint=$3 prefix=$4
    shift 4
    local destinations
    destinations=$(printf ',"%s"' "$@")
    mkfifo "$work/quro.in"
    "$program" <"$work/quro.in" >"$work/quro.out" 2>&1 &
    quro_pid=$!
    pids+=("$quro_pid")
    exec 3>"$work/quro.in"
    printf '{"chave_privada":"%s","endereco":"%s/32","peer":{"chave_publica":"%s","endpoint":"%s","allowed_ips":["%s"]},"encaminhar":[%s]}\n' \
        "${QURO_PRIVATE_KEY:-$TESTNET_CLIENT_PRIVATE_KEY}" "${QURO_ADDRESS:-$TESTNET_CLIENT_ADDRESS}" \
        "$TESTNET_GATEWAY_PUBLIC_KEY" \
        "$endpoint" "$prefix" "${destinations#,}" >&3
    wait_for_line "$work/quro.out" '"evento":"pronto"'
}

bench_reference_link() { # <ns> <link> <block>
    local ns=$1 link=$2 block=$3
    ip netns add "$ns"
    ip -n "$ns" link set lo up
    ip link add "$link" netns "$ns" type veth peer name "${link}g" netns "$TESTNET_NS"
    ip -n "$TESTNET_NS" addr add "$block.1/30" dev "${link}g"
    ip -n "$TESTNET_NS" link set "${link}g" up
    ip -n "$ns" addr add "$block.2/30" dev "$link"
    ip -n "$ns" link set "$link" up
}

bench_reference_adapter() { # <ns> <if> <endpoint> <prefix> <work> [wg peer options...]
    local ns=$1 ifname=$2 endpoint=$3 prefix=$4 work=$5 _
    shift 5
    ip netns exec "$ns" env WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1 LOG_LEVEL=error \
        wireguard-go -f "$ifname" >"$work/ref-wg.log" 2>&1 &
    ref_wg_pid=$!
    pids+=("$ref_wg_pid")
    for _ in $(seq 1 200); do [ -S "/var/run/wireguard/$ifname.sock" ] && break; sleep 0.05; done
    (umask 077 && printf '%s\n' "${REF_PRIVATE_KEY:-$TESTNET_CLIENT_PRIVATE_KEY}" >"$work/client.key")
    ip netns exec "$ns" wg set "$ifname" private-key "$work/client.key" \
        peer "$TESTNET_GATEWAY_PUBLIC_KEY" endpoint "$endpoint" allowed-ips "$prefix" "$@"
    ip -n "$ns" addr add "${REF_ADDRESS:-$TESTNET_CLIENT_ADDRESS}/32" dev "$ifname"
    ip -n "$ns" link set "$ifname" mtu 1420 up
    ip -n "$ns" route add "$prefix" dev "$ifname"
}

bench_add_peer() { # <last number of its tunnel address>
    PEER_PRIVATE_KEY=$(wg genkey)
    PEER_ADDRESS="${TESTNET_CLIENT_ADDRESS%.*}.$1"
    ip netns exec "$TESTNET_NS" wg set "$TESTNET_WG_IF" \
        peer "$(printf '%s\n' "$PEER_PRIVATE_KEY" | wg pubkey)" allowed-ips "$PEER_ADDRESS/32"
}

bench_second_peer() {
    bench_add_peer 3
    REF_PRIVATE_KEY=$PEER_PRIVATE_KEY
    REF_ADDRESS=$PEER_ADDRESS
}
