#!/usr/bin/env bash
# The shared-secret exchange against a server that accepts the TCP
# connection and never answers (and keeps it open for minutes): the library
# goes on answering peers' Binding Requests on its main port, and
# STUN_GetNatType goes on returning within its documented wait.
. "$(dirname "$0")/lib.sh"
lab_require

silent() {
    local topo=$1
    lab_up "$topo"
    server_start --require-credentials --tcp-silent --tcp-timeout 600000
    local out=$SC_DIR/driver.out probes=$SC_DIR/probes.out
    local calls=() i
    for i in 1 2 3 4 5 6 7 8; do calls+=(nat-type); done
    # The driver outlives the probes.
    driver "$out" 90 init server="$LAB_SERVER_A1" sleep=1 "${calls[@]}" context sleep=12 &
    local client=$!
    sleep 2
    # Peer requests to the library's main port for 20 s: from the server
    # side where the client has a public address, else from a neighbour in
    # the client's own namespace.
    if [ "$LAB_CLIENT_IP" = "$LAB_PUBLIC_IP" ]; then
        driver_server "$probes" 60 "probe-loop=$LAB_CLIENT_IP:3478/20/lsb"
    else
        timeout -k 5 60 "$LAB_SH" exec-client "$SC_PREFIX" "$LAB_DRIVER" \
            "probe-loop=$LAB_CLIENT_IP:3478/20/lsb" >"$probes" 2>&1
    fi
    wait "$client"

    # The connection was made (so the library reads low byte first, as the
    # probes are written) and never answered.
    expect "$topo: the library connected to the silent server" \
        grep -q 'tcp .* connected' "$SC_DIR/server.log"
    expect "$topo: no credentials were issued" test -z "$(events_where '"username"')"
    local buckets b
    buckets=$(vals "$probes" 'probe_loop\.bucket\.[0-9]*')
    expect "$topo: probes were sent ($(val "$probes" probe_loop.sent))" test -n "$buckets"
    i=0
    for b in $buckets; do
        # answered/sent of the probes sent in each 5 s
        expect "$topo: probes sent in seconds $((i * 5))-$((i * 5 + 5)) answered ($b)" \
            test "${b%/*}" -ge 1
        i=$((i + 1))
    done

    local ms results
    results=$(vals "$out" nat_type_call.result | tr -d '\n')
    expect_eq "$topo: STUN_GetNatType calls returned" "${#results}" 8
    i=0
    for ms in $(vals "$out" nat_type_call.ms); do
        i=$((i + 1))
        # About 2.2 s without a type, about 0.3 s with one; never held up
        # by the exchange.
        expect "$topo: STUN_GetNatType call $i returned after $ms ms" test "$ms" -lt 3500
    done
    # A type can only be known with credentials, which never came.
    expect_eq "$topo: no type is known" "$results" 11111111
    expect_eq "$topo: failed calls leave the output alone" \
        "$(vals "$out" nat_type_call.untouched | tr -d '\n')" 11111111
}

scenario open silent open
scenario port-restricted silent port-restricted
scenarios_wait
