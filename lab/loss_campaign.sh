#!/usr/bin/env bash
# Random loss on the router's WAN side, both directions, UDP and TCP: each
# of the textbook topologies classified RUNS times, a fresh lab each time,
# against one server. Counts the runs right, without a type and wrong; a
# wrong one is a fault, whatever the loss.
#
#   loss_campaign.sh PERCENT RUNS SERVER [TOPOLOGY...]
#       SERVER: stunc (stunc-server), stunc-cred (--require-credentials),
#       stund. Topologies default to the seven of RFC 3489.
#
# Needs root and the build (LAB_CLI, LAB_SERVER default to build/bin). Prints
# one line a run and a summary; exits 1 when any run was wrong. Topologies
# run side by side, their runs one after another.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
: "${LAB_SH:=$root/lab/lab.sh}"
: "${LAB_CLI:=$root/build/bin/stunc}"
: "${LAB_SERVER:=$root/build/bin/stunc-server}"
: "${LAB_DRIVER:=$root/build/bin/stunc-lab-driver}"
: "${LAB_LOGS:=/tmp/stunc-loss-campaign}"
TEST_NAME=loss_campaign
export LAB_SH LAB_CLI LAB_SERVER LAB_DRIVER LAB_LOGS
. "$root/tests/lab/lib.sh"

[ $# -ge 3 ] || { sed -n '7,9p' "$0" >&2; exit 2; }
percent=$1 runs=$2 server=$3; shift 3
[[ "$percent" =~ ^[0-9]+$ ]] && [ "$percent" -le 100 ] || { echo "bad PERCENT '$percent'" >&2; exit 2; }
[[ "$runs" =~ ^[0-9]+$ ]] || { echo "bad RUNS '$runs'" >&2; exit 2; }
[ $# -gt 0 ] || set -- open full-cone restricted-cone port-restricted symmetric firewall blocked
lab_require
[ -x "$LAB_CLI" ] || skip "the stunc CLI is not built"
if [ "$server" = stund ]; then command -v stund >/dev/null || skip "stund is not installed"; fi

one_run() {
    local topo=$1 n=$2
    lab_up "$topo"
    case "$server" in
        stunc)      server_start ;;
        stunc-cred) server_start --require-credentials ;;
        stund)
            "$LAB_SH" spawn "$SC_PREFIX" server "$SC_DIR/server.log" \
                stund -h "$LAB_SERVER_A1" -a "$LAB_SERVER_A2" >/dev/null
            "$LAB_SH" wait-udp "$SC_PREFIX" server 3479 10 2>/dev/null ;;
    esac
    loss_on "$percent"
    local out=$SC_DIR/probe.json
    probe "$out" 240
    local got verdict
    got=$(val "$out.kv" nat_type)
    [ -n "$got" ] || got=none
    if [ "$got" = "$LAB_EXPECT_TYPE" ] && [ "$got" != none ]; then
        verdict=right
    elif [ "$got" = none ]; then
        # Behind a blocked path no type is the right answer.
        [ "$LAB_EXPECT_TYPE" = none ] && verdict=right || verdict=none
    else
        verdict=wrong
    fi
    echo "run $topo $n: $verdict (type $got, want $LAB_EXPECT_TYPE, $(val "$out.kv" elapsed_seconds) s)"
    sc_cleanup
}

results=$LOGDIR/results
campaign_runs lc "$runs" "$results" "$@"
right=$(grep -c ': right' "$results")
none=$(grep -c ': none' "$results")
wrong=$(grep -c ': wrong' "$results")
grep '^run ' "$results" | sort
echo "loss $percent % against $server: $right right, $none without a type, $wrong wrong of $((right + none + wrong))"
[ "$wrong" -eq 0 ]
