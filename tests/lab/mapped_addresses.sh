#!/usr/bin/env bash
# STUN_GetMappedIPAttr through real NATs: the public address and port of
# each of three application ports equal the source the server saw for that
# port's request, also when the server drops the first request of one port
# and only its retransmission is answered.
#
# The symmetric NAT gives each port a random public port, so an answer
# matched to the wrong port or a stale result cannot pass by chance.
. "$(dirname "$0")/lib.sh"
lab_require

PORTS=(40000 40002 40004)

mapped() {
    local topo=$1 mode=$2
    lab_up "$topo"
    local primes=()
    if [ "$mode" = drop ]; then
        # Every source loses its first request; the first two ports spend
        # theirs on a bare request of the driver's own, so only the third
        # port's first request from the library is dropped.
        server_start --require-credentials --drop-first 1
        primes=("prime=$LAB_SERVER_A1:3478/${PORTS[0]},${PORTS[1]}")
    else
        server_start --require-credentials
    fi
    local out=$SC_DIR/driver.out
    driver "$out" 90 init server="$LAB_SERVER_A1" wait-type=60 context "${primes[@]}" \
        "mapped=${PORTS[0]},${PORTS[1]},${PORTS[2]}" context
    local own
    own=$(val "$out" ctx.mapped)
    expect_eq "$topo/$mode: NAT type" "$(val "$out" nat_type)" "$LAB_EXPECT_TYPE"
    expect_eq "$topo/$mode: GetMappedIPAttr result" "$(val "$out" mapped.result)" 0
    expect_eq "$topo/$mode: nothing written past the ports" "$(val "$out" mapped.beyond_untouched)" 1

    # Newest first: the output lists the ports in reverse order.
    local i entry port public seen=()
    for i in 0 1 2; do
        entry=$(val "$out" "mapped\.$i")
        port=${entry%%/*}
        public=${entry#*/}
        expect_eq "$topo/$mode: element $i is port" "$port" "${PORTS[$((2 - i))]}"
        expect_eq "$topo/$mode: port $port public address" "${public%:*}" "$LAB_PUBLIC_IP"
        # The request from this port: sent from that public address, answer
        # sent to the library's own public address (RESPONSE-ADDRESS).
        expect "$topo/$mode: port $port: the server answered a request from $public towards $own" \
            test -n "$(events_where "\"remote\":\"$public\"" "\"reply_to\":\"$own\"" '"action":"answered')"
        seen+=("$public")
    done
    expect_eq "$topo/$mode: three distinct public endpoints" \
        "$(printf '%s\n' "${seen[@]}" | sort -u | grep -c .)" 3
    if [ "$mode" = drop ]; then
        local third=${seen[0]}
        expect "$topo/$mode: the first request of port ${PORTS[2]} was dropped" \
            test -n "$(events_where "\"remote\":\"$third\"" '"action":"drop-first"' '"RESPONSE-ADDRESS"')"
        for i in 1 2; do
            expect "$topo/$mode: port ${PORTS[$((2 - i))]}: the library's first request was answered" \
                test -z "$(events_where "\"remote\":\"${seen[$i]}\"" '"action":"drop-first"' '"RESPONSE-ADDRESS"')"
        done
    fi
}

scenario symmetric-once mapped symmetric once
scenario symmetric-drop mapped symmetric drop
scenario port-restricted-drop mapped port-restricted drop
scenarios_wait
