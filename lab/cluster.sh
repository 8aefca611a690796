#!/usr/bin/env bash
# Two stunc-server hosts behind one public address pair, spread by the
# router with nftables numgen DNAT: the Linux machinery that IPVS and
# cluster load balancers use.
#
#   cluster.sh up PREFIX       build the namespaces; prints the env (KEY=VALUE lines)
#   cluster.sh down PREFIX     end what runs in them and remove them
#   cluster.sh sweep           take down clusters named stc13-PID-... whose PID has ended
#
# Namespaces PREFIX-c (client), PREFIX-r (router, load balancer), PREFIX-s1
# and PREFIX-s2 (the two server hosts):
#
#   client  203.0.113.50/24, open to the public subnet
#   router  203.0.113.1/24, and the public pair 203.0.113.10 (A1) and .11 (A2)
#           10.9.1.1/24 towards s1, 10.9.2.1/24 towards s2
#   s1      10.9.1.10 and 10.9.1.11     s2  10.9.2.10 and 10.9.2.11
#
# Each new flow to A1 (or A2) goes to the next host in turn; replies are
# translated back by connection tracking, and what a host sends from its
# own A2 (CHANGE-REQUEST answers) leaves as the public A2.
set -euo pipefail

CLIENT=203.0.113.50
ROUTER=203.0.113.1
PUBLIC_A1=203.0.113.10
PUBLIC_A2=203.0.113.11

die() { echo "cluster: $*" >&2; exit 1; }

check_prefix() {
    [[ "$1" =~ ^[A-Za-z0-9][A-Za-z0-9_.-]{0,30}$ ]] || die "bad prefix '$1'"
}

namespaces() { echo "$1-c $1-r $1-s1 $1-s2"; }

cmd_up() {
    local p=$1
    check_prefix "$p"
    for ns in $(namespaces "$p"); do
        [ ! -e "/run/netns/$ns" ] || die "namespace $ns exists already"
    done
    trap 'cmd_down "$p" >/dev/null 2>&1 || true' ERR
    for ns in $(namespaces "$p"); do ip netns add "$ns"; ip -n "$ns" link set lo up; done
    ip -n "$p-c" link add c0 type veth peer name r0 netns "$p-r"
    ip -n "$p-r" link add r1 type veth peer name h0 netns "$p-s1"
    ip -n "$p-r" link add r2 type veth peer name h0 netns "$p-s2"

    ip -n "$p-c" addr add "$CLIENT/24" dev c0
    ip -n "$p-r" addr add "$ROUTER/24" dev r0
    ip -n "$p-r" addr add "$PUBLIC_A1/24" dev r0
    ip -n "$p-r" addr add "$PUBLIC_A2/24" dev r0
    ip -n "$p-r" addr add 10.9.1.1/24 dev r1
    ip -n "$p-r" addr add 10.9.2.1/24 dev r2
    local i
    for i in 1 2; do
        ip -n "$p-s$i" addr add "10.9.$i.10/24" dev h0
        ip -n "$p-s$i" addr add "10.9.$i.11/24" dev h0
        ip -n "$p-s$i" link set h0 up
        ip -n "$p-s$i" route add default via "10.9.$i.1" dev h0
    done
    ip -n "$p-c" link set c0 up
    for dev in r0 r1 r2; do ip -n "$p-r" link set "$dev" up; done
    ip -n "$p-c" route add default via "$ROUTER" dev c0
    ip netns exec "$p-r" sysctl -qw net.ipv4.ip_forward=1 \
        net.ipv4.conf.all.rp_filter=0 net.ipv4.conf.default.rp_filter=0

    ip netns exec "$p-r" nft -f - <<NFT
table ip cluster {
    chain pre {
        type nat hook prerouting priority dstnat; policy accept;
        ip daddr $PUBLIC_A1 dnat to numgen inc mod 2 map { 0 : 10.9.1.10, 1 : 10.9.2.10 }
        ip daddr $PUBLIC_A2 dnat to numgen inc mod 2 map { 0 : 10.9.1.11, 1 : 10.9.2.11 }
    }
    chain post {
        type nat hook postrouting priority srcnat; policy accept;
        ip saddr { 10.9.1.10, 10.9.2.10 } snat to $PUBLIC_A1
        ip saddr { 10.9.1.11, 10.9.2.11 } snat to $PUBLIC_A2
    }
}
NFT

    # The library finds its own address by looking up the host's name.
    mkdir -p "/etc/netns/$p-c"
    printf '127.0.0.1\tlocalhost\n%s\t%s\n' "$CLIENT" "$(uname -n)" >"/etc/netns/$p-c/hosts"
    trap - ERR
    cat <<ENV
CLUSTER_CLIENT_NS=$p-c
CLUSTER_ROUTER_NS=$p-r
CLUSTER_CLIENT_IP=$CLIENT
CLUSTER_PUBLIC_A1=$PUBLIC_A1
CLUSTER_PUBLIC_A2=$PUBLIC_A2
CLUSTER_HOST1_NS=$p-s1
CLUSTER_HOST1_A1=10.9.1.10
CLUSTER_HOST1_A2=10.9.1.11
CLUSTER_HOST2_NS=$p-s2
CLUSTER_HOST2_A1=10.9.2.10
CLUSTER_HOST2_A2=10.9.2.11
ENV
}

# Ends what runs inside the namespaces (all of it started for this
# cluster), then removes them.
cmd_down() {
    local p=$1 ns pid pids=()
    check_prefix "$p"
    for ns in $(namespaces "$p"); do
        [ -e "/run/netns/$ns" ] || continue
        for pid in $(ip netns pids "$ns" 2>/dev/null); do pids+=("$pid"); done
    done
    if [ ${#pids[@]} -gt 0 ]; then
        kill -TERM "${pids[@]}" 2>/dev/null || true
        sleep 0.5
        kill -KILL "${pids[@]}" 2>/dev/null || true
    fi
    for ns in $(namespaces "$p"); do
        [ -e "/run/netns/$ns" ] && ip netns del "$ns" 2>/dev/null || true
    done
    rm -rf "/etc/netns/$p-c"
}

cmd_sweep() {
    local f name
    for f in /run/netns/stc13-*-r; do
        [ -e "$f" ] || continue
        name=${f##*/}
        [[ "$name" =~ ^(stc13-([0-9]+)-[A-Za-z0-9]+)-r$ ]] || continue
        kill -0 "${BASH_REMATCH[2]}" 2>/dev/null && continue
        cmd_down "${BASH_REMATCH[1]}"
    done
}

[ $# -ge 1 ] || { sed -n '2,18p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2; }
sub=$1; shift
case "$sub" in
    up)    [ $# -eq 1 ] || die "up PREFIX"; cmd_up "$1" ;;
    down)  [ $# -eq 1 ] || die "down PREFIX"; cmd_down "$1" ;;
    sweep) cmd_sweep ;;
    *)     die "unknown command '$sub' (up, down, sweep)" ;;
esac
