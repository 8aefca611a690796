#!/usr/bin/env bash
# stunc-server's XDP path against the minimal XDP_TX reflector (the ceiling
# of any server in the hook), its socket path and the recvmmsg loop, on one
# core each, over a veth pair between a client and a server namespace.
#
# The server (or the reflector, or the anchor) and its veth's receive work
# (threaded NAPI, where XDP runs) are pinned to one core. The client is an
# XDP program on the client's veth (bench/xdp/xdp_client.bpf.c) that checks
# each answer and turns it into the next request of its slot, on a core of
# its own: it costs far less per request than any server, so the server's
# core is what limits each row, and each row prints that core's busy share
# and the client's. A fixed number of requests is in flight, below the 256
# frames of a veth's ring; a request without an answer within 50 ms counts
# as lost, beside the veths' and the sockets' drop counters. Every figure
# is measured in interleaved rounds.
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
client=$bin/../bench/xdp/xdp_client.bpf.o
reflector=$bin/../bench/xdp/reflector.bpf.o
for f in "$bin/stunc-server" "$bin/stunc-xdp-client" "$bin/stunc-anchor" "$pass" "$client" \
         "$reflector"; do
  [ -e "$f" ] || { echo "xdp/run.sh: $f is missing (a build without XDP?); skipped" >&2; exit 77; }
done
mkdir -p "$out"

server_core=${STUNC_BENCH_SERVER_CORE:-2}
client_core=${STUNC_BENCH_CLIENT_CORE:-3}
inflight=${STUNC_BENCH_XDP_INFLIGHT:-224}  # a veth's ring holds 256 frames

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
# The client's loader attaches its program in place of the pass-everything
# one, which keeps the veth's NAPI thread (XDP's) in between.
threaded() { ip netns exec "$1" sh -c "echo $3 > /sys/class/net/$2/threaded"; }
napi_pids() { ps -eo pid=,comm= | awk -v v="napi/$1-" 'index($2, v) == 1 {print $1}'; }
server_mac=$(ip -n "$S" -br link show "$VS" | awk '{print $3}')
# The veths' counters, both ends; their drops (a full ring, a failed
# XDP_TX), not the programs' own XDP_DROP verdicts.
veth_stats() {
  { ip netns exec "$C" ethtool -S "$VC" | sed 's/^ */client /'
    ip netns exec "$S" ethtool -S "$VS" | sed 's/^ */server /'; } 2>/dev/null
}
veth_drops() {
  veth_stats | awk -F: '$1 ~ /drop|err|full/ && $1 !~ /xdp_drops/ {n += $2} END {print n + 0}'
}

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
  local name=$1 p="" mode=rfc5389
  case "$name" in
    socket)      ip -n "$S" link set dev "$VS" xdpdrv obj "$pass" sec xdp
                 ip netns exec "$S" taskset -c "$server_core" "$bin/stunc-server" --primary $A1 \
                   --alternate $A2 --threads 1 >"$out/$name.log" 2>&1 & p=$! ;;
    xdp|xdp-dialect)
                 ip netns exec "$S" taskset -c "$server_core" "$bin/stunc-server" --primary $A1 \
                   --alternate $A2 --threads 1 --xdp "$VS" >"$out/$name.log" 2>&1 & p=$! ;;
    reflector)   ip -n "$S" link set dev "$VS" xdpdrv obj "$reflector" sec xdp ;;
    mmsg)        ip -n "$S" link set dev "$VS" xdpdrv obj "$pass" sec xdp
                 ip netns exec "$S" taskset -c "$server_core" "$bin/stunc-anchor" mmsg $A1 3478 \
                   >"$out/$name.log" 2>&1 & p=$! ;;
  esac
  case "$name" in
    xdp-dialect|mmsg) mode=dialect ;;
    reflector) mode=reflected ;;
  esac
  local i
  if [ -n "$p" ]; then
    bench_pids+=("$p")
    for ((i = 0; i < 50; i++)); do
      ip netns exec "$S" ss -Hlun "src $A1:3478" | grep -q . && break
      sleep 0.1
    done
  fi
  case "$name" in xdp*) sleep 0.3 ;; esac  # attached after the sockets
  ip -n "$C" link set dev "$VC" xdpdrv obj "$pass" sec xdp
  threaded "$S" "$VS" 1
  threaded "$C" "$VC" 1
  local napi client_napi
  # The NAPI threads come a moment after the switch.
  for ((i = 0; i < 50; i++)); do
    napi=$(napi_pids "$VS")
    client_napi=$(napi_pids "$VC")
    [ -n "$napi" ] && [ -n "$client_napi" ] && break
    sleep 0.02
  done
  for i in $napi; do taskset -pc "$server_core" "$i" >/dev/null; done
  for i in $client_napi; do taskset -pc "$client_core" "$i" >/dev/null; done
  local before after client_before client_after drops_before line
  before=$(ticks $p $napi)
  client_before=$(ticks $client_napi)
  drops_before=$(veth_drops)
  veth_stats >"$out/$name.veth-before"
  line=$(ip netns exec "$C" taskset -c "$client_core" "$bin/stunc-xdp-client" "$client" "$VC" $A1 \
         "$server_mac" 3478 "$mode" "$inflight" "$seconds")
  after=$(ticks $p $napi)
  client_after=$(ticks $client_napi)
  local veth=$(( $(veth_drops) - drops_before ))
  veth_stats >"$out/$name.veth-after"
  if [ -n "$p" ]; then kill "$p"; wait "$p" 2>/dev/null || true; fi
  threaded "$S" "$VS" 0 2>/dev/null || true
  threaded "$C" "$VC" 0 2>/dev/null || true
  ip -n "$S" link set dev "$VS" xdpdrv off 2>/dev/null || true
  ip -n "$C" link set dev "$VC" xdpdrv off 2>/dev/null || true
  # answers_per_sec N lost L invalid I stale S slots K
  local rate lost invalid stale drops
  read -r _ rate _ lost _ invalid _ stale _ <<<"$line"
  drops=$(grep -o ' socket_drops=[0-9]*' "$out/$name.log" 2>/dev/null | cut -d= -f2 || true)
  echo -e "$r\t$name\t$rate\t$lost\t${invalid:-0}\t${drops:--}\t$(( after - before ))\t$(( client_after - client_before ))\t$veth\t${stale:-0}" >>"$out/xdp.tsv"
}

echo -e "round\tserver\tanswers_per_sec\tlost\tinvalid\tsocket_drops\tcpu_ticks\tclient_ticks\tveth_drops\tstale" >"$out/xdp.tsv"
echo "$(getconf CLK_TCK) $seconds" >"$out/settings"
names=(socket xdp xdp-dialect reflector mmsg)
for r in $(seq 1 "$rounds"); do
  k=$(( (r - 1) % ${#names[@]} ))
  for s in "${names[@]:$k}" "${names[@]:0:$k}"; do measure "$s"; done
done

python3 - "$out/xdp.tsv" "$seconds" "$(getconf CLK_TCK)" "$server_core" "$client_core" \
  "$inflight" "$(cut -d' ' -f1 /proc/loadavg)" <<'PY' | tee "$out/xdp.md"
import sys
path, seconds, hz, core, ccore, inflight, load = sys.argv[1:]
seconds, hz = float(seconds), float(hz)
rows = [l.rstrip("\n").split("\t") for l in open(path)][1:]
by = {}
for r, name, rate, lost, invalid, drops, ticks, cticks, veth, stale in rows:
    busy, cbusy = float(ticks) / hz / seconds, float(cticks) / hz / seconds
    by.setdefault(name, []).append(dict(round=int(r), rate=float(rate), lost=int(lost),
                                        invalid=int(invalid), drops=drops, busy=busy, cbusy=cbusy,
                                        veth=int(veth), stale=int(stale)))
def med(v):
    v = sorted(v); n = len(v)
    return v[n // 2] if n % 2 else (v[n // 2 - 1] + v[n // 2]) / 2
print("Server (or reflector, or anchor) and its veth's NAPI thread on core %s; the XDP client's "
      "NAPI thread and loader on core %s; %s requests in flight (a veth ring holds 256); "
      "%d rounds of %.1f s; load average %s at the end.\n"
      % (core, ccore, inflight, len(by["xdp"]), seconds, load))
print("| server | answers/s (median, range) | server core busy | answers per busy core-second | client core busy | lost (no answer in 50 ms) | of them answered late | invalid | veth drops | socket drops |")
print("|---|---|---|---|---|---|---|---|---|---|")
labels = (("socket", "stunc-server, sockets, RFC 5389"), ("xdp", "stunc-server --xdp, RFC 5389"),
          ("xdp-dialect", "stunc-server --xdp, dialect"), ("reflector", "XDP_TX reflector"),
          ("mmsg", "recvmmsg loop, dialect"))
for name, label in labels:
    v = by[name]
    rates = [x["rate"] for x in v]
    busy = med([x["busy"] for x in v])
    note = "" if busy >= 0.9 else " (not busy: not server-bound)"
    print("| %s | %.0f k (%.0f-%.0f k) | %.2f%s | %.0f k | %.2f | %d | %d | %d | %d | %s |" % (
        label, med(rates) / 1e3, min(rates) / 1e3, max(rates) / 1e3, busy, note,
        med([x["rate"] / max(x["busy"], 1e-9) for x in v]) / 1e3, med([x["cbusy"] for x in v]),
        sum(x["lost"] for x in v), sum(x["stale"] for x in v), sum(x["invalid"] for x in v),
        sum(x["veth"] for x in v), ",".join(x["drops"] for x in v)))
print()
def ratios(a, b, f):
    out = []
    for x in by[a]:
        y = [z for z in by[b] if z["round"] == x["round"]][0]
        out.append(f(x) / f(y))
    return out
print("| ratio, per round | answers/s, median (range) | per busy core-second, median (range) |")
print("|---|---|---|")
for a, b in (("xdp", "reflector"), ("xdp-dialect", "reflector"), ("xdp", "socket"),
             ("socket", "mmsg")):
    v = ratios(a, b, lambda x: x["rate"])
    w = ratios(a, b, lambda x: x["rate"] / max(x["busy"], 1e-9))
    print("| %s / %s | %.2f (%.2f-%.2f) | %.2f (%.2f-%.2f) |" % (a, b, med(v), min(v), max(v),
                                                             med(w), min(w), max(w)))
PY
