#!/usr/bin/env bash
# The performance suite: the library's responder against two anchors (a
# blocking recvfrom/sendto loop and a recvmmsg/sendmmsg loop, each a process
# of its own) and coturn with one relay thread; the host's own UDP with and
# without the library beside it; HMAC against OpenSSL; threads and memory
# by pending transactions.
#
# Every server runs alone in a network namespace of its own, pinned to one
# core, driven over that namespace's loopback by stunc-load on other cores.
# Measurements are interleaved: every round measures every server once, and
# the ratios are taken per round.
#
#   bench/run.sh [--quick] [--rounds N] [--seconds S] --bin DIR --out DIR
#
# Needs root (namespaces, the library's raw socket). Exits 77 without it.
set -euo pipefail

rounds=5 seconds=1.0 quick=0 bin="" out=""
while [ $# -gt 0 ]; do
  case "$1" in
    --quick) quick=1; rounds=1; seconds=0.3 ;;
    --rounds) rounds=$2; shift ;;
    --seconds) seconds=$2; shift ;;
    --bin) bin=$2; shift ;;
    --out) out=$2; shift ;;
    *) echo "run.sh: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done
[ -n "$bin" ] && [ -n "$out" ] || { echo "usage: run.sh [--quick] --bin DIR --out DIR" >&2; exit 2; }
if [ "$(id -u)" -ne 0 ]; then
  echo "run.sh: needs root for network namespaces and the raw socket; skipped" >&2
  exit 77
fi
mkdir -p "$out"
here=$(cd "$(dirname "$0")" && pwd)

# Cores: the server on one, the load on the next four, away from core 0.
server_core=${STUNC_BENCH_SERVER_CORE:-2}
load_cores=${STUNC_BENCH_LOAD_CORES:-3-6}

prefix="stunc12b$$"
names=(lib bare mmsg turn tax)
. "$here/processes.sh"
cleanup() {
  local status=$?
  bench_end_all run.sh "${names[@]/#/$prefix-}" || status=1
  exit $status
}
trap cleanup EXIT
# A run ended by a signal (ctest's time-out) still cleans up.
trap 'exit 1' INT TERM HUP

for n in "${names[@]}"; do
  ip netns add "$prefix-$n"
  ip -n "$prefix-$n" link set lo up
done
inns() { local n=$1; shift; ip netns exec "$prefix-$n" "$@"; }

# Starts a server in its namespace, pinned; remembers its PID (ip netns
# exec and taskset exec it in turn, so the PID is the server's).
start() {
  local n=$1; shift
  ip netns exec "$prefix-$n" taskset -c "$server_core" "$@" >"$out/$n.log" 2>&1 &
  bench_pids+=($!)
}

start lib "$bin/stunc-bench-host" serve 127.0.0.1
start bare "$bin/stunc-anchor" recvfrom 127.0.0.1 3478
start mmsg "$bin/stunc-anchor" mmsg 127.0.0.1 3478
have_turn=0
if command -v turnserver >/dev/null; then
  start turn turnserver -n --listening-ip 127.0.0.1 --stun-only --no-tls --no-dtls --no-cli \
    --no-auth -m 1 --log-file stdout --no-stdout-log
  have_turn=1
fi
sleep 1

# load NAMESPACE PORT THREADS INFLIGHT [rfc5389|mapped=...] -> answers per
# second; what was not a valid answer is noted in invalid.txt.
load() {
  local n=$1 port=$2 t=$3 w=$4 extra=${5:-} line
  line=$(inns "$n" taskset -c "$load_cores" "$bin/stunc-load" 127.0.0.1 "$port" "$t" "$w" \
         "$seconds" $extra)
  [ "$(awk '{print $6}' <<<"$line")" = 0 ] || echo "$n $port $t x $w: $line" >>"$out/invalid.txt"
  awk '{print $2}' <<<"$line"
}
rm -f "$out/invalid.txt"

if [ $quick -eq 1 ]; then
  configs=("1 16")
else
  configs=("1 1" "1 16" "1 64" "4 16")
fi
servers=(lib bare mmsg)
[ $have_turn -eq 1 ] && servers+=(turn)

raw="$out/responder.tsv"
echo -e "round\tthreads\tinflight\tserver\tanswers_per_sec" >"$raw"
for r in $(seq 1 "$rounds"); do
  for c in "${configs[@]}"; do
    read -r t w <<<"$c"
    # The order of the servers turns with the round.
    k=$(( (r - 1) % ${#servers[@]} ))
    order=("${servers[@]:$k}" "${servers[@]:0:$k}")
    for s in "${order[@]}"; do
      # The library, asked before it knows its public address, names all ones.
      d=""; [ "$s" = turn ] && d=rfc5389; [ "$s" = lib ] && d=mapped=255.255.255.255:65535
      echo -e "$r\t$t\t$w\t$s\t$(load "$s" 3478 "$t" "$w" $d)" >>"$raw"
    done
  done
done

# The host's own UDP (a plain recvfrom/sendto server on 127.0.0.1:4000)
# without the library, with it, and with the raw socket the library used to
# open (protocol UDP, filtered), in turn.
tax="$out/host_udp.tsv"
echo -e "round\tlibrary\tanswers_per_sec" >"$tax"
ip netns exec "$prefix-tax" taskset -c "$server_core" "$bin/stunc-anchor" recvfrom 127.0.0.1 4000 \
  >/dev/null 2>&1 &
bench_pids+=($!)
inns tax ip addr add 127.0.0.2/8 dev lo
sleep 0.3
for r in $(seq 1 "$rounds"); do
  for mode in none library legacy-raw; do
    lp=""
    if [ "$mode" != none ]; then
      extra=""; [ "$mode" = legacy-raw ] && extra=legacy-raw
      ip netns exec "$prefix-tax" taskset -c "$server_core" "$bin/stunc-bench-host" serve 127.0.0.2 \
        $extra >"$out/tax-lib.log" 2>&1 &
      lp=$!
      bench_pids+=("$lp")
      for _ in $(seq 50); do grep -q ready "$out/tax-lib.log" 2>/dev/null && break; sleep 0.05; done
    fi
    v=$(load tax 4000 1 16)
    echo -e "$r\t$mode\t$v" >>"$tax"
    if [ -n "$lp" ]; then
      kill "$lp"; wait "$lp" 2>/dev/null || true
      # The next "none" row must have nothing beside it.
      if kill -0 "$lp" 2>/dev/null; then echo "run.sh: library host $lp outlived its row" >&2; exit 1; fi
    fi
  done
done

# Threads and memory added by the library, by pending transactions (the
# server address has no listener and never answers).
mem="$out/memory.tsv"
echo -e "pending\tthreads\tvm_kb\trss_kb\tinit_ms" >"$mem"
for p in 0 10 100; do
  inns lib "$bin/stunc-bench-host" memory 127.0.0.3 127.0.0.4 "$p" |
    awk '{print $2"\t"$4"\t"$6"\t"$8"\t"$10}' >>"$mem"
done
if [ -f "$bin/../lib/libstunc.so" ]; then
  strip -o "$out/libstunc.stripped.so" "$(readlink -f "$bin/../lib/libstunc.so")"
  echo -e "stripped_so_bytes\t$(stat -c %s "$out/libstunc.stripped.so")" >"$out/size.tsv"
fi

if [ -x "$bin/hmac_bench" ]; then
  min=0.5; [ $quick -eq 1 ] && min=0.01
  "$bin/hmac_bench" --benchmark_min_time=$min --benchmark_repetitions=$rounds \
    --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true \
    --benchmark_format=csv >"$out/hmac.csv" 2>/dev/null
fi

# The XDP path against the socket path and the recvmmsg loop (skipped, 77,
# in a build without XDP).
xdp_status=0
if [ ! -x "$bin/stunc-server" ] && [ -f "$bin/../CMakeCache.txt" ]; then
  cmake --build "$bin/.." -j 6 --target stunc-server >/dev/null 2>&1 || true
fi
if [ ! -x "$bin/stunc-xdp-client" ] && [ -f "$bin/../CMakeCache.txt" ]; then
  cmake --build "$bin/.." -j 6 --target stunc-xdp-client >/dev/null 2>&1 || true
fi
if [ -x "$bin/stunc-server" ]; then
  xr=3; xs=2; [ $quick -eq 1 ] && { xr=1; xs=0.5; }
  "$here/xdp/run.sh" --bin "$bin" --out "$out/xdp" --rounds "$xr" --seconds "$xs" || xdp_status=$?
fi
[ $xdp_status -eq 0 ] || [ $xdp_status -eq 77 ] || { echo "run.sh: the XDP benchmark failed" >&2; exit 1; }

python3 "$here/report.py" "$out"

if [ -s "$out/invalid.txt" ]; then
  echo "run.sh: answers that were not valid:" >&2
  cat "$out/invalid.txt" >&2
  exit 1
fi

# A server that answered nothing, or a host whose UDP stopped, is a failure.
if awk -F'\t' 'FNR > 1 && ($NF == "" || $NF + 0 <= 0) {bad = 1} END {exit !bad}' "$raw" "$tax"; then
  echo "run.sh: a measurement got no answers" >&2
  exit 1
fi
