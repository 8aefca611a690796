#!/usr/bin/env bash
# The library classifies each of the lab NATs, those that record unsolicited
# answers too.
#
# With --require-credentials the server answers 400/2 until the library has
# fetched credentials over TCP, which switches it to low byte first; without
# it the order stays network order. Either way the whole test sequence runs
# and the type is the NAT's (behind a blocked path: no type). A server that
# sends every answer from its primary address gives no type behind any NAT,
# and the application is told why (11/26).
. "$(dirname "$0")/lib.sh"
lab_require

classify() {
    local topo=$1 mode=$2
    lab_up "$topo"
    if [ "$mode" = credentials ]; then
        server_start --require-credentials
    else
        server_start
    fi
    local out=$SC_DIR/driver.out
    # Room for four rounds and the credential fetch under a loaded
    # sanitizer build; a lossless lab decides in one.
    driver "$out" 120 init server="$LAB_SERVER_A1" wait-type=90 context

    local mapped
    expect_eq "$topo/$mode: NAT type" "$(val "$out" nat_type)" "$LAB_EXPECT_TYPE"
    echo "note $topo/$mode: decided after $(val "$out" nat_type.wait_ms) ms"
    mapped=$(val "$out" ctx.mapped)

    if [ "$topo" = blocked ]; then
        expect "$topo/$mode: no datagram reached the server" \
            test -z "$(events_where '"transport":"udp"')"
        sc_finish
    fi

    # Test I taught the library the address the server saw.
    expect "$topo/$mode: public address $mapped is what the server saw" \
        test -n "$(events_where "\"remote\":\"$mapped\"" '"action":"answer')"
    case "$topo" in
        open|firewall) expect_eq "$topo/$mode: public address" "$mapped" "$LAB_CLIENT_IP:3478" ;;
        *) expect_eq "$topo/$mode: public address" "${mapped%:*}" "$LAB_PUBLIC_IP" ;;
    esac

    if [ "$mode" = credentials ]; then
        expect_eq "$topo/$mode: byte order (0: low byte first)" "$(val "$out" ctx.network_order)" 0
        expect_eq "$topo/$mode: integrity mode" "$(val "$out" ctx.msg_integrity)" 1
        expect "$topo/$mode: credentials fetched over TCP" \
            test -n "$(events_where '"transport":"tcp"' '"action":"answered"')"
        expect "$topo/$mode: requests answered with integrity" \
            test -n "$(events_where '"action":"answered-integrity"')"
    else
        expect_eq "$topo/$mode: byte order (1: network)" "$(val "$out" ctx.network_order)" 1
        expect_eq "$topo/$mode: integrity mode" "$(val "$out" ctx.msg_integrity)" 0
        expect "$topo/$mode: no TCP exchange" test -z "$(events_where '"transport":"tcp"')"
        expect "$topo/$mode: Test II ran" test -n "$(events_where '"name":"CHANGE-REQUEST","length":4,"value":6}')"
    fi
}

wrong_source() {
    local topo=$1
    lab_up "$topo"
    server_start --answer-from-primary
    local out=$SC_DIR/driver.out
    driver "$out" 90 init server="$LAB_SERVER_A1" wait-type=40 errors
    expect_eq "$topo/wrong-source: NAT type" "$(val "$out" nat_type)" none
    if [ "$topo" != blocked ]; then
        expect "$topo/wrong-source: the application was told 11/26" \
            grep -q -x 'app_error=11/26' "$out"
    fi
}

for topo in $("$LAB_SH" topologies | cut -d' ' -f1); do
    scenario "$topo-cred" classify "$topo" credentials
    scenario "$topo-plain" classify "$topo" plain
    scenario "$topo-wsrc" wrong_source "$topo"
done
scenarios_wait
