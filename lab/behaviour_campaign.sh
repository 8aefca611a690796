#!/usr/bin/env bash
# The behaviour report RUNS times per topology, a fresh lab each run, with
# random loss on the router's WAN side (both directions) at PERCENT. Each
# field of each run is right, unknown or wrong against the topology's stated
# behaviour (lab.sh behaviours); unknown is allowed, wrong is a fault. The
# allocation figure counts the runs whose pattern and step were right.
#
#   behaviour_campaign.sh PERCENT RUNS SERVER [TOPOLOGY...]
#       SERVER: stunc (stunc-server) or coturn. Topologies default to the
#       sequential and the random symmetric NAT.
#
# Needs root and the build (LAB_CLI, LAB_SERVER default to build/bin). Prints
# one line a run and a summary; exits 1 when any field was wrong.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
: "${LAB_SH:=$root/lab/lab.sh}"
: "${LAB_CLI:=$root/build/bin/stunc}"
: "${LAB_SERVER:=$root/build/bin/stunc-server}"
: "${LAB_DRIVER:=$root/build/bin/stunc-lab-driver}"
: "${LAB_LOGS:=/tmp/stunc-behaviour-campaign}"
TEST_NAME=behaviour_campaign
export LAB_SH LAB_CLI LAB_SERVER LAB_DRIVER LAB_LOGS
. "$root/tests/lab/lib.sh"

[ $# -ge 3 ] || { sed -n '8,10p' "$0" >&2; exit 2; }
percent=$1 runs=$2 server=$3; shift 3
[[ "$percent" =~ ^[0-9]+$ ]] && [ "$percent" -le 100 ] || { echo "bad PERCENT '$percent'" >&2; exit 2; }
[[ "$runs" =~ ^[0-9]+$ ]] || { echo "bad RUNS '$runs'" >&2; exit 2; }
[ $# -gt 0 ] || set -- symmetric-sequential symmetric
lab_require
cli_require
[ "$server" != coturn ] || tool_require turnserver coturn

# One run: "run TOPO N: FIELD=right|unknown|wrong ..." and the report.
one_run() {
    local topo=$1 n=$2
    lab_up "$topo"
    case "$server" in
        stunc) server_start ;;
        coturn)
            "$LAB_SH" spawn "$SC_PREFIX" server "$SC_DIR/turnserver.log" turnserver -n -S \
                -L "$LAB_SERVER_A1" -L "$LAB_SERVER_A2" --no-auth --no-cli --log-file stdout >/dev/null
            "$LAB_SH" wait-udp "$SC_PREFIX" server 3479 10 >/dev/null ;;
    esac
    loss_on "$percent"
    local out=$SC_DIR/probe.json
    probe "$out" 240
    python3 - "$out" "$topo" "$n" "$LAB_EXPECT_BEHAVIOUR" <<'PY'
import json, sys
path, topo, n, want = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4].split()
try:
    b = json.load(open(path)).get("behaviour") or {}
except (OSError, ValueError):
    b = {}
alloc = b.get("allocation", "unknown")
if alloc == "sequential":
    alloc += f":{b.get('allocation_step')}"
verdict = str(b.get("verdict", 0))
got = [b.get("mapping", "unknown"), b.get("filtering", "unknown"), b.get("hairpinning", "unknown"),
       b.get("port_preservation", "unknown"), alloc, verdict]
names = ["mapping", "filtering", "hairpinning", "preservation", "allocation", "verdict"]
cells = []
for name, g, w in zip(names, got, want):
    cells.append(f"{name}=" + ("right" if g == w else "unknown" if g in ("unknown", "0") else "wrong"))
print(f"run {topo} {n}: " + " ".join(cells) + "  (" + " ".join(got) + ")")
PY
    sc_cleanup
}

results=$LOGDIR/results
campaign_runs bc "$runs" "$results" "$@"
grep '^run ' "$results" | sort -V
total=$(grep -c '^run ' "$results")
wrong=$(grep '^run ' "$results" | grep -c '=wrong')
alloc_right=$(grep '^run ' "$results" | grep -c 'allocation=right')
echo "loss $percent % against $server: $total runs, $wrong with a wrong field;" \
     "allocation and step right in $alloc_right of $total"
[ "$total" -gt 0 ] && [ "$wrong" -eq 0 ]
