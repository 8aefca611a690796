#!/usr/bin/env bash
# The server's benchmark: answers per second of stunc-server with 1, 2 and 4
# workers, plain and signed in its dialect and plain in RFC 5389, one worker
# writing --events (its writer thread on a second core), against the
# plain one-core recvfrom/sendto program and coturn's default on the same
# cores (one and four) with the same RFC 5389 requests, in interleaved
# rounds on loopback, load from stunc-server-loadgen. Prints a Markdown
# report.
#
#   bench/server/run.sh [BUILD_DIR] [--rounds N] [--seconds S]
#
# Builds stunc-server, stunc-server-loadgen and stunc-server-bare-loop in
# BUILD_DIR (default build, configured by cmake already); turnserver
# (Debian's coturn) gives the coturn column. Servers run on the first four
# usable cores, the load generator on up to six others.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=build rounds=3 seconds=2
while [ $# -gt 0 ]; do
    case "$1" in
        --rounds) rounds=$2; shift 2 ;;
        --seconds) seconds=$2; shift 2 ;;
        -*) echo "usage: bench/server/run.sh [BUILD_DIR] [--rounds N] [--seconds S]" >&2; exit 2 ;;
        *) build=$1; shift ;;
    esac
done
[ -f "$build/CMakeCache.txt" ] || { echo "bench: $build is not a cmake build folder" >&2; exit 1; }
cmake --build "$build" -j 6 --target stunc-server stunc-server-loadgen stunc-server-bare-loop >/dev/null
bin=$build/bin
for tool in stunc-server stunc-server-loadgen stunc-server-bare-loop; do
    [ -x "$bin/$tool" ] || { echo "bench: $bin/$tool is not built" >&2; exit 1; }
done

# Usable cores, in order.
mapfile -t cores < <(python3 -c 'import os; print("\n".join(map(str, sorted(os.sched_getaffinity(0)))))')
if [ ${#cores[@]} -lt 6 ]; then
    echo "bench: needs at least 6 cores (4 for the servers, 2 for the load); ${#cores[@]} here" >&2
    exit 1
fi
server_cores() { local n=$1; local IFS=,; echo "${cores[*]:0:n}"; }
load_count=$(( ${#cores[@]} - 4 < 6 ? ${#cores[@]} - 4 : 6 ))
load_cores=$(IFS=,; echo "${cores[*]:4:load_count}")

# Addresses of this run's own.
net=127.$(( ($$ >> 8) % 100 + 100 )).$(( $$ % 256 ))
A1=$net.1 A2=$net.2 CLIENT=$net.5
work=$(mktemp -d /tmp/stunc-server-bench-XXXXXX)
# One server at a time, started as a plain command (its PID is the
# server's), ended by that PID; at exit none may be left.
pid=
started=()
cleanup() {
    local status=$? p left=""
    [ -n "$pid" ] && kill "$pid" 2>/dev/null
    wait 2>/dev/null
    for p in "${started[@]}"; do kill -0 "$p" 2>/dev/null && left+=" $p"; done
    rm -rf "$work"
    if [ -n "$left" ]; then
        echo "bench: still running at exit:$left" >&2
        exit 1
    fi
    exit $status
}
trap cleanup EXIT
# A run ended by a signal (ctest's time-out) still cleans up.
trap 'exit 1' INT TERM HUP

wait_udp() {
    local i
    for ((i = 0; i < 50; i++)); do
        ss -Hlun "src $A1:3478" 2>/dev/null | grep -q . && return 0
        sleep 0.1
    done
    echo "bench: nothing listens on $A1:3478" >&2
    return 1
}

# load DIALECT [--signed]: the answers per second; answers that were not
# valid are noted in $work/invalid.
load() {
    local dialect=$1 line; shift
    line=$(taskset -c "$load_cores" "$bin/stunc-server-loadgen" --server "$A1" --local "$CLIENT" \
        --threads "$load_count" --sockets 16 --window 4 --seconds "$seconds" --dialect "$dialect" "$@")
    case "$line" in *" invalid=0"*) ;; *) echo "$dialect $*: $line" >>"$work/invalid" ;; esac
    sed -n 's/.* rate=\([0-9]*\).*/\1/p' <<<"$line"
}

stop() { kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null || true; pid=; }

# measure NAME: one figure into $work/NAME.
measure() {
    local name=$1 rate=
    case "$name" in
        bare)
            taskset -c "$(server_cores 1)" "$bin/stunc-server-bare-loop" "$A1" 3478 >/dev/null & pid=$!; started+=("$pid")
            wait_udp && rate=$(load stunc); stop ;;
        w[124]|w[124]s|w[124]r)
            # s: signed requests of the dialect; r: RFC 5389 requests.
            local n=${name:1:1} how=(stunc)
            [ "${name: -1}" = s ] && how=(stunc --signed)
            [ "${name: -1}" = r ] && how=(rfc5389)
            taskset -c "$(server_cores "$n")" "$bin/stunc-server" --primary "$A1" --alternate "$A2" \
                --threads "$n" >/dev/null 2>&1 & pid=$!; started+=("$pid")
            wait_udp && rate=$(load "${how[@]}"); stop ;;
        w1e)
            # The events' writer thread on a core of its own beside the worker's.
            taskset -c "$(server_cores 2)" "$bin/stunc-server" --primary "$A1" --alternate "$A2" \
                --threads 1 --events "$work/events.jsonl" --events-max-size 64M >/dev/null 2>&1 & pid=$!; started+=("$pid")
            wait_udp && rate=$(load stunc); stop; rm -f "$work"/events.jsonl* ;;
        coturn|coturn1)
            command -v turnserver >/dev/null || { echo "-" >>"$work/$name"; return; }
            local n=4
            [ "$name" = coturn1 ] && n=1
            taskset -c "$(server_cores "$n")" turnserver -n --stun-only --listening-ip "$A1" \
                --listening-port 3478 --no-tls --no-dtls --no-cli --log-file stdout >/dev/null 2>&1 & pid=$!; started+=("$pid")
            wait_udp && sleep 0.5 && rate=$(load rfc5389); stop ;;
    esac
    echo "${rate:--}" >>"$work/$name"
}

names=(bare w1 w1r w1s w1e w2 w4 w4r w4s coturn1 coturn)
for ((r = 0; r < rounds; r++)); do
    for name in "${names[@]}"; do measure "$name"; done
done

if [ -s "$work/invalid" ]; then
    echo "bench: answers that were not valid:" >&2
    cat "$work/invalid" >&2
    exit 1
fi

python3 - "$work" "$rounds" "$seconds" "$(server_cores 4)" "$load_cores" <<'PY'
import os, sys
work, rounds, seconds, scores, lcores = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5]
names = ["bare", "w1", "w1r", "w1s", "w1e", "w2", "w4", "w4r", "w4s", "coturn1", "coturn"]
data = {}
for n in names:
    with open(os.path.join(work, n)) as f:
        data[n] = [None if v.strip() == "-" else float(v) for v in f.read().split()]
def ratio(a, b, k=1.0):
    out = []
    for x, y in zip(data[a], data[b]):
        out.append(None if x is None or y is None or y == 0 else x / (k * y))
    return out
def span(values):
    values = [v for v in values if v is not None]
    return "-" if not values else "%.2f-%.2f" % (min(values), max(values))
print("Server cores %s, load generator cores %s, %d rounds of %s s per figure.\n" % (scores, lcores, rounds, seconds))
print("| round | bare loop | 1 worker | 1, RFC 5389 | 1 signed | 1, --events | 2 workers | 4 workers | 4, RFC 5389 | 4 signed | coturn (1 core) | coturn (4 cores) |")
print("|---|---|---|---|---|---|---|---|---|---|---|---|")
for r in range(rounds):
    cells = ["-" if data[n][r] is None else "%.0f" % data[n][r] for n in names]
    print("| %d | %s |" % (r + 1, " | ".join(cells)))
print()
print("| ratio, per round | range | goal |")
print("|---|---|---|")
print("| 1 worker / bare loop | %s | >= 1.2 |" % span(ratio("w1", "bare")))
print("| 2 workers / (2 x 1 worker) | %s | >= 0.9 |" % span(ratio("w2", "w1", 2)))
print("| 4 workers / (4 x 1 worker) | %s | >= 0.9 |" % span(ratio("w4", "w1", 4)))
print("| 4 workers / coturn default, same 4 cores | %s | >= 1.5 |" % span(ratio("w4", "coturn")))
print("| RFC 5389 / dialect, 1 worker | %s | >= 0.95 |" % span(ratio("w1r", "w1")))
print("| RFC 5389 / dialect, 4 workers | %s | >= 0.95 |" % span(ratio("w4r", "w4")))
print("| RFC 5389, 1 worker / coturn default, 1 core | %s | >= 2 |" % span(ratio("w1r", "coturn1")))
print("| RFC 5389, 4 workers / coturn default, same 4 cores | %s | >= 1.5 |" % span(ratio("w4r", "coturn")))
print("| plain / signed, 1 worker (cost of signing) | %s | <= 1.3 |" % span(ratio("w1", "w1s")))
print("| plain / signed, 4 workers | %s | <= 1.3 |" % span(ratio("w4", "w4s")))
print("| --events / plain, 1 worker | %s | >= 0.9 |" % span(ratio("w1e", "w1")))
PY
