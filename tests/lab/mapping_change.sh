#!/usr/bin/env bash
# A NAT that changes the library's public mapping under it: the router's
# connection tracking flushed (as a reboot does), or a new WAN address. The
# mapped-address call after the change must be answered, with the new
# mapping in force and the application told.
. "$(dirname "$0")/lib.sh"
lab_require
command -v conntrack >/dev/null 2>&1 || skip "conntrack is not installed"

PORTS=(40000 40002)

change() {
    local topo=$1 how=$2
    lab_up "$topo"
    server_start
    local out=$SC_DIR/driver.out
    # The driver classifies, waits while the script changes the NAT, then
    # asks for the ports' mappings.
    timeout -k 5 120 "$LAB_SH" exec-client "$SC_PREFIX" "$LAB_DRIVER" --local "$LAB_CLIENT_IP" \
        --log-level 7 init server="$LAB_SERVER_A1" wait-type=60 context sleep=6 \
        "mapped=${PORTS[0]},${PORTS[1]}" context errors >"$out" 2>"$out.log" &
    local driver=$!
    local i
    for i in $(seq 600); do
        grep -q '^ctx.mapped=' "$out" 2>/dev/null && break
        sleep 0.1
    done
    local before
    before=$(val "$out" ctx.mapped)
    case "$how" in
        flush)
            "$LAB_SH" exec-router "$SC_PREFIX" conntrack -F >/dev/null 2>&1 ;;
        new-wan)
            "$LAB_SH" exec-router "$SC_PREFIX" ip addr del 203.0.113.1/24 dev r1
            "$LAB_SH" exec-router "$SC_PREFIX" ip addr add 203.0.113.2/24 dev r1
            "$LAB_SH" exec-router "$SC_PREFIX" conntrack -F >/dev/null 2>&1 ;;
    esac
    wait "$driver"

    local after
    after=$(val "$out" ctx.mapped)
    expect_eq "$topo/$how: GetMappedIPAttr result" "$(val "$out" mapped.result)" 0
    # A port-restricted NAT keeps port 3478 across a flush when it is free:
    # then there is nothing to follow, and nothing to tell.
    if [ "$topo/$how" = port-restricted/flush ] && [ "$after" = "$before" ]; then
        expect "$topo/$how: nothing told of a mapping that held" \
            test -z "$(grep '^app_error=14/25' "$out")"
        return
    fi
    expect_ne "$topo/$how: the main port's public mapping changed" "$after" "$before"
    case "$how" in
        new-wan) expect_eq "$topo/$how: the new WAN address" "${after%:*}" 203.0.113.2 ;;
    esac
    expect "$topo/$how: the application was told (kind 14, code 25)" \
        grep -q '^app_error=14/25' "$out"
}

scenario symmetric-flush change symmetric flush
scenario port-restricted-flush change port-restricted flush
scenario port-restricted-new-wan change port-restricted new-wan
scenarios_wait
