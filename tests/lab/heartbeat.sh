#!/usr/bin/env bash
# Heartbeats through real NATs: one tick sends three from port 3478 and three
# from each configured signalling and media port, and the server sees them
# from the very public endpoints the NAT gave those ports (the raw packets
# take the ports' own bindings). The first tick comes while the first
# classification's Test II and Test III still run, which keep port 3478's
# binding themselves: its beats wait for the next tick.
. "$(dirname "$0")/lib.sh"
lab_require

SIGNALLING=41000
MEDIA=41002

heartbeat() {
    local topo=$1
    lab_up "$topo"
    server_start --require-credentials
    local out=$SC_DIR/driver.out
    # The first tick comes 14 s after the server is set; the driver leaves
    # well before the second. The mapped addresses need only Test I, which is
    # answered at once; the rest of the classification may take 31 s.
    driver "$out" 60 init "signalling=$SIGNALLING,-" "media=-,-,-,$MEDIA" server="$LAB_SERVER_A1" \
        sleep=2 "mapped=$SIGNALLING,$MEDIA" context wait-heartbeats=1/30 context
    expect_eq "$topo: a tick ran" "$(val "$out" heartbeats.reached)" 1
    expect_eq "$topo: one tick only" "$(val "$out" ctx.heartbeat_count)" 1

    local own sig med
    own=$(val "$out" ctx.mapped)
    med=$(val "$out" 'mapped\.0'); med=${med#*/}
    sig=$(val "$out" 'mapped\.1'); sig=${sig#*/}
    expect "$topo: the ports' public endpoints are known ($own $sig $med)" \
        test -n "$own" -a -n "$sig" -a -n "$med"

    local what endpoint
    for what in "3478=$own=0" "$SIGNALLING=$sig=3" "$MEDIA=$med=3"; do
        endpoint=${what#*=}; endpoint=${endpoint%=*}
        expect_eq "$topo: heartbeats from port ${what%%=*} (public $endpoint)" \
            "$(events_count "\"remote\":\"$endpoint\"" "$HEARTBEAT_ATTR")" "${what##*=}"
    done
    expect_eq "$topo: heartbeats in all" "$(events_count "$HEARTBEAT_ATTR")" 6
    expect_eq "$topo: none arrived untranslated" \
        "$(events_count "\"remote\":\"$LAB_CLIENT_IP:" "$HEARTBEAT_ATTR")" 0
    # Credentials switched the library to low-byte-first numbers.
    expect_eq "$topo: heartbeats in the library's byte order" \
        "$(events_count '"order":"lsb"' "$HEARTBEAT_ATTR")" 6
}

scenario symmetric heartbeat symmetric
scenario port-restricted heartbeat port-restricted
scenarios_wait
