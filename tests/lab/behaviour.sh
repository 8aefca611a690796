#!/usr/bin/env bash
# The behaviour report behind every lab NAT equals the NAT's stated
# behaviour (lab.sh behaviours), against stunc-server and coturn; the report
# takes no longer than the classification beside it; and where coturn's
# turnutils_natdiscovery tests the same behaviour against the same
# turnserver (mapping, filtering, hairpinning), the two agree.
. "$(dirname "$0")/lib.sh"
lab_require
cli_require

# behaviour_line DOC: mapping filtering hairpinning preservation allocation
# verdict, as lab.sh states them.
behaviour_line() {
    python3 - "$1" <<'PY'
import json, sys
try:
    b = json.load(open(sys.argv[1])).get("behaviour") or {}
except (OSError, ValueError):
    b = {}
alloc = b.get("allocation", "none")
if alloc == "sequential":
    alloc += f":{b.get('allocation_step')}"
print(" ".join([b.get("mapping", "none"), b.get("filtering", "none"), b.get("hairpinning", "none"),
                b.get("port_preservation", "none"), alloc, str(b.get("verdict", "none"))]))
PY
}

# natdiscovery's words for the report's.
natdiscovery_line() {
    local out=$1 mapping filtering hairpin
    mapping=$(grep -m1 -E '^(No NAT!|NAT with .*Mapping!)' "$out")
    filtering=$(grep -m1 -E 'Filtering!' "$out")
    case "$mapping" in
        "No NAT!"*|*"Endpoint Independent Mapping"*) mapping=endpoint-independent ;;
        *"Address and Port Dependent Mapping"*) mapping=address-and-port-dependent ;;
        *"Address Dependent Mapping"*) mapping=address-dependent ;;
        *) mapping=unknown ;;
    esac
    case "$filtering" in
        *"Endpoint Independent Filtering"*) filtering=endpoint-independent ;;
        *"Address and Port Dependent Filtering"*) filtering=address-and-port-dependent ;;
        *"Address Dependent Filtering"*) filtering=address-dependent ;;
        *) filtering=unknown ;;
    esac
    hairpin=no
    grep -q 'successful hairpinning' "$out" && hairpin=yes
    echo "$mapping $filtering $hairpin"
}

report() {
    local topo=$1 server=$2
    lab_up "$topo"
    case "$server" in
        stunc-server) server_start ;;
        coturn)
            "$LAB_SH" spawn "$SC_PREFIX" server "$SC_DIR/turnserver.log" turnserver -n -S \
                -L "$LAB_SERVER_A1" -L "$LAB_SERVER_A2" --no-auth --no-cli --log-file stdout >/dev/null
            "$LAB_SH" wait-udp "$SC_PREFIX" server 3479 10 >/dev/null ;;
    esac
    local out=$SC_DIR/probe.json
    probe "$out" 45
    local got
    got=$(behaviour_line "$out")
    expect_eq "$topo/$server: behaviour" "$got" "$LAB_EXPECT_BEHAVIOUR"
    local classify elapsed reported
    classify=$(val "$out.kv" classify_seconds)
    elapsed=$(val "$out.kv" elapsed_seconds)
    reported=$(python3 -c 'import json, sys
b = json.load(open(sys.argv[1])).get("behaviour") or {}
print(b.get("seconds", ""))' "$out" 2>/dev/null)
    echo "note $topo/$server: classified in ${classify:-none} s, reported in ${reported:-none} s, probe done in $elapsed s"
    # Where the type waits out a silence, the report ends with it.
    if [ -n "$classify" ] && [ "${classify%%.*}" -ge 10 ]; then
        expect "$topo/$server: the report ends within a second of the type" \
            python3 -c "import sys; sys.exit(0 if $elapsed <= $classify + 1 else 1)"
    fi

    if [ "$server" = coturn ] && [ "$topo" != blocked ]; then
        local nd=$SC_DIR/natdiscovery.log theirs mine
        timeout 90 "$LAB_SH" exec-client "$SC_PREFIX" \
            turnutils_natdiscovery -m -f -H -L "$LAB_CLIENT_IP" "$LAB_SERVER_A1" >"$nd" 2>&1
        theirs=$(natdiscovery_line "$nd")
        mine=$(echo "$got" | cut -d' ' -f1-3)
        expect_eq "$topo: natdiscovery's mapping, filtering, hairpinning" "$theirs" "$mine"
    fi
}

# Servers that cannot test everything: one that answers from its primary
# address whatever it was asked proves neither mapping nor filtering, one
# without a second address cannot test them; what needs no second address
# stays known, and the verdict follows from it alone.
limited() {
    local topo=$1 how=$2 want=$3
    lab_up "$topo"
    local cmd=("$LAB_SERVER" --primary "$LAB_SERVER_A1")
    [ "$how" = wrong-source ] && cmd+=(--alternate "$LAB_SERVER_A2" --answer-from-primary)
    "$LAB_SH" spawn "$SC_PREFIX" server "$SC_DIR/server.log" "${cmd[@]}" >/dev/null
    "$LAB_SH" wait-udp "$SC_PREFIX" server 3478 10 >/dev/null
    probe "$SC_DIR/probe.json" 45
    expect_eq "$topo/$how: behaviour" "$(behaviour_line "$SC_DIR/probe.json")" "$want"
}

servers=(stunc-server)
command -v turnserver >/dev/null 2>&1 && command -v turnutils_natdiscovery >/dev/null 2>&1 &&
    servers+=(coturn)
while read -r topo _; do
    for server in "${servers[@]}"; do
        scenario "$topo-$server" report "$topo" "$server"
    done
done < <("$LAB_SH" behaviours)
scenario symmetric-sequential-wrong-source limited symmetric-sequential wrong-source \
    "unknown unknown no no sequential:1 3"
scenario restricted-cone-wrong-source limited restricted-cone wrong-source \
    "unknown unknown no yes preserved 3"
scenario symmetric-one-address limited symmetric one-address "unknown unknown no no random 0"
scenario full-cone-one-address limited full-cone one-address "unknown unknown no yes preserved 3"
scenarios_wait
