#!/usr/bin/env bash
# A real browser behind each lab NAT: headless Chromium gathers ICE
# candidates with stunc-server as its STUN server (tests/lab/browser_ice.html,
# served and read back by browser_ice.py in the client namespace). Its
# server-reflexive candidate must be the NAT's public mapping of the host
# candidate's port, as the router's connection tracking holds it.
. "$(dirname "$0")/lib.sh"
. "$(dirname "$0")/standard_lib.sh"
lab_require
command -v chromium >/dev/null 2>&1 || skip "chromium is not installed"
for tool in conntrack python3; do
    command -v "$tool" >/dev/null 2>&1 || skip "$tool is not installed"
done
HERE=$(cd "$(dirname "$0")" && pwd)
PAGE_PORT=8088

browser() {
    local topo=$1
    lab_up "$topo"
    server_start
    local result=$SC_DIR/candidates.txt
    "$LAB_SH" spawn "$SC_PREFIX" client "$SC_DIR/page.log" \
        python3 "$HERE/browser_ice.py" "$PAGE_PORT" "$result" >/dev/null
    local i
    for ((i = 0; i < 100; i++)); do
        "$LAB_SH" exec-client "$SC_PREFIX" ss -Htln "sport = :$PAGE_PORT" | grep -q . && break
        sleep 0.1
    done
    local sandbox=()
    [ "$(id -u)" -eq 0 ] && sandbox=(--no-sandbox)
    "$LAB_SH" spawn "$SC_PREFIX" client "$SC_DIR/chromium.log" chromium --headless "${sandbox[@]}" \
        --disable-gpu --disable-quic --no-first-run --disable-background-networking \
        --disable-component-update --disable-sync --user-data-dir="$SC_DIR/profile" \
        "http://127.0.0.1:$PAGE_PORT/" >/dev/null
    for ((i = 0; i < 600; i++)); do
        [ -s "$result" ] && break
        sleep 0.1
    done
    expect "$topo: the browser finished gathering" grep -q -x done "$result"

    # candidate:F 1 udp PRIORITY ADDRESS PORT typ KIND ...
    local host_port srflx
    host_port=$(awk '$8 == "typ" && $9 == "host" && $4 == "udp" { print $7; exit }' "$result")
    srflx=$(awk '$8 == "typ" && $9 == "srflx" { print $6 ":" $7; exit }' "$result")
    case "$topo" in
        blocked)
            expect_eq "$topo: no server-reflexive candidate" "$srflx" ""
            expect "$topo: no datagram reached the server" \
                test -z "$(events_where '"transport":"udp"')"
            ;;
        open|firewall)
            # Without a NAT the reflexive address is the host's own, which
            # the browser does not repeat as a candidate.
            expect "$topo: the server answered the browser's port $host_port" \
                test -n "$(events_where "\"remote\":\"$LAB_CLIENT_IP:$host_port\"" \
                    '"protocol":"rfc5389"' '"action":"answered-standard"')"
            if [ -n "$srflx" ]; then
                expect_eq "$topo: server-reflexive candidate" "$srflx" "$LAB_CLIENT_IP:$host_port"
            fi
            ;;
        *)
            expect_ne "$topo: a host candidate" "$host_port" ""
            expect_eq "$topo: server-reflexive candidate" "$srflx" "$(client_mapping "$host_port")"
            expect "$topo: answered in RFC 5389" \
                test -n "$(events_where '"protocol":"rfc5389"' '"action":"answered-standard"')"
            ;;
    esac
}

for topo in $("$LAB_SH" topologies | cut -d' ' -f1); do
    scenario "$topo" browser "$topo"
done
scenarios_wait
