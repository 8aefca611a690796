#!/usr/bin/env bash
# stunc-server's XDP path against its socket path and the recvmmsg loop, on
# one core each, over a veth pair between a client and a server namespace.
#
# The server (or the anchor) and its veth's receive work (threaded NAPI,
# where XDP runs) are pinned to one core; stunc-load drives it from the
# client namespace on other cores. The socket path and the anchor get the
# pass-everything program on the server's veth, so that their receive work
# runs on their own core too, as the XDP path's does. Every figure is
# measured in interleaved rounds; besides the answers per second, the CPU
# time of the server's process and its NAPI thread gives the answers per
# second of one fully busy core, which does not depend on how fast the one
# load generator takes the answers in.
#
#   bench/xdp/run.sh --bin DIR --out DIR [--rounds N] [--seconds S]
#
# Needs root and a build with XDP; exits 77 without them.
set -euo pipefail

rounds=3 seconds=2 bin="" out=""
while [ $# -gt 0 ]; do
  case "$1" in
    --rounds) rounds=$2; shift ;;
    --seconds) seconds=$2; shift ;;
    --bin) bin=$2; shift ;;
    --out) out=$2; shift ;;
    *) echo "xdp/run.sh: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done
[ -n "$bin" ] && [ -n "$out" ] || { echo "usage: xdp/run.sh --bin DIR --out DIR" >&2; exit 2; }
[ "$(id -u)" -eq 0 ] || { echo "xdp/run.sh: needs root; skipped" >&2; exit 77; }
pass=$bin/../tools/server/xdp/xdp_pass.bpf.o
for f in "$bin/stunc-server" "$bin/stunc-load" "$bin/stunc-anchor" "$pass"; do
  [ -e "$f" ] || { echo "xdp/run.sh: $f is missing (a build without XDP?); skipped" >&2; exit 77; }
done
mkdir -p "$out"

server_core=${STUNC_BENCH_SERVER_CORE:-2}
load_cores=${STUNC_BENCH_XDP_LOAD_CORES:-3-10}
load_threads=${STUNC_BENCH_XDP_LOAD_THREADS:-8}
inflight=40  # per thread: 320 in all

C=i22xb$$-c S=i22xb$$-s VC=xbc$$ VS=xbs$$
A1=203.0.113.10 A2=203.0.113.11
. "$(dirname "$0")/../processes.sh"
cleanup() {
  local status=$?
  bench_end_all xdp/run.sh "$C" "$S" || status=1
  exit $status
}
trap cleanup EXIT
# A run ended by a signal (ctest's time-out) still cleans up.
trap 'exit 1' INT TERM HUP

ip netns add "$C"
ip netns add "$S"
ip -n "$C" link set lo up
ip -n "$S" link set lo up
ip -n "$C" link add "$VC" type veth peer name "$VS" netns "$S"
ip -n "$C" addr add 203.0.113.50/24 dev "$VC"
ip -n "$S" addr add $A1/24 dev "$VS"
ip -n "$S" addr add $A2/24 dev "$VS"
ip -n "$C" link set "$VC" up
ip -n "$S" link set "$VS" up
# The client's end takes the XDP_TX frames only with XDP of its own.
ip -n "$C" link set dev "$VC" xdpdrv obj "$pass" sec xdp
# Whole UDP checksums: the hook leaves partial ones to the sockets.
ip netns exec "$C" ethtool -K "$VC" tx off >/dev/null
threaded() { ip netns exec "$1" sh -c "echo $3 > /sys/class/net/$2/threaded"; }
napi_pids() { ps -eo pid=,comm= | awk -v v="napi/$1-" 'index($2, v) == 1 {print $1}'; }
threaded "$C" "$VC" 1
for p in $(napi_pids "$VC"); do taskset -pc "$load_cores" "$p" >/dev/null; done
# The client takes every answer in through that one NAPI thread; RPS spreads
# the UDP receive work behind it over the load's cores, so that the client
# is not what the XDP path waits for.
rps_mask=$(python3 -c 'import sys
cores = set()
for part in sys.argv[1].split(","):
    a, _, b = part.partition("-")
    cores.update(range(int(a), int(b or a) + 1))
print("%x" % sum(1 << c for c in cores))' "$load_cores")
ip netns exec "$C" sh -c "echo $rps_mask > /sys/class/net/$VC/queues/rx-0/rps_cpus"

# CPU time in clock ticks of the given PIDs (and their threads).
ticks() {
  local p total=0
  for p in "$@"; do
    for t in /proc/"$p"/task/*/stat; do
      total=$((total + $(awk '{print $14 + $15}' "$t" 2>/dev/null || echo 0)))
    done
  done
  echo $total
}

# measure NAME: one round's figure for it, a line into $out/xdp.tsv.
measure() {
  local name=$1 p
  case "$name" in
    socket) ip -n "$S" link set dev "$VS" xdpdrv obj "$pass" sec xdp
            ip netns exec "$S" taskset -c "$server_core" "$bin/stunc-server" --primary $A1 \
              --alternate $A2 --threads 1 >"$out/$name.log" 2>&1 & ;;
    xdp)    ip netns exec "$S" taskset -c "$server_core" "$bin/stunc-server" --primary $A1 \
              --alternate $A2 --threads 1 --xdp "$VS" >"$out/$name.log" 2>&1 & ;;
    mmsg)   ip -n "$S" link set dev "$VS" xdpdrv obj "$pass" sec xdp
            ip netns exec "$S" taskset -c "$server_core" "$bin/stunc-anchor" mmsg $A1 3478 \
              >"$out/$name.log" 2>&1 & ;;
  esac
  p=$!
  bench_pids+=("$p")
  local i
  for ((i = 0; i < 50; i++)); do
    ip netns exec "$S" ss -Hlun "src $A1:3478" | grep -q . && break
    sleep 0.1
  done
  [ "$name" = xdp ] && sleep 0.3  # attached after the sockets
  threaded "$S" "$VS" 1
  local napi
  napi=$(napi_pids "$VS")
  for i in $napi; do taskset -pc "$server_core" "$i" >/dev/null; done
  local before after line
  before=$(ticks "$p" $napi)
  line=$(ip netns exec "$C" taskset -c "$load_cores" "$bin/stunc-load" $A1 3478 "$load_threads" \
         "$inflight" "$seconds")
  after=$(ticks "$p" $napi)
  kill "$p"; wait "$p" 2>/dev/null || true
  threaded "$S" "$VS" 0 2>/dev/null || true
  ip -n "$S" link set dev "$VS" xdpdrv off 2>/dev/null || true
  # answers_per_sec N lost M invalid K
  local rate lost invalid drops
  read -r _ rate _ lost _ invalid <<<"$line"
  drops=$(grep -o ' socket_drops=[0-9]*' "$out/$name.log" | cut -d= -f2 || true)
  # The load's clock: 0.9 of the run is counted.
  echo -e "$r\t$name\t$rate\t$lost\t${invalid:-0}\t${drops:--}\t$(( after - before ))" >>"$out/xdp.tsv"
}

echo -e "round\tserver\tanswers_per_sec\tlost\tinvalid\tsocket_drops\tcpu_ticks" >"$out/xdp.tsv"
echo "$(getconf CLK_TCK) $seconds" >"$out/settings"
names=(socket xdp mmsg)
for r in $(seq 1 "$rounds"); do
  k=$(( (r - 1) % ${#names[@]} ))
  for s in "${names[@]:$k}" "${names[@]:0:$k}"; do measure "$s"; done
done

python3 - "$out/xdp.tsv" "$seconds" "$(getconf CLK_TCK)" "$server_core" "$load_cores" \
  "$load_threads" "$inflight" <<'PY' | tee "$out/xdp.md"
import sys
path, seconds, hz, core, lcores, threads, inflight = sys.argv[1:]
seconds, hz = float(seconds), float(hz)
rows = [l.rstrip("\n").split("\t") for l in open(path)][1:]
by = {}
for r, name, rate, lost, invalid, drops, ticks in rows:
    cpu = float(ticks) / hz / seconds  # busy share of the core over the run
    by.setdefault(name, []).append((int(r), float(rate), int(lost), int(invalid), drops, cpu))
def med(v):
    v = sorted(v); n = len(v)
    return v[n // 2] if n % 2 else (v[n // 2 - 1] + v[n // 2]) / 2
def capacity(x):  # answers per second of one fully busy core
    return x[1] / max(x[5], 1e-9)
print("Server and its NAPI thread on core %s; stunc-load on cores %s, %s threads x %s in flight; %d rounds of %.1f s.\n"
      % (core, lcores, threads, inflight, len(by["xdp"]), seconds))
print("| server | answers/s (median, range) | busy share of its core | answers per core-second | lost | invalid | socket drops |")
print("|---|---|---|---|---|---|---|")
for name, label in (("socket", "stunc-server, sockets, 1 worker"), ("xdp", "stunc-server --xdp, 1 worker"),
                    ("mmsg", "recvmmsg loop")):
    v = by[name]
    rates = [x[1] for x in v]
    print("| %s | %.0f k (%.0f-%.0f k) | %.2f | %.0f k | %d | %d | %s |" % (
        label, med(rates) / 1e3, min(rates) / 1e3, max(rates) / 1e3, med([x[5] for x in v]),
        med([capacity(x) for x in v]) / 1e3, sum(x[2] for x in v), sum(x[3] for x in v),
        ",".join(x[4] for x in v)))
print()
def ratios(a, b, f):
    out = []
    for x in by[a]:
        y = [z for z in by[b] if z[0] == x[0]][0]
        out.append(f(x) / f(y))
    return out
print("| ratio, per round | median (range) |")
print("|---|---|")
for a, b in (("xdp", "socket"), ("xdp", "mmsg")):
    for what, f in (("answers/s", lambda x: x[1]), ("answers per core-second", capacity)):
        v = ratios(a, b, f)
        print("| %s / %s, %s | %.2f (%.2f-%.2f) |" % (a, b, what, med(v), min(v), max(v)))
PY
