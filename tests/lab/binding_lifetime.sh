#!/usr/bin/env bash
# Binding lifetime on a real NAT whose idle UDP bindings live a known time:
# the measured keep-alive interval stays below that time, and the heartbeat
# keeps a signalling port's binding alive long past it while the binding of
# a port without heartbeats expires (the symmetric NAT then picks a new
# random public port, which makes both visible).
. "$(dirname "$0")/lib.sh"
lab_require

# The router's UDP time-outs. The probe waits run 29 s, 21 s, then 15 s, which
# gives an interval of 10 s; 18 s stays 3 s away from both 21 and 15. The
# measurement takes about 100 s.
TIMEOUT_S=18
KEPT=42000         # signalling port, kept alive by the heartbeat
IDLE=42002         # asked once, then left idle

lifetime() {
    local topo=$1
    lab_up "$topo" --udp-timeout "$TIMEOUT_S"
    server_start --require-credentials
    local out=$SC_DIR/driver.out
    driver "$out" 260 init "signalling=$KEPT,-" server="$LAB_SERVER_A1" wait-type=40 \
        "mapped=$KEPT,$IDLE" context wait-binding-time=220 context "mapped=$KEPT,$IDLE" context
    local bt
    bt=$(val "$out" binding_time)
    expect_eq "$topo: a measurement ended" "$(val "$out" binding_time.changed)" 1
    expect "$topo: keep-alive interval $bt s is below the NAT's ${TIMEOUT_S} s" \
        test "${bt:-0}" -gt 0 -a "${bt:-0}" -lt "$TIMEOUT_S"

    local before after
    before=$(vals "$out" 'mapped\.1' | head -n 1); after=$(vals "$out" 'mapped\.1' | tail -n 1)
    expect_eq "$topo: port $KEPT answered twice" "$(vals "$out" mapped.result | tr -d '\n')" 00
    expect_eq "$topo: port $KEPT keeps its public endpoint" "$after" "$before"
    before=$(vals "$out" 'mapped\.0' | head -n 1); after=$(vals "$out" 'mapped\.0' | tail -n 1)
    expect_ne "$topo: idle port $IDLE lost its binding" "$after" "$before"
    expect "$topo: the measurement ran long past the NAT's time-out" \
        test "$(val "$out" binding_time.wait_ms)" -gt $((3 * TIMEOUT_S * 1000))
}

scenario symmetric lifetime symmetric
scenarios_wait
