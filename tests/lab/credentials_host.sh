#!/usr/bin/env bash
# Credentials on a client host set up as stock Debian sets one up: the host's
# name resolves to 127.0.1.1, where no connection to the server can start,
# and a TCP listener may already hold port 3478 there or on the library's own
# address. `stunc probe` against `stunc-server --require-credentials` still
# fetches credentials over TCP, from its own address (port 3478 when that is
# free), and classifies.
. "$(dirname "$0")/lib.sh"
lab_require
cli_require
tool_require conntrack conntrack

# debian_host_name: /etc/hosts as Debian writes it; 127.0.1.1 is on the
# loopback already when the loopback holds 127.0.0.0/8.
debian_host_name() {
    printf '127.0.0.1\tlocalhost\n127.0.1.1\t%s\n' "$(uname -n)" >"/etc/netns/$LAB_CLIENT_NS/hosts"
    "$LAB_SH" exec-client "$SC_PREFIX" ip -4 route get 127.0.1.1 | grep -q '^local' ||
        "$LAB_SH" exec-client "$SC_PREFIX" ip addr add 127.0.1.1/8 dev lo
}

# tcp_listener ADDRESS PORT: a listener in the client namespace that holds
# ADDRESS:PORT until the lab goes down.
tcp_listener() {
    "$LAB_SH" spawn "$SC_PREFIX" client "$SC_DIR/listener.log" python3 -c '
import socket, sys, time
s = socket.socket()
s.bind((sys.argv[1], int(sys.argv[2])))
s.listen()
time.sleep(3600)' "$1" "$2" >/dev/null
    local i
    for ((i = 0; i < 50; i++)); do
        "$LAB_SH" exec-client "$SC_PREFIX" ss -Hltn "src $1:$2" | grep -q . && return 0
        sleep 0.1
    done
    echo "FAIL: no TCP listener on $1:$2: $(cat "$SC_DIR/listener.log")"
    exit 1
}

credentials() {
    local topo=$1 holder=$2 what="$1/$2"
    lab_up "$topo"
    debian_host_name
    case "$holder" in
        loopback) tcp_listener 127.0.1.1 3478 ;;
        own)      tcp_listener "$LAB_CLIENT_IP" 3478 ;;
    esac
    expect_eq "$what: the host's name resolves to" \
        "$("$LAB_SH" exec-client "$SC_PREFIX" getent ahostsv4 "$(uname -n)" | awk '{ print $1; exit }')" \
        127.0.1.1
    server_start --require-credentials

    local out=$SC_DIR/probe.json
    probe "$out" 45
    local kv=$out.kv
    echo "note $what: server_kind=$(val "$kv" server_kind) tests=$(val "$kv" tests)" \
        "notifications=$(val "$kv" notifications) $(tail -n 1 "$out.err")"
    expect_eq "$what: NAT type" "$(val "$kv" nat_type)" "$LAB_EXPECT_TYPE"
    expect_eq "$what: server kind" "$(val "$kv" server_kind)" dialect
    expect_mapping "$what: public mapping of port 3478" "$(val "$kv" public)" 3478 "$LAB_SERVER_A1:3478"
    expect "$what: credentials fetched over TCP" \
        test -n "$(events_where '"transport":"tcp"' '"action":"answered"')"
    expect "$what: requests answered with integrity" \
        test -n "$(events_where '"action":"answered-integrity"')"

    # The router saw where the exchange left from.
    local sport
    sport=$("$LAB_SH" exec-router "$SC_PREFIX" conntrack -L -p tcp --orig-src "$LAB_CLIENT_IP" \
        --orig-dst "$LAB_SERVER_A1" --dport 3478 2>/dev/null |
        grep -o 'sport=[0-9]*' | head -n 1 | cut -d= -f2)
    if [ "$holder" = own ]; then
        expect "$what: exchange from $LAB_CLIENT_IP on a port of the system's choice ($sport)" \
            test -n "$sport" -a "$sport" != 3478
    else
        expect_eq "$what: exchange from $LAB_CLIENT_IP, port" "$sport" 3478
    fi
}

for topo in port-restricted symmetric; do
    for holder in none loopback own; do
        scenario "$topo-$holder" credentials "$topo" "$holder"
    done
done
scenarios_wait
