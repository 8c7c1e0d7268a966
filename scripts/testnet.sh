#!/usr/bin/env bash
# Test network kit for scripts (demonstration and benchmarks). Source it:
#
#   . scripts/testnet.sh
#   testnet_gateway_up demo          # gateway namespace, veth, wireguard-go, keys
#   testnet_service demo echo 7      # TCP echo on the gateway's tunnel address
#   ...                              # run the program against the variables below
#   testnet_down demo                # kill everything, delete namespace and files
#
# Needs root, `ip`, `wg`, `wireguard-go` and, for services, `socat`.
#
# testnet_gateway_up <name> exports, and writes to $TESTNET_DIR/env:
#   TESTNET_NAME                 the name given
#   TESTNET_DIR                  state directory (keys, logs, pid files)
#   TESTNET_NS                   the gateway's network namespace
#   TESTNET_WG_IF                the gateway's WireGuard interface (in TESTNET_NS)
#   TESTNET_GATEWAY_ENDPOINT     ip:port of the gateway's UDP socket, reachable
#                                from the root namespace
#   TESTNET_GATEWAY_PUBLIC_KEY   the gateway's public key (base64)
#   TESTNET_CLIENT_PRIVATE_KEY   the client's private key (base64)
#   TESTNET_CLIENT_PUBLIC_KEY    the client's public key (base64)
#   TESTNET_CLIENT_ADDRESS       the client's tunnel address (the gateway allows
#                                it as the peer's only source), without prefix
#   TESTNET_GATEWAY_ADDRESS      the gateway's tunnel address, without prefix
#   TESTNET_SERVICE_ADDRESS      where testnet_service listens (= gateway address)
#   TESTNET_HOST_ADDRESS         the root namespace's end of the veth
#
# Other functions:
#   testnet_service <name> echo|sink|source <port>   a TCP service in the
#       gateway namespace on TESTNET_SERVICE_ADDRESS:<port> (socat, one process
#       per connection); "source" writes zeros until the client goes.
#   testnet_latest_handshake <name>   Unix seconds of the last handshake, 0 if none
#   testnet_pronto_ports <events file> <destination>...   the local ports the
#       program's "pronto" event gives the destinations, one line, "none" for a
#       destination it lacks; nothing while that event has not come
#   testnet_gateway_restart <name> [newkey]   restarts wireguard-go (all sessions
#       lost); with "newkey", under a new key pair (TESTNET_GATEWAY_PUBLIC_KEY
#       is updated)
#   testnet_load <name>   exports the variables of a running test network
#   testnet_down <name>   removes everything testnet_gateway_up made

TESTNET_LISTEN_PORT=51820

_testnet_id() { # a short number derived from the name, for interface names
    local sum
    sum=$(printf '%s' "$1" | cksum | cut -d' ' -f1)
    echo $((sum % 100000))
}

_testnet_dir() { echo "/tmp/quro-testnet-$1"; }

testnet_load() {
    local dir
    dir=$(_testnet_dir "$1")
    [ -f "$dir/env" ] || { echo "testnet: no test network named $1" >&2; return 1; }
    set -a
    # shellcheck disable=SC1091
    . "$dir/env"
    set +a
}

_testnet_start_wg() { # <dir> <ns> <if>
    local dir=$1 ns=$2 ifname=$3 _
    rm -f "/var/run/wireguard/$ifname.sock"
    ip netns exec "$ns" env WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1 LOG_LEVEL=error \
        wireguard-go -f "$ifname" >>"$dir/wireguard-go.log" 2>&1 &
    echo $! >"$dir/wireguard-go.pid"
    for _ in $(seq 1 200); do
        [ -S "/var/run/wireguard/$ifname.sock" ] && return 0
        kill -0 "$(cat "$dir/wireguard-go.pid")" 2>/dev/null || break
        sleep 0.05
    done
    echo "testnet: wireguard-go did not start (see $dir/wireguard-go.log)" >&2
    return 1
}

_testnet_configure_wg() { # uses the TESTNET_* variables
    ip netns exec "$TESTNET_NS" wg set "$TESTNET_WG_IF" private-key "$TESTNET_DIR/gateway.key" \
        listen-port "$TESTNET_LISTEN_PORT" \
        peer "$TESTNET_CLIENT_PUBLIC_KEY" allowed-ips "$TESTNET_CLIENT_ADDRESS/32" &&
        ip -n "$TESTNET_NS" addr add "$TESTNET_GATEWAY_ADDRESS/24" dev "$TESTNET_WG_IF" &&
        ip -n "$TESTNET_NS" link set "$TESTNET_WG_IF" up
}

testnet_gateway_up() {
    local name=${1:?usage: testnet_gateway_up <name>}
    local id dir ns veth_root veth_ns second third block
    id=$(_testnet_id "$name")
    dir=$(_testnet_dir "$name")
    ns="quro-tn-$name"
    veth_root="tnv${id}a"
    veth_ns="tnv${id}b"
    if [ -e "$dir" ] || ip netns list | grep -qw "^$ns"; then
        echo "testnet: $name already exists; run testnet_down $name first" >&2
        return 1
    fi
    mkdir -p "$dir" && chmod 700 "$dir" || return 1

    # A private /30 for the veth pair that no root-namespace address uses yet.
    second=19
    third=$((id % 200))
    for _ in $(seq 1 200); do
        block="198.$second.$third"
        [ -z "$(ip -4 -o addr show to "$block.0/30")" ] && break
        third=$(((third + 1) % 200))
    done

    ip netns add "$ns" || return 1
    ip -n "$ns" link set lo up
    ip link add "$veth_root" type veth peer name "$veth_ns" netns "$ns" || { testnet_down "$name"; return 1; }
    ip addr add "$block.1/30" dev "$veth_root"
    ip link set "$veth_root" up
    ip -n "$ns" addr add "$block.2/30" dev "$veth_ns"
    ip -n "$ns" link set "$veth_ns" up

    local gw_key client_key
    if ! gw_key=$(wg genkey) || ! client_key=$(wg genkey); then
        testnet_down "$name"
        return 1
    fi
    (umask 077 && printf '%s\n' "$gw_key" >"$dir/gateway.key")
    cat >"$dir/env" <<ENV
TESTNET_NAME='$name'
TESTNET_DIR='$dir'
TESTNET_NS='$ns'
TESTNET_WG_IF='tnw$id'
TESTNET_VETH='$veth_root'
TESTNET_GATEWAY_ENDPOINT='$block.2:$TESTNET_LISTEN_PORT'
TESTNET_GATEWAY_PUBLIC_KEY='$(printf '%s\n' "$gw_key" | wg pubkey)'
TESTNET_CLIENT_PRIVATE_KEY='$client_key'
TESTNET_CLIENT_PUBLIC_KEY='$(printf '%s\n' "$client_key" | wg pubkey)'
TESTNET_CLIENT_ADDRESS='198.18.$((id % 250)).2'
TESTNET_GATEWAY_ADDRESS='198.18.$((id % 250)).1'
TESTNET_SERVICE_ADDRESS='198.18.$((id % 250)).1'
TESTNET_HOST_ADDRESS='$block.1'
ENV
    chmod 600 "$dir/env"
    testnet_load "$name" || return 1
    if ! _testnet_start_wg "$dir" "$ns" "$TESTNET_WG_IF" || ! _testnet_configure_wg; then
        testnet_down "$name"
        return 1
    fi
}

testnet_gateway_restart() {
    local name=${1:?usage: testnet_gateway_restart <name> [newkey]}
    testnet_load "$name" || return 1
    _testnet_stop_pidfile "$TESTNET_DIR/wireguard-go.pid"
    local _
    for _ in $(seq 1 200); do
        [ -S "/var/run/wireguard/$TESTNET_WG_IF.sock" ] || break
        sleep 0.05
    done
    if [ "${2:-}" = newkey ]; then
        local key
        key=$(wg genkey) || return 1
        (umask 077 && printf '%s\n' "$key" >"$TESTNET_DIR/gateway.key")
        sed -i "s|^TESTNET_GATEWAY_PUBLIC_KEY=.*|TESTNET_GATEWAY_PUBLIC_KEY='$(printf '%s\n' "$key" | wg pubkey)'|" \
            "$TESTNET_DIR/env"
        testnet_load "$name" || return 1
    fi
    _testnet_start_wg "$TESTNET_DIR" "$TESTNET_NS" "$TESTNET_WG_IF" && _testnet_configure_wg
}

testnet_service() {
    local name=${1:?usage: testnet_service <name> echo|sink|source <port>} mode=${2:?} port=${3:?}
    testnet_load "$name" || return 1
    local listen="TCP-LISTEN:$port,bind=$TESTNET_SERVICE_ADDRESS,reuseaddr,fork"
    case $mode in
        echo) ip netns exec "$TESTNET_NS" socat "$listen" PIPE >>"$TESTNET_DIR/services.log" 2>&1 & ;;
        sink) ip netns exec "$TESTNET_NS" socat -u "$listen" OPEN:/dev/null >>"$TESTNET_DIR/services.log" 2>&1 & ;;
        source) ip netns exec "$TESTNET_NS" socat -u OPEN:/dev/zero "$listen" >>"$TESTNET_DIR/services.log" 2>&1 & ;;
        *) echo "testnet: unknown service mode $mode" >&2; return 1 ;;
    esac
    echo $! >>"$TESTNET_DIR/services.pid"
    local _
    for _ in $(seq 1 200); do
        ip netns exec "$TESTNET_NS" ss -Hltn "sport = :$port" 2>/dev/null | grep -q . && return 0
        sleep 0.05
    done
    echo "testnet: service $mode on port $port did not start" >&2
    return 1
}

testnet_latest_handshake() {
    local name=${1:?usage: testnet_latest_handshake <name>}
    testnet_load "$name" || return 1
    ip netns exec "$TESTNET_NS" wg show "$TESTNET_WG_IF" latest-handshakes 2>/dev/null |
        awk 'NR == 1 { print $2; found = 1 } END { if (!found) print 0 }'
}

testnet_pronto_ports() {
    python3 - "$@" <<'PY'
import json, sys
for line in open(sys.argv[1], encoding="utf-8", errors="replace"):
    try:
        event = json.loads(line)
    except ValueError:
        continue
    if isinstance(event, dict) and event.get("evento") == "pronto":
        print(" ".join(str(event["portas"].get(d, "none")) for d in sys.argv[2:]))
PY
}

_testnet_stop_pidfile() {
    local file=$1 pid _
    [ -f "$file" ] || return 0
    while read -r pid; do
        kill "$pid" 2>/dev/null || continue
        for _ in $(seq 1 100); do
            kill -0 "$pid" 2>/dev/null || break
            sleep 0.05
        done
        kill -9 "$pid" 2>/dev/null
    done <"$file"
    rm -f "$file"
}

testnet_down() {
    local name=${1:?usage: testnet_down <name>}
    local dir ns id
    dir=$(_testnet_dir "$name")
    ns="quro-tn-$name"
    id=$(_testnet_id "$name")
    _testnet_stop_pidfile "$dir/services.pid"
    _testnet_stop_pidfile "$dir/wireguard-go.pid"
    if ip netns list | grep -qw "^$ns"; then
        local pid
        for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -9 "$pid" 2>/dev/null; done
        ip netns del "$ns"
    fi
    ip link del "tnv${id}a" 2>/dev/null
    rm -f "/var/run/wireguard/tnw$id.sock"
    rm -rf "$dir"
    return 0
}
