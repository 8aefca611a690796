#!/usr/bin/env bash
# stunc-server with STUN clients nobody here wrote, behind each lab NAT:
# stund's client 0.97 (RFC 3489) gives its NAT verdict; coturn's
# turnutils_stunclient (RFC 5389/5780) its reflexive address, which must be
# the mapping the router's connection tracking holds; turnutils_natdiscovery
# names the RFC 5780 mapping and filtering behaviour; an RFC 5389 Binding
# Request over TCP is answered; and tshark decodes every answer the server
# sent as STUN, with no malformed or expert warnings.
. "$(dirname "$0")/lib.sh"
. "$(dirname "$0")/standard_lib.sh"
lab_require
for tool in stun turnutils_stunclient turnutils_natdiscovery tshark dumpcap conntrack python3; do
    command -v "$tool" >/dev/null 2>&1 || skip "$tool is not installed"
done

# stund 0.97's verdict line for each topology.
stund_verdict() {
    case "${1%-open}" in
        open)            echo "Open" ;;
        full-cone)       echo "Independent Mapping, Independent Filter" ;;
        restricted-cone) echo "Independent Mapping, Address Dependent Filter" ;;
        port-restricted) echo "Independent Mapping, Port Dependent Filter" ;;
        symmetric)       echo "Dependent Mapping" ;;
        firewall)        echo "Firewall" ;;
        blocked)         echo "Blocked or could not reach STUN server" ;;
    esac
}

# natdiscovery's mapping and filtering verdicts (RFC 5780 4.3, 4.4), as
# lab/crosscheck.sh has them from coturn's own server.
natdiscovery_verdict() {
    case "${1%-open}" in
        open)            echo "No NAT!|Endpoint Independent Filtering!" ;;
        full-cone)       echo "NAT with Endpoint Independent Mapping!|Endpoint Independent Filtering!" ;;
        restricted-cone) echo "NAT with Endpoint Independent Mapping!|Address Dependent Filtering!" ;;
        port-restricted) echo "NAT with Endpoint Independent Mapping!|Address and Port Dependent Filtering!" ;;
        symmetric)       echo "NAT with Address and Port Dependent Mapping!|Address and Port Dependent Filtering!" ;;
        firewall)        echo "No NAT!|Address and Port Dependent Filtering!" ;;
    esac
}

# An RFC 5389 Binding Request over TCP from the client; prints the
# XOR-MAPPED-ADDRESS of the answer.
TCP_CLIENT='
import os, socket, struct, sys
s = socket.create_connection((sys.argv[1], 3478), timeout=5)
tid = struct.pack("!I", 0x2112A442) + os.urandom(12)
s.sendall(struct.pack("!HH", 1, 0) + tid)
data = b""
while len(data) < 20 or len(data) < 20 + struct.unpack("!H", data[2:4])[0]:
    chunk = s.recv(512)
    if not chunk:
        break
    data += chunk
s.close()
i = 20
while i + 4 <= len(data):
    t, n = struct.unpack("!HH", data[i:i + 4])
    if t == 0x20 and n == 8 and data[4:20] == tid:
        port = struct.unpack("!H", data[i + 6:i + 8])[0] ^ 0x2112
        ip = struct.unpack("!I", data[i + 8:i + 12])[0] ^ 0x2112A442
        print("%s:%d" % (socket.inet_ntoa(struct.pack("!I", ip)), port))
    i += 4 + (n + 3) // 4 * 4
'

# Requests that get the error answers, and one with FINGERPRINT, in both
# framings over UDP; prints how many answers came.
ERROR_CLIENT='
import os, socket, struct, sys, zlib
COOKIE = 0x2112A442
def request(cookie, attributes=b"", fingerprint=False):
    tid = (struct.pack("!I", COOKIE) if cookie else os.urandom(4)) + os.urandom(12)
    if fingerprint:
        head = struct.pack("!HH", 1, len(attributes) + 8) + tid
        attributes += struct.pack("!HHI", 0x8028, 4, zlib.crc32(head + attributes) ^ 0x5354554E)
    return struct.pack("!HH", 1, len(attributes)) + tid + attributes
unknown = struct.pack("!HHI", 0x0024, 4, 1) + struct.pack("!HHI", 0x0025, 4, 0)
requests = [
    request(True, unknown, fingerprint=True),           # 420, two unknown
    request(False, struct.pack("!HHI", 0x0030, 4, 0)),  # 420, one unknown (repeated)
    request(True, struct.pack("!HHH", 0x0003, 2, 0) + b"\0\0"),  # 400: CHANGE-REQUEST of 2
    request(True, struct.pack("!HHI", 0x0003, 8, 0)),   # 400: an attribute past the end
    request(True, fingerprint=True),                    # an answer with FINGERPRINT
]
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(2)
got = 0
for r in requests:
    s.sendto(r, (sys.argv[1], 3478))
    try:
        s.recvfrom(2048)
        got += 1
    except socket.timeout:
        pass
print(got)
'

clients() {
    local topo=$1
    lab_up "$topo"
    capture_start
    server_start

    # turnutils_stunclient first, so that its port is the only one tracked.
    local out=$SC_DIR/stunclient.out reflexive ports
    timeout 20 "$LAB_SH" exec-client "$SC_PREFIX" turnutils_stunclient -L "$LAB_CLIENT_IP" \
        "$LAB_SERVER_A1" >"$out" 2>&1
    reflexive=$(sed -n 's/^.*UDP reflexive addr: *//p' "$out" | head -n 1)
    if [ "$topo" = blocked ]; then
        expect_eq "$topo: turnutils_stunclient reflexive address" "$reflexive" ""
    else
        ports=$(client_ports)
        expect_eq "$topo: one client port towards A1:3478 tracked" "$(echo "$ports" | grep -c .)" \
            "$([ "$topo" = open ] && echo 0 || echo 1)"
        if [ "$topo" = open ]; then
            expect_eq "$topo: turnutils_stunclient reflexive address is the client's" \
                "${reflexive%:*}" "$LAB_CLIENT_IP"
        else
            expect_eq "$topo: turnutils_stunclient reflexive address" "$reflexive" \
                "$(client_mapping "$ports")"
        fi
        expect_eq "$topo: turnutils_stunclient's origin" \
            "$(sed -n 's/^.*Response origin: : *//p' "$out" | head -n 1)" "$LAB_SERVER_A1:3478"
        expect_eq "$topo: turnutils_stunclient's other address" \
            "$(sed -n 's/^.*Other addr: : *//p' "$out" | head -n 1)" "$LAB_SERVER_A2:3479"
    fi

    out=$SC_DIR/stund.out
    timeout 60 "$LAB_SH" exec-client "$SC_PREFIX" stun "$LAB_SERVER_A1" >"$out" 2>&1
    expect_eq "$topo: stund's verdict" \
        "$(sed -n 's/^Primary: \([^,]*\(, [A-Z][^,]*\)\{0,1\}\).*$/\1/p' "$out" | tr -d '\t')" \
        "$(stund_verdict "$topo")"

    if [ "$topo" != blocked ]; then
        local want mapping filtering
        out=$SC_DIR/natdiscovery.out
        timeout 60 "$LAB_SH" exec-client "$SC_PREFIX" turnutils_natdiscovery -m -f -L "$LAB_CLIENT_IP" \
            "$LAB_SERVER_A1" >"$out" 2>&1
        want=$(natdiscovery_verdict "$topo")
        mapping=$(grep -m1 -E '^(No NAT!|NAT with .*Mapping!)' "$out")
        filtering=$(grep -m1 -E 'Filtering!' "$out")
        # "No NAT!" may go on with "(Endpoint Independent Mapping)".
        expect_eq "$topo: natdiscovery's mapping" "${mapping%% (*}" "${want%%|*}"
        expect_eq "$topo: natdiscovery's filtering" "${filtering#NAT with }" "${want##*|}"
    fi

    if [ "$topo" != blocked ]; then
        expect_eq "$topo: error answers and one with FINGERPRINT" "$(timeout 20 "$LAB_SH" exec-client \
            "$SC_PREFIX" python3 -c "$ERROR_CLIENT" "$LAB_SERVER_A1" 2>"$SC_DIR/errors.err")" 5
    fi

    local tcp_mapped
    tcp_mapped=$(timeout 20 "$LAB_SH" exec-client "$SC_PREFIX" python3 -c "$TCP_CLIENT" "$LAB_SERVER_A1" 2>"$SC_DIR/tcp.err")
    expect_eq "$topo: the address of the RFC 5389 answer over TCP" "${tcp_mapped%:*}" "$LAB_PUBLIC_IP"

    capture_stop
    if [ "$topo" = blocked ]; then
        expect_answers_decode "$topo" tcp
    else
        expect_answers_decode "$topo" "udp tcp"
    fi
    expect "$topo: the server answered in both standard framings" \
        test -n "$(events_where '"protocol":"rfc3489"' '"action":"answered-standard"')" -o "$topo" = blocked
    expect "$topo: ... and in RFC 5389" test -n "$(events_where '"protocol":"rfc5389"' '"action":"answered-standard"')"
}

for topo in $("$LAB_SH" topologies | cut -d' ' -f1); do
    scenario "$topo" clients "$topo"
done
scenarios_wait
