#!/usr/bin/env bash
# ipv6_nat66.sh BUILD [SOURCE]: standard clients over IPv6 behind a NAT66.
# Three network namespaces of this test's own: a client (fd00:1::2), a
# router that masquerades what it forwards (fd00:1::1 inside, fd00:2::1
# outside) and a server host (fd00:2::2 and fd00:2::3, beside the IPv4
# 127.0.0.2 and 127.0.0.3). coturn's turnutils_stunclient and natdiscovery must get the
# router's mapping from stunc-server, in family 2, with the other address
# of the IPv6 pair, past the XDP program where it attaches; headless
# Chromium its IPv6 server-reflexive candidate, where it is installed.
set -euo pipefail
build=$1
source_dir=${2:-$(cd "$(dirname "$0")/../.." && pwd)}
server=$build/bin/stunc-server
[ "$(id -u)" -eq 0 ] || { echo "needs root, for network namespaces"; exit 77; }
for tool in turnutils_stunclient turnutils_natdiscovery nft; do
    command -v "$tool" >/dev/null || { echo "$tool is not installed"; exit 77; }
done
tag=$$
client=s6c$tag router=s6r$tag host=s6s$tag
work=$(mktemp -d)
cleanup() {
    local status=$? ns
    for ns in "$client" "$router" "$host"; do
        ip netns pids "$ns" 2>/dev/null | xargs -r kill 2>/dev/null || true
    done
    sleep 0.2
    for ns in "$client" "$router" "$host"; do
        ip netns pids "$ns" 2>/dev/null | xargs -r kill -9 2>/dev/null || true
        ip netns del "$ns" 2>/dev/null || true
    done
    rm -rf "$work"
    exit $status
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP
fail() { echo "FAIL: $*"; exit 1; }
in_ns() { local ns=$1; shift; ip netns exec "$ns" "$@"; }

for ns in "$client" "$router" "$host"; do
    ip netns add "$ns"
    ip -n "$ns" link set lo up
done
ip link add c$tag netns "$client" type veth peer name ri$tag netns "$router"
ip link add ro$tag netns "$router" type veth peer name s$tag netns "$host"
ip -n "$client" addr add fd00:1::2/64 dev c$tag nodad
ip -n "$router" addr add fd00:1::1/64 dev ri$tag nodad
# Dual stack inside, as a browser's host is: on IPv6 alone Chromium did
# not finish gathering here.
ip -n "$client" addr add 10.0.1.2/24 dev c$tag
ip -n "$router" addr add 10.0.1.1/24 dev ri$tag
ip -n "$router" addr add fd00:2::1/64 dev ro$tag nodad
ip -n "$host" addr add fd00:2::2/64 dev s$tag nodad
ip -n "$host" addr add fd00:2::3/64 dev s$tag nodad
for link in "$client c$tag" "$router ri$tag" "$router ro$tag" "$host s$tag"; do
    set -- $link
    ip -n "$1" link set "$2" up
done
ip -n "$client" -6 route add default via fd00:1::1
in_ns "$router" sysctl -qw net.ipv6.conf.all.forwarding=1
in_ns "$router" nft -f - <<NFT
table ip6 nat66 {
    chain post { type nat hook postrouting priority srcnat; oifname "ro$tag" masquerade; }
}
NFT

# With the XDP program on the server's link where it attaches: it answers
# IPv4 itself and must leave IPv6 to the sockets.
in_ns "$host" "$server" --primary 127.0.0.2 --alternate 127.0.0.3 --primary fd00:2::2 \
    --alternate fd00:2::3 --threads 1 --xdp s$tag >"$work/out" 2>"$work/err" &
for _ in $(seq 50); do grep -q ready "$work/out" && break; sleep 0.1; done
grep -q ' \[fd00:2::2\]:3478 \[fd00:2::2\]:3479 \[fd00:2::3\]:3478 \[fd00:2::3\]:3479 ' "$work/out" \
    || { cat "$work/out" "$work/err"; fail "the ready line does not list the IPv6 pair"; }
xdp="without XDP: $(grep -- '--xdp' "$work/err" || true)"
if grep -q " xdp s$tag " "$work/out"; then xdp="through the XDP program on the server's link"; fi

# RFC 5389 with RFC 5780: the mapping is the router's, the other address
# the pair's other one.
in_ns "$client" timeout 20 turnutils_stunclient -f fd00:2::2 >"$work/stunclient" 2>&1 || true
grep -q 'UDP reflexive addr: \[\?fd00:2::1\]\?:' "$work/stunclient" \
    || { cat "$work/stunclient"; fail "turnutils_stunclient: no mapping at the router's address"; }
grep -q 'Other addr: : \[\?fd00:2::3\]\?:3479' "$work/stunclient" \
    || { cat "$work/stunclient"; fail "turnutils_stunclient: no IPv6 OTHER-ADDRESS"; }

in_ns "$client" timeout 30 turnutils_natdiscovery -m -f fd00:2::2 >"$work/nat" 2>&1 || true
grep -q 'NAT with Endpoint Independent Mapping' "$work/nat" \
    || { cat "$work/nat"; fail "natdiscovery: the NAT66's mapping"; }
# From the other address of the pair; the NAT66 filters by address and
# port, as Linux's masquerade does.
grep -q 'Response origin: : \[\?fd00:2::3\]\?:3478' "$work/nat" \
    || { cat "$work/nat"; fail "natdiscovery: no answer from the other address"; }
grep -q 'NAT with Address and Port Dependent Filtering' "$work/nat" \
    || { cat "$work/nat"; fail "natdiscovery: the NAT66's filtering"; }
echo "IPv6: turnutils_stunclient and natdiscovery map to fd00:2::1 through the NAT66, $xdp"

if command -v chromium >/dev/null && command -v python3 >/dev/null; then
    page_port=8088
    in_ns "$client" python3 "$source_dir/tests/lab/browser_ice.py" "$page_port" "$work/candidates" &
    for _ in $(seq 100); do in_ns "$client" ss -Htln "sport = :$page_port" | grep -q . && break; sleep 0.1; done
    in_ns "$client" chromium --headless --no-sandbox --disable-gpu --disable-quic --no-first-run \
        --disable-background-networking --disable-component-update --disable-sync \
        --user-data-dir="$work/profile" "http://127.0.0.1:$page_port/?stun=[fd00:2::2]:3478" \
        >"$work/chromium.log" 2>&1 &
    for _ in $(seq 600); do [ -s "$work/candidates" ] && break; sleep 0.1; done
    grep -qx done "$work/candidates" 2>/dev/null || { cat "$work/chromium.log"; fail "chromium did not finish gathering"; }
    # candidate:F 1 udp PRIORITY ADDRESS PORT typ srflx ...
    awk '$8 == "typ" && $9 == "srflx" && $6 == "fd00:2::1" { found = 1 } END { exit !found }' "$work/candidates" \
        || { cat "$work/candidates"; fail "chromium: no IPv6 server-reflexive candidate at fd00:2::1"; }
    echo "IPv6: chromium's server-reflexive candidate is fd00:2::1"
fi
