#!/usr/bin/env bash
# A change of server within one run, both ways: stunc-server that asks for
# credentials on A1/A2, then coturn on two further addresses of the server's
# host, then stunc-server again. Each must classify the NAT itself, and
# nothing signed with the first server's credentials may reach coturn.
. "$(dirname "$0")/lib.sh"
lab_require
tool_require turnserver coturn
tool_require tshark tshark
tool_require python3 python3

COTURN_A1=203.0.113.20
COTURN_A2=203.0.113.21

# signed_requests PCAP: the datagrams that carry USERNAME or
# MESSAGE-INTEGRITY, in either wire order the library may use.
signed_requests() {
    tshark -r "$1" -T fields -e udp.payload 2>/dev/null | python3 -c '
import sys
marks = [bytes.fromhex(m) for m in ("00060004", "06000400", "00080014", "08001400")]
count = 0
for line in sys.stdin:
    payload = bytes.fromhex(line.strip().replace(":", ""))
    count += any(m in payload[20:] for m in marks)
print(count)'
}

change() {
    local topo=$1 want
    lab_up "$topo"
    want=$LAB_EXPECT_TYPE
    server_start --require-credentials
    "$LAB_SH" exec-server "$SC_PREFIX" ip addr add "$COTURN_A1/24" dev s0
    "$LAB_SH" exec-server "$SC_PREFIX" ip addr add "$COTURN_A2/24" dev s0
    "$LAB_SH" spawn "$SC_PREFIX" server "$SC_DIR/turnserver.log" turnserver -n --stun-only \
        --no-auth --no-cli --no-tls --no-dtls --log-file stdout -L "$COTURN_A1" -L "$COTURN_A2" \
        --userdb "$SC_DIR/turndb" --pidfile "$SC_DIR/turnserver.pid" >/dev/null
    local capture
    capture=$("$LAB_SH" spawn "$SC_PREFIX" server "$SC_DIR/tshark.log" tshark -n -i s0 \
        -f "udp and (dst host $COTURN_A1 or dst host $COTURN_A2)" -w "$SC_DIR/coturn.pcap")
    sleep 2
    local out=$SC_DIR/driver.out
    driver "$out" 200 init "server=$LAB_SERVER_A1" wait-type=60 context \
        "server=$COTURN_A1" wait-type=60 context "server=$LAB_SERVER_A1" wait-type=60 context
    kill -INT "$capture" 2>/dev/null
    for _ in $(seq 50); do kill -0 "$capture" 2>/dev/null || break; sleep 0.1; done
    local types
    types=$(vals "$out" nat_type | tr '\n' ' ')
    expect_eq "types with stunc-server, coturn, stunc-server again" "$types" "$want $want $want "
    expect_ne "requests that reached coturn" "$(tshark -r "$SC_DIR/coturn.pcap" 2>/dev/null | grep -c .)" 0
    expect_eq "signed requests that reached coturn" "$(signed_requests "$SC_DIR/coturn.pcap")" 0
    expect_eq "signing with stunc-server, coturn, stunc-server again" \
        "$(vals "$out" ctx.msg_integrity | tr '\n' ' ')" "1 0 1 "
}

for topo in port-restricted symmetric-open; do
    scenario "$topo" change "$topo"
done
scenarios_wait
