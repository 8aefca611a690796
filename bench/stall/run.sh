#!/usr/bin/env bash
# Peers and retransmissions while the server is slow or silent.
#
#   bench/stall/run.sh [--quick] [--rounds N] [--out DIR] [--peer PATH]
#                      [--driver PATH] [--before-driver PATH] [--server PATH]
#
# In a full-cone lab, stunc-server asks for credentials and then fails the
# shared-secret exchange one of three ways: it accepts TCP and never answers
# (silent), it delays every answer, TCP and UDP, by 1800 ms (delay), or the
# router drops TCP to port 3478 (droptcp). Meanwhile a peer in the client's
# namespace asks the library's port 3478 every 20 ms, and the driver runs a
# classification (STUN_GetNatType calls) and one STUN_GetMappedIPAttr of 10
# ports. Beside it, the same peer asks a plain responder of its own process
# (stall-peer respond, the anchor) on port 3490 of the same namespace.
#
# Measured per run: the peer's answer latency (p50, p99, max, lost ticks)
# for the library and the anchor; how long each STUN_GetNatType and the
# STUN_GetMappedIPAttr took; from the server's events, how far each
# retransmission left from 0.5, 1.5, 3.5, 7.5 s after its chain's first
# transmission. With --before-driver the same scenarios run with a second
# driver too, interleaved, so both see the same machine.
#
# Needs root for the lab; exits 77 when it cannot run here. --quick runs
# one short scenario (silent, current driver) in well under a minute.
set -uo pipefail

HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)
LAB_SH=$ROOT/lab/lab.sh
BIN=$ROOT/build/bin
QUICK=0
ROUNDS=2
OUT=
PEER=
DRIVER=
BEFORE=
SERVER=

while [ $# -gt 0 ]; do
    case "$1" in
        --quick) QUICK=1 ;;
        --rounds) ROUNDS=$2; shift ;;
        --out) OUT=$2; shift ;;
        --peer) PEER=$2; shift ;;
        --driver) DRIVER=$2; shift ;;
        --before-driver) BEFORE=$2; shift ;;
        --server) SERVER=$2; shift ;;
        -h|--help) sed -n '2,25p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
        *) echo "run.sh: unknown argument '$1'" >&2; exit 2 ;;
    esac
    shift
done
: "${DRIVER:=$BIN/stunc-lab-driver}" "${SERVER:=$BIN/stunc-server}" "${PEER:=$BIN/stall-peer}"
: "${OUT:=$ROOT/build/bench-stall}"

skip() { echo "SKIP: $*"; exit 77; }
[ "$(id -u)" -eq 0 ] || skip "needs root (network namespaces)"
reason=$("$LAB_SH" check) || skip "${reason:-the lab cannot run here}"
for exe in "$DRIVER" "$SERVER" "$PEER" ${BEFORE:+"$BEFORE"}; do
    [ -x "$exe" ] || { echo "run.sh: $exe is not built" >&2; exit 2; }
done
mkdir -p "$OUT"
OUT=$(cd "$OUT" && pwd)

# Every lab of this script carries st10-PID, so clean-up touches only ours.
PREFIX_BASE="st10-$$"
CURRENT=
cleanup() {
    [ -n "$CURRENT" ] && "$LAB_SH" down "$CURRENT" >/dev/null 2>&1
    CURRENT=
}
trap cleanup EXIT
trap 'exit 1' INT TERM

PORTS=40000,40001,40002,40003,40004,40005,40006,40007,40008,40009

# run_one BUILD DRIVER FAULT DIR: one scenario in a lab of its own.
run_one() {
    local build=$1 driver=$2 fault=$3 dir=$4
    mkdir -p "$dir"
    CURRENT="$PREFIX_BASE-$fault-$build"
    "$LAB_SH" up full-cone "$CURRENT" >"$dir/lab.env" 2>"$dir/lab.err" || {
        echo "lab did not come up: $(cat "$dir/lab.err")" >&2; cleanup; return 1; }
    # shellcheck disable=SC1091
    . "$dir/lab.env"

    local server_opts=(--require-credentials)
    case "$fault" in
        silent) server_opts+=(--tcp-silent --tcp-timeout 600000) ;;
        delay) server_opts+=(--delay 1800) ;;
        droptcp)
            # Ahead of the lab's own forward chain: the SYN never arrives, so
            # the library's connect runs into its time-out.
            "$LAB_SH" exec-router "$CURRENT" nft -f - <<'EOF'
table ip st10drop {
  chain forward { type filter hook forward priority -10; policy accept;
    tcp dport 3478 drop
  }
}
EOF
            ;;
    esac
    "$LAB_SH" spawn "$CURRENT" server "$dir/server.log" "$SERVER" \
        --primary "$LAB_SERVER_A1" --alternate "$LAB_SERVER_A2" --events "$dir/events.jsonl" \
        --verbose "${server_opts[@]}" >/dev/null
    "$LAB_SH" wait-udp "$CURRENT" server 3479 10 2>>"$dir/lab.err" || {
        echo "stunc-server did not start" >&2; cleanup; return 1; }

    # The library is up 1 s before its first request and outlives the
    # peers, so a lost tick is one the library never answered. Once the
    # peers are done the driver is ended when its calls have returned (its
    # last step, sleep=60, has begun), or after 40 s more.
    local seconds steps
    if [ "$QUICK" -eq 1 ]; then
        seconds=13
        steps=(init sleep=1 "server=$LAB_SERVER_A1" nat-type nat-type "mapped=$PORTS" nat-type)
    else
        seconds=32
        steps=(init sleep=1 "server=$LAB_SERVER_A1" nat-type nat-type nat-type nat-type
               "mapped=$PORTS" nat-type nat-type)
    fi
    steps+=(errors context sleep=60)
    "$LAB_SH" spawn "$CURRENT" client "$dir/anchor.log" "$PEER" respond "$LAB_CLIENT_IP" 3490 \
        $((seconds + 10)) >/dev/null
    "$LAB_SH" wait-udp "$CURRENT" client 3490 5 2>>"$dir/lab.err"

    uptime >"$dir/load"
    timeout -k 2 $((seconds + 45)) "$LAB_SH" exec-client "$CURRENT" "$driver" \
        --local "$LAB_CLIENT_IP" --log-level 7 "${steps[@]}" >"$dir/driver.out" 2>"$dir/driver.log" &
    local drv=$!
    sleep 0.5
    "$LAB_SH" exec-client "$CURRENT" "$PEER" ask "$LAB_CLIENT_IP:3478" "$seconds" "$dir/peer.raw" \
        >"$dir/peer.out" 2>&1 &
    local peer=$!
    "$LAB_SH" exec-client "$CURRENT" "$PEER" ask "$LAB_CLIENT_IP:3490" "$seconds" "$dir/anchor.raw" \
        >"$dir/anchor.out" 2>&1 &
    local anchor=$!
    wait "$peer" "$anchor"
    local waited=0
    while ! grep -q '^step=sleep=60$' "$dir/driver.out" && [ $waited -lt 400 ]; do
        sleep 0.1
        waited=$((waited + 1))
    done
    kill "$drv" 2>/dev/null
    wait "$drv"
    uptime >>"$dir/load"
    cleanup
}

builds=(after)
[ -n "$BEFORE" ] && builds+=(before)
faults=(silent delay droptcp)
if [ "$QUICK" -eq 1 ]; then
    faults=(silent)
    ROUNDS=1
    builds=(after)
fi

{
    echo "machine: $(nproc) cores, $(uname -r), $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')"
    echo "started: $(date -u +%FT%TZ) load: $(cut -d' ' -f1-3 /proc/loadavg)"
    echo "after: $DRIVER"
    [ -n "$BEFORE" ] && echo "before: $BEFORE"
} >"$OUT/machine"

for round in $(seq 1 "$ROUNDS"); do
    for fault in "${faults[@]}"; do
        for build in "${builds[@]}"; do
            driver=$DRIVER
            [ "$build" = before ] && driver=$BEFORE
            echo "round $round: $fault, $build" >&2
            run_one "$build" "$driver" "$fault" "$OUT/r$round-$fault-$build" || exit 1
        done
    done
done
echo "ended: $(date -u +%FT%TZ) load: $(cut -d' ' -f1-3 /proc/loadavg)" >>"$OUT/machine"

cat "$OUT/machine"
python3 "$HERE/report.py" "$OUT"
