#!/usr/bin/env bash
# Checks the lab itself with an independent classifier: coturn's
# turnutils_natdiscovery (RFC 5780 mapping, filtering and hairpinning
# discovery) against turnserver in the server namespace, every topology of
# the lab's table of behaviours.
#
#   crosscheck.sh TOPOLOGY...    one lab per topology, all in parallel;
#                                exit 0 when each is classified as its type,
#                                77 when coturn or the privilege is missing
#   STUNC_LAB_LOGS=DIR keeps the logs there (default: a temporary folder)
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
lab=$here/lab.sh

if ! command -v turnserver >/dev/null 2>&1 || ! command -v turnutils_natdiscovery >/dev/null 2>&1; then
    echo "crosscheck: skipped, coturn (turnserver, turnutils_natdiscovery) is not installed"
    exit 77
fi
reason=$("$lab" check) || { echo "crosscheck: skipped, $reason"; exit 77; }

table=$("$lab" behaviours)
[ $# -ge 1 ] || set -- $(cut -d' ' -f1 <<<"$table")

logs=${STUNC_LAB_LOGS:-$(mktemp -d /tmp/stunc-crosscheck.XXXXXX)}
mkdir -p "$logs"

# What natdiscovery must say for each topology, from the lab's own table of
# behaviours (lab.sh behaviours): "mapping|filtering|hairpinning", or "none"
# when no answer may come at all.
expected() {
    local row type mapping filtering hairpin
    row=$(awk -v t="$1" '$1 == t' <<<"$table")
    [ -n "$row" ] || return 1
    read -r _ type mapping filtering hairpin _ <<<"$row"
    [ "$type" = none ] && { echo none; return; }
    case "$type:$mapping" in
        0:*|5:*)                         mapping="No NAT!" ;;
        *:endpoint-independent)          mapping="NAT with Endpoint Independent Mapping!" ;;
        *:address-dependent)             mapping="NAT with Address Dependent Mapping!" ;;
        *:address-and-port-dependent)    mapping="NAT with Address and Port Dependent Mapping!" ;;
    esac
    case "$filtering" in
        endpoint-independent)       filtering="Endpoint Independent Filtering" ;;
        address-dependent)          filtering="Address Dependent Filtering" ;;
        address-and-port-dependent) filtering="Address and Port Dependent Filtering" ;;
    esac
    echo "$mapping|$filtering|$hairpin"
}

one() {
    local topo=$1 prefix=$2 out=$logs/$1.natdiscovery.log
    trap '"$lab" down "$prefix" >/dev/null 2>&1' EXIT
    "$lab" up "$topo" "$prefix" >"$logs/$topo.env" || { echo "FAIL $topo: lab did not come up"; return 1; }
    # shellcheck disable=SC1090
    . "$logs/$topo.env"
    "$lab" spawn "$prefix" server "$logs/$topo.turnserver.log" \
        turnserver -n -S -L "$LAB_SERVER_A1" -L "$LAB_SERVER_A2" --no-auth --no-cli --log-file stdout >/dev/null
    "$lab" wait-udp "$prefix" server 3479 10 || { echo "FAIL $topo: turnserver did not start"; return 1; }
    timeout 90 "$lab" exec-client "$prefix" \
        turnutils_natdiscovery -m -f -H -L "$LAB_CLIENT_IP" "$LAB_SERVER_A1" >"$out" 2>&1
    local want mapping filtering
    want=$(expected "$topo")
    # The first verdict of each kind is the one natdiscovery bases its report on.
    mapping=$(grep -m1 -E '^(No NAT!|NAT with .*Mapping!)' "$out" || true)
    filtering=$(grep -m1 -E 'Filtering!' "$out" || true)
    if [ "$want" = none ]; then
        if grep -q 'reflexive addr' "$out"; then
            echo "FAIL $topo: an answer came through"; return 1
        fi
    else
        local want_mapping want_filtering want_hairpin hairpin=no
        IFS='|' read -r want_mapping want_filtering want_hairpin <<<"$want"
        case "$mapping" in "$want_mapping"*) ;; *)
            echo "FAIL $topo: mapping '$mapping', wanted '$want_mapping'"; return 1 ;; esac
        case "$filtering" in *"$want_filtering!"*) ;; *)
            echo "FAIL $topo: filtering '$filtering', wanted '$want_filtering'"; return 1 ;; esac
        # "Address Dependent" is also the tail of "Address and Port Dependent".
        if [ "$want_filtering" = "Address Dependent Filtering" ] && [[ "$filtering" == *"Port Dependent"* ]]; then
            echo "FAIL $topo: filtering '$filtering'"; return 1
        fi
        grep 'successful hairpinning' "$out" >/dev/null && hairpin=yes
        [ "$hairpin" = "$want_hairpin" ] || {
            echo "FAIL $topo: hairpinning $hairpin, wanted $want_hairpin"; return 1; }
    fi
    echo "ok   $topo: ${mapping:-no answer} ${filtering} hairpinning ${hairpin:-}"
}

pids=()
for topo in "$@"; do
    expected "$topo" >/dev/null || { echo "crosscheck: unknown topology '$topo'"; exit 2; }
    one "$topo" "stl$$-xc-$topo" >"$logs/$topo.verdict" 2>&1 &
    pids+=($!)
done
rc=0
for pid in "${pids[@]}"; do wait "$pid" || rc=1; done
cat "$logs"/*.verdict
[ $rc -eq 0 ] || echo "crosscheck: logs in $logs"
exit $rc
