# Helpers of the lab tests with standard STUN clients (standard_clients.sh,
# browser_ice.sh); sourced after lib.sh, inside a scenario.

# client_mapping PORT: the public address:port the router's connection
# tracking gave the client's UDP port PORT towards A1:3478, or the client's
# own address where the router does not translate.
client_mapping() {
    local port=$1 line
    line=$("$LAB_SH" exec-router "$SC_PREFIX" conntrack -L -p udp --orig-src "$LAB_CLIENT_IP" \
        --orig-dst "$LAB_SERVER_A1" --sport "$port" --dport 3478 2>/dev/null | head -n 1)
    if [ -z "$line" ]; then
        echo "$LAB_CLIENT_IP:$port"
        return
    fi
    # The reply direction's destination is the mapping.
    local reply=${line#*src="$LAB_SERVER_A1" }
    local ip=${reply#*dst=} rport=${reply#*dport=}
    echo "${ip%% *}:${rport%% *}"
}

# client_ports: every client UDP port the router tracks towards A1:3478.
client_ports() {
    "$LAB_SH" exec-router "$SC_PREFIX" conntrack -L -p udp --orig-src "$LAB_CLIENT_IP" \
        --orig-dst "$LAB_SERVER_A1" --dport 3478 2>/dev/null |
        sed -n 's/^.* sport=\([0-9]*\) dport=3478 .*$/\1/p' | sort -u
}

# capture_start: dumpcap on the server's link, all UDP and TCP, to
# $SC_DIR/server.pcap.
capture_start() {
    SC_PCAP=$SC_DIR/server.pcap
    SC_DUMPCAP=$("$LAB_SH" spawn "$SC_PREFIX" server "$SC_DIR/dumpcap.log" \
        dumpcap -q -i s0 -f "udp or tcp" -w "$SC_PCAP")
    local i
    for ((i = 0; i < 100; i++)); do
        [ -s "$SC_PCAP" ] && return 0
        sleep 0.1
    done
    echo "FAIL: dumpcap did not start: $(cat "$SC_DIR/dumpcap.log")"
    exit 1
}

# capture_stop: ends dumpcap (by its PID) and waits for its file.
capture_stop() {
    sleep 0.5
    kill -INT "$SC_DUMPCAP" 2>/dev/null
    local i
    for ((i = 0; i < 50; i++)); do
        kill -0 "$SC_DUMPCAP" 2>/dev/null || return 0
        sleep 0.1
    done
}

# expect_answers_decode WHAT WANT: every datagram and TCP segment with data that
# the server sent in the capture is STUN to tshark, not malformed, with no
# expert note of warning level or above; at least one of each kind listed
# in WANT (udp, tcp).
expect_answers_decode() {
    local what=$1 want=$2 out=$SC_DIR/tshark.txt
    # The STUN heuristics first: a NAT's public port may be another
    # protocol's (2222 is CIP I/O's), and the lower port wins otherwise.
    tshark -r "$SC_PCAP" -o udp.try_heuristic_first:TRUE -o tcp.try_heuristic_first:TRUE \
        -d udp.port==3478,stun -d udp.port==3479,stun -d tcp.port==3478,stun \
        -Y "(ip.src==$LAB_SERVER_A1 || ip.src==$LAB_SERVER_A2) && !icmp && (udp || tcp.len > 0)" \
        -T fields -E separator='|' -e frame.number -e frame.protocols -e _ws.expert.severity \
        -e _ws.malformed -e stun.type >"$out" 2>"$out.err"
    local bad="" number protocols severity malformed type level
    while IFS='|' read -r number protocols severity malformed type; do
        # RFC 3489 answers are "classicstun" to Wireshark, the others "stun".
        case "$protocols" in *:stun*|*:classicstun*) ;; *) bad+="$number not STUN ($protocols)"$'\n'; continue ;; esac
        [ -z "$malformed" ] || { bad+="$number malformed"$'\n'; continue; }
        for level in ${severity//,/ }; do
            [ $((level)) -lt $((0x600000)) ] || { bad+="$number expert severity $level"$'\n'; break; }
        done
    done <"$out"
    expect "$what: every answer of the server decodes as STUN, cleanly ($(grep -c . "$out") frames)" \
        test -z "$bad"
    [ -z "$bad" ] || printf '%s' "$bad" | head -5
    local kind
    for kind in $want; do
        expect "$what: answers over $kind among them" \
            test -n "$(cut -d'|' -f2 "$out" | grep -F ":$kind:")"
    done
}
