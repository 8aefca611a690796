#!/usr/bin/env bash
# Checks the lab itself with an independent classifier: coturn's
# turnutils_natdiscovery (RFC 5780 mapping and filtering discovery) against
# turnserver in the server namespace.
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

[ $# -ge 1 ] || set -- $("$lab" topologies | cut -d' ' -f1)

logs=${STUNC_LAB_LOGS:-$(mktemp -d /tmp/stunc-crosscheck.XXXXXX)}
mkdir -p "$logs"

# What natdiscovery must say for each topology: the mapping verdict and the
# filtering verdict, or "none" when no answer may come at all.
expected() {
    case "${1%-open}" in
        open)            echo "No NAT!|Endpoint Independent Filtering" ;;
        full-cone)       echo "NAT with Endpoint Independent Mapping!|Endpoint Independent Filtering" ;;
        restricted-cone) echo "NAT with Endpoint Independent Mapping!|Address Dependent Filtering" ;;
        port-restricted) echo "NAT with Endpoint Independent Mapping!|Address and Port Dependent Filtering" ;;
        symmetric)       echo "NAT with Address and Port Dependent Mapping!|Address and Port Dependent Filtering" ;;
        firewall)        echo "No NAT!|Address and Port Dependent Filtering" ;;
        blocked)         echo "none" ;;
        *)               return 1 ;;
    esac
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
        turnutils_natdiscovery -m -f -L "$LAB_CLIENT_IP" "$LAB_SERVER_A1" >"$out" 2>&1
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
        case "$mapping" in "${want%%|*}"*) ;; *)
            echo "FAIL $topo: mapping '$mapping', wanted '${want%%|*}'"; return 1 ;; esac
        case "$filtering" in *"${want##*|}!"*) ;; *)
            echo "FAIL $topo: filtering '$filtering', wanted '${want##*|}'"; return 1 ;; esac
        # "Address Dependent" is also the tail of "Address and Port Dependent".
        if [ "$topo" = restricted-cone ] && [[ "$filtering" == *"Port Dependent"* ]]; then
            echo "FAIL $topo: filtering '$filtering'"; return 1
        fi
    fi
    echo "ok   $topo: ${mapping:-no answer} ${filtering}"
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
