#!/usr/bin/env bash
# `stunc probe` against STUN servers of other makers, behind each of the
# seven lab NATs: stund (classic STUN on two addresses) and coturn's
# turnserver on two addresses in each of its two STUN modes; and turnserver
# on one address, which names no address for the further tests, so no type
# may be reported.
#
# Each probe must give the topology's type from exactly the tests that decide
# it, and port 3478's public mapping and those of two application ports as
# the router's connection tracking has them. Classification times are shown
# beside the schedule, not checked.
. "$(dirname "$0")/lib.sh"
lab_require
cli_require
tool_require stund stun-server
tool_require turnserver coturn
tool_require turnutils_stunclient coturn
tool_require conntrack conntrack

PORTS=(40000 40002)
# Four rounds of Test II and Test III at most, their confirmations and the
# credential fetch, under a loaded sanitizer build.
TIMEOUT=100

# turnserver's second mode: newer versions answer requests without the magic
# cookie only with --rfc3489-compatibility; older ones answer them by default
# and stop with --no-stun-backward-compatibility.
coturn_help=$(turnserver -h 2>&1)
COTURN_MODES=(coturn)
if grep -q -e '--rfc3489-compatibility' <<<"$coturn_help"; then
    COTURN_MODES+=(coturn-3489)
elif grep -q -e '--no-stun-backward-compatibility' <<<"$coturn_help"; then
    echo "note: this turnserver has no --rfc3489-compatibility (it answers classic requests" \
        "by default); its cookie-only mode, --no-stun-backward-compatibility, runs instead"
    COTURN_MODES+=(coturn-5389)
else
    echo "note: this turnserver has one STUN mode only; a second coturn mode is not tested"
fi

# turnserver_start OPTIONS...: STUN only, no authentication, nothing from /etc.
turnserver_start() {
    "$LAB_SH" spawn "$SC_PREFIX" server "$SC_DIR/server.log" turnserver -n --stun-only \
        --no-auth --no-cli --no-tls --no-dtls --log-file stdout \
        --userdb "$SC_DIR/turndb" --pidfile "$SC_DIR/turnserver.pid" "$@" >/dev/null
}

# server_up SERVER: starts it in the server namespace; KIND is the server kind
# the library must report.
server_up() {
    local port=3479
    KIND=rfc5389
    case "$1" in
        stund)
            "$LAB_SH" spawn "$SC_PREFIX" server "$SC_DIR/server.log" \
                stund -v -h "$LAB_SERVER_A1" -a "$LAB_SERVER_A2" >/dev/null
            KIND=rfc3489 ;;
        coturn)      turnserver_start -L "$LAB_SERVER_A1" -L "$LAB_SERVER_A2" ;;
        coturn-3489) turnserver_start -L "$LAB_SERVER_A1" -L "$LAB_SERVER_A2" --rfc3489-compatibility ;;
        coturn-5389) turnserver_start -L "$LAB_SERVER_A1" -L "$LAB_SERVER_A2" --no-stun-backward-compatibility ;;
        one-address) turnserver_start -L "$LAB_SERVER_A1"; port=3478; KIND=one-address ;;
    esac
    if ! "$LAB_SH" wait-udp "$SC_PREFIX" server "$port" 10 2>>"$SC_DIR/lab.err"; then
        echo "FAIL: $1 did not start: $(tail -5 "$SC_DIR/server.log")"
        exit 1
    fi
}

# topology (the -open ones as their filtered kin) -> the tests that ran,
# and how many schedules of 15.5 s went unanswered (Test II and Test III
# side by side make one)
deciding_tests() {
    case "${1%-open}" in
        open)                           echo "I,II 0" ;;
        full-cone)                      echo "I,II,III 0" ;;
        firewall)                       echo "I,II 1" ;;
        symmetric|restricted-cone|port-restricted) echo "I,II,I-changed,III 1" ;;
        blocked)                        echo "I 1" ;;
    esac
}

# reference_client SERVER: what the server's own client makes of the path,
# to tell a fault of the server's set-up from one of the library.
reference_client() {
    local cmd verdict
    case "$1" in
        stund)       cmd=(stun "$LAB_SERVER_A1" -i "$LAB_CLIENT_IP"); verdict='^Primary' ;;
        one-address) cmd=(turnutils_stunclient -L "$LAB_CLIENT_IP" "$LAB_SERVER_A1"); verdict='reflexive|Other addr' ;;
        *)           cmd=(turnutils_natdiscovery -m -f -L "$LAB_CLIENT_IP" "$LAB_SERVER_A1"); verdict='NAT!|Mapping!|Filtering!' ;;
    esac
    timeout -k 2 30 "$LAB_SH" exec-client "$SC_PREFIX" "${cmd[@]}" 2>&1 |
        grep -E "$verdict" | sort -u | head -n 4 | sed "s/^/note $1's own client: /"
}

classify() {
    local server=$1 topo=$2
    lab_up "$topo"
    server_up "$server"
    local want_kind=$KIND tests unanswered want_type=$LAB_EXPECT_TYPE
    read -r tests unanswered <<<"$(deciding_tests "$topo")"
    if [ "$server" = one-address ]; then
        tests=I unanswered=0 want_type=
    fi
    [ "$topo" = blocked ] && want_kind=
    [ "$want_type" = none ] && want_type=

    local out=$SC_DIR/probe.json what="$server/$topo"
    probe "$out" "$TIMEOUT" --ports "$(IFS=,; echo "${PORTS[*]}")"
    local kv=$out.kv
    echo "note $what: server_kind=$(val "$kv" server_kind) tests=$(val "$kv" tests)" \
        "notifications=$(val "$kv" notifications) $(tail -n 1 "$out.err")"
    awk -v s="$(val "$kv" classify_seconds)" -v e="$(val "$kv" elapsed_seconds)" \
        -v u="$unanswered" -v w="$what" 'BEGIN {
        if (s == "") { printf "time %s: no type; the probe ended after %s s\n", w, e; exit }
        printf "time %s: classified in %s s; schedule (%d unanswered) %.1f s + 1: %s\n",
               w, s, u, u * 15.5, s <= u * 15.5 + 1 ? "within" : "over" }'

    expect_eq "$what: NAT type" "$(val "$kv" nat_type)" "$want_type"
    expect_eq "$what: server kind" "$(val "$kv" server_kind)" "$want_kind"
    expect_eq "$what: tests that ran" "$(val "$kv" tests)" "$tests"
    if [ -n "$want_type" ]; then
        expect "$what: classified within --timeout $TIMEOUT" test -n "$(val "$kv" classify_seconds)"
    else
        # Nothing is left to wait for once the library has said so.
        expect "$what: ended before --timeout $TIMEOUT" \
            awk -v s="$(val "$kv" elapsed_seconds)" -v t="$TIMEOUT" 'BEGIN { exit !(s != "" && s < t) }'
        expect "$what: the application was told (kind 11)" \
            grep -q -E '^notifications=(.* )?11/' "$kv"
    fi

    if [ "$topo" = blocked ]; then
        expect_eq "$what: public mapping" "$(val "$kv" public)" ""
        local p
        for p in "${PORTS[@]}"; do expect_eq "$what: port $p" "$(val "$kv" "port.$p")" ""; done
        return
    fi
    local seen=() p got
    got=$(val "$kv" public)
    expect_mapping "$what: public mapping of port 3478" "$got" 3478 "$LAB_SERVER_A1:3478"
    seen+=("$got")
    for p in "${PORTS[@]}"; do
        got=$(val "$kv" "port.$p")
        expect_mapping "$what: port $p" "$got" "$p"
        seen+=("$got")
    done
    if [ "${topo%-open}" = symmetric ]; then
        expect_eq "$what: distinct public ports" \
            "$(printf '%s\n' "${seen[@]}" | sort -u | grep -c .)" 3
    fi
    [ "$SC_FAILS" -eq 0 ] || reference_client "$server"
}

for server in stund "${COTURN_MODES[@]}"; do
    for topo in $("$LAB_SH" topologies | cut -d' ' -f1); do
        scenario "$server-$topo" classify "$server" "$topo"
    done
done
scenario one-address-port-restricted classify one-address port-restricted
scenario one-address-symmetric classify one-address symmetric
scenarios_wait
