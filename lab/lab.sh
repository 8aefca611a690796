#!/usr/bin/env bash
# The NAT lab: real Linux NATs in network namespaces.
#
#   lab.sh check                          exit 0 when labs can be built here, else print why and exit 77
#   lab.sh topologies                     list the topology names and their NAT type numbers
#   lab.sh behaviours                     every topology, those beyond the types too, with its
#                                         NAT type number and its behaviour (topology_behaviour)
#   lab.sh up TOPOLOGY PREFIX [--udp-timeout SECONDS]
#                                         build one lab; prints its env file (KEY=VALUE lines)
#   lab.sh env PREFIX                     print the env file of a lab that is up
#   lab.sh exec-client|exec-router|exec-server PREFIX CMD...
#                                         run CMD in that namespace, in the foreground
#   lab.sh spawn PREFIX client|router|server LOGFILE CMD...
#                                         start CMD in the background there, print its PID; the lab
#                                         remembers the PID and ends it at down
#   lab.sh wait-udp PREFIX client|router|server PORT [SECONDS]
#                                         wait until something listens on UDP PORT there
#   lab.sh down PREFIX                    end the lab's processes and remove its namespaces
#   lab.sh sweep                          take down labs named stlPID-... whose PID has ended
#                                         (left behind by a test that was killed)
#
# Every lab has three namespaces, PREFIX-c (client), PREFIX-r (router) and
# PREFIX-s (server), joined by veth pairs created inside them, so nothing is
# added to the host's own network and labs with different prefixes run side
# by side. Addresses (the same in every lab; the namespaces keep them apart):
#
#   client  10.0.0.2/24 (behind a NAT) or 203.0.113.50 (open, firewall: a
#           public address that the router reaches with proxy ARP)
#   router  10.0.0.1/24 inside, 203.0.113.1/24 outside (the NAT's public address)
#   server  203.0.113.10 (A1) and 203.0.113.11 (A2)
#
# The router's UDP connection-tracking time-outs (both the plain and the
# stream one) and the life of the cone NATs' port sets are one value, 120 s
# unless --udp-timeout says otherwise.
set -euo pipefail

LAB_RUN_DIR=${STUNC_LAB_RUN:-/run/stunc-lab}

CLIENT_PRIVATE=10.0.0.2
ROUTER_INSIDE=10.0.0.1
ROUTER_OUTSIDE=203.0.113.1
CLIENT_PUBLIC=203.0.113.50
SERVER_A1=203.0.113.10
SERVER_A2=203.0.113.11

die() { echo "lab: $*" >&2; exit 1; }

usage() {
    sed -n '3,21p' "$0" | sed 's/^# \{0,1\}//' >&2
    exit 2
}

# topology -> NAT type number, as the library reports it; "none" behind a
# blocked path, whose silence cannot be told from a server that is down
topology_type() {
    case "$1" in
        open)                 echo 0 ;;
        full-cone)            echo 1 ;;
        restricted-cone)      echo 2 ;;
        port-restricted|port-restricted-open) echo 3 ;;
        symmetric|symmetric-open) echo 4 ;;
        firewall)             echo 5 ;;
        blocked)              echo none ;;
        hairpin)              echo 3 ;;
        symmetric-sequential|symmetric-preserving|address-dependent) echo 4 ;;
        *)                    return 1 ;;
    esac
}

# topology -> behaviour as the behaviour report states it: mapping,
# filtering, hairpinning, port preservation, allocation (sequential:STEP),
# verdict number; "unknown" where the report cannot know
topology_behaviour() {
    case "$1" in
        open)                 echo "endpoint-independent endpoint-independent yes yes preserved 1" ;;
        full-cone)            echo "endpoint-independent endpoint-independent no yes preserved 1" ;;
        restricted-cone)      echo "endpoint-independent address-dependent no yes preserved 2" ;;
        port-restricted|port-restricted-open)
                              echo "endpoint-independent address-and-port-dependent no yes preserved 2" ;;
        symmetric|symmetric-open)
                              echo "address-and-port-dependent address-and-port-dependent no no random 4" ;;
        firewall)             echo "endpoint-independent address-and-port-dependent yes yes preserved 2" ;;
        blocked)              echo "unknown unknown unknown unknown unknown 0" ;;
        hairpin)              echo "endpoint-independent address-and-port-dependent yes yes preserved 2" ;;
        symmetric-sequential) echo "address-and-port-dependent address-and-port-dependent no no sequential:1 3" ;;
        symmetric-preserving) echo "address-and-port-dependent address-and-port-dependent no yes preserved 3" ;;
        address-dependent)    echo "address-dependent address-and-port-dependent no yes preserved 3" ;;
        *)                    return 1 ;;
    esac
}

# The -open ones are plain masquerade routers that accept what reaches them
# (a container or VM host, many small routers): unsolicited answers leave
# connection-tracking entries on the router.
TOPOLOGIES="open full-cone restricted-cone port-restricted symmetric firewall blocked port-restricted-open symmetric-open"
# NATs that differ in what lies beyond the type (hairpinning, allocation,
# mapping by address); listed apart, so the tests of the types keep theirs.
BEHAVIOUR_TOPOLOGIES="hairpin symmetric-sequential symmetric-preserving address-dependent"

# Further public addresses of the routers that pick one by destination.
ROUTER_OUTSIDE_POOL="203.0.113.2 203.0.113.3 203.0.113.4"

check_prefix() {
    [[ "$1" =~ ^[A-Za-z0-9][A-Za-z0-9_.-]{0,47}$ ]] || die "bad prefix '$1' (letters, digits, . _ -; at most 48)"
}

ns_of() {
    case "$2" in
        client) echo "$1-c" ;;
        router) echo "$1-r" ;;
        server) echo "$1-s" ;;
        *) die "unknown role '$2' (client, router or server)" ;;
    esac
}

cmd_check() {
    if [ "$(id -u)" -ne 0 ]; then
        echo "lab: needs root (network namespaces, nftables)"; exit 77
    fi
    local tool
    for tool in ip nft ss; do
        command -v "$tool" >/dev/null 2>&1 || { echo "lab: '$tool' is not installed"; exit 77; }
    done
    # A throw-away namespace proves that namespaces, veth and nftables work.
    local probe="stunclab-check-$$"
    if ! ip netns add "$probe" 2>/dev/null; then
        echo "lab: cannot create network namespaces here"; exit 77
    fi
    local ok=1
    ip -n "$probe" link add t0 type veth peer name t1 2>/dev/null || ok=0
    if [ $ok -eq 1 ]; then
        printf 'table ip t {\n chain c { type nat hook postrouting priority srcnat; masquerade; }\n}\n' |
            ip netns exec "$probe" nft -f - 2>/dev/null || ok=2
    fi
    ip netns del "$probe" 2>/dev/null || true
    case $ok in
        0) echo "lab: cannot create veth pairs here"; exit 77 ;;
        2) echo "lab: nftables NAT is not available here"; exit 77 ;;
    esac
    exit 0
}

# The router's rules for one topology. Unsolicited datagrams for the router
# itself are dropped on input, before connection tracking confirms them: a
# confirmed entry for A2:3479 -> public:3478 would later force the NAT to
# pick another port when the client itself sends to A2:3479.
router_rules() {
    local topo=$1 timeout=$2
    local inbound_drop='chain input { type filter hook input priority 0; policy accept; iifname "r1" meta l4proto udp drop; }'
    case "$topo" in
        open)
            cat <<EOF
table ip lab {
}
EOF
            ;;
        firewall)
            cat <<EOF
table ip lab {
  $inbound_drop
  chain forward { type filter hook forward priority 0; policy drop;
    ct state established,related accept
    iifname "r0" oifname "r1" accept
  }
}
EOF
            ;;
        port-restricted|symmetric|port-restricted-open|symmetric-open)
            local how=masquerade
            [ "${topo%-open}" = symmetric ] && how="masquerade fully-random"
            [ "${topo%-open}" != "$topo" ] && inbound_drop=
            cat <<EOF
table ip lab {
  $inbound_drop
  chain forward { type filter hook forward priority 0; policy drop;
    ct state established,related accept
    iifname "r0" oifname "r1" accept
  }
  chain postrouting { type nat hook postrouting priority srcnat; oifname "r1" $how; }
}
EOF
            ;;
        full-cone|restricted-cone)
            # Conntrack alone filters by remote address and port; the cones
            # also let in new remotes while the client's port is in a set that
            # its outbound datagrams keep fresh. The SNAT keeps the port, so
            # the client's port is the public one.
            local type key match
            if [ "$topo" = full-cone ]; then
                type=inet_service; key='udp sport'; match='udp dport'
            else
                type='ipv4_addr . inet_service'; key='ip daddr . udp sport'; match='ip saddr . udp dport'
            fi
            cat <<EOF
table ip lab {
  set open_ports { type $type; flags dynamic,timeout; timeout ${timeout}s; }
  $inbound_drop
  chain prerouting { type nat hook prerouting priority dstnat;
    iifname "r1" $match @open_ports dnat to $CLIENT_PRIVATE
  }
  chain forward { type filter hook forward priority 0; policy drop;
    iifname "r0" oifname "r1" meta l4proto udp update @open_ports { $key timeout ${timeout}s }
    ct state established,related accept
    iifname "r0" oifname "r1" accept
    iifname "r1" oifname "r0" ct status dnat accept
  }
  chain postrouting { type nat hook postrouting priority srcnat; oifname "r1" snat to $ROUTER_OUTSIDE; }
}
EOF
            ;;
        hairpin)
            # Port-restricted, and a datagram from inside to the public
            # address goes back in to the client's port of the same number
            # (the masquerade keeps it), seen from the public address.
            cat <<EOF
table ip lab {
  $inbound_drop
  chain prerouting { type nat hook prerouting priority dstnat;
    iifname "r0" ip daddr $ROUTER_OUTSIDE dnat to $CLIENT_PRIVATE
  }
  chain forward { type filter hook forward priority 0; policy drop;
    ct state established,related accept
    iifname "r0" oifname "r1" accept
    iifname "r0" oifname "r0" ct status dnat accept
  }
  chain postrouting { type nat hook postrouting priority srcnat;
    oifname "r1" masquerade
    iifname "r0" oifname "r0" ct status dnat snat to $ROUTER_OUTSIDE
  }
}
EOF
            ;;
        symmetric-sequential|symmetric-preserving|address-dependent)
            # Sequential: each new mapping takes the next port of a counter.
            # Preserving: the port is kept, the public address picked by the
            # destination's address and port; address-dependent: by its
            # address alone.
            local how
            case "$topo" in
                symmetric-sequential)
                    # Through a map, whose ports nft writes in network order.
                    local ports="" n
                    for ((n = 0; n < 2048; n++)); do ports+="${ports:+, }$n : $((20000 + n))"; done
                    how="meta l4proto udp snat to $ROUTER_OUTSIDE : numgen inc mod 2048 map { $ports }" ;;
                symmetric-preserving)
                    how="meta l4proto udp snat to ip daddr . udp dport map { $SERVER_A1 . 3478 : $ROUTER_OUTSIDE, $SERVER_A1 . 3479 : 203.0.113.2, $SERVER_A2 . 3478 : 203.0.113.3, $SERVER_A2 . 3479 : 203.0.113.4 }" ;;
                address-dependent)
                    how="meta l4proto udp snat to ip daddr map { $SERVER_A1 : $ROUTER_OUTSIDE, $SERVER_A2 : 203.0.113.2 }" ;;
            esac
            cat <<EOF
table ip lab {
  $inbound_drop
  chain forward { type filter hook forward priority 0; policy drop;
    ct state established,related accept
    iifname "r0" oifname "r1" accept
  }
  chain postrouting { type nat hook postrouting priority srcnat;
    oifname "r1" $how
    oifname "r1" masquerade
  }
}
EOF
            ;;
        blocked)
            cat <<EOF
table ip lab {
  $inbound_drop
  chain forward { type filter hook forward priority 0; policy drop;
    meta l4proto udp drop
    ct state established,related accept
    iifname "r0" oifname "r1" accept
  }
  chain postrouting { type nat hook postrouting priority srcnat; oifname "r1" masquerade; }
}
EOF
            ;;
    esac
}

cmd_up() {
    [ $# -ge 2 ] || usage
    local topo=$1 prefix=$2; shift 2
    local timeout=120
    while [ $# -gt 0 ]; do
        case "$1" in
            --udp-timeout) [ $# -ge 2 ] || usage; timeout=$2; shift 2 ;;
            *) die "unknown option '$1'" ;;
        esac
    done
    [[ "$timeout" =~ ^[0-9]+$ ]] && [ "$timeout" -ge 1 ] || die "bad --udp-timeout '$timeout'"
    local type
    type=$(topology_type "$topo") || die "unknown topology '$topo' (one of: $TOPOLOGIES $BEHAVIOUR_TOPOLOGIES)"
    check_prefix "$prefix"
    local c="$prefix-c" r="$prefix-r" s="$prefix-s"
    for ns in "$c" "$r" "$s"; do
        [ ! -e "/run/netns/$ns" ] || die "namespace $ns exists already"
    done
    mkdir -p "$LAB_RUN_DIR"
    : >"$LAB_RUN_DIR/$prefix.pids"

    # From here on a failure takes down what was built.
    trap 'cmd_down "$prefix" >/dev/null 2>&1 || true' ERR

    ip netns add "$c"; ip netns add "$r"; ip netns add "$s"
    for ns in "$c" "$r" "$s"; do ip -n "$ns" link set lo up; done
    ip -n "$c" link add c0 type veth peer name r0 netns "$r"
    ip -n "$r" link add r1 type veth peer name s0 netns "$s"

    local client_ip public_ip
    case "$topo" in
        open|firewall)
            client_ip=$CLIENT_PUBLIC; public_ip=$CLIENT_PUBLIC
            # The client sits on the public subnet; the router answers ARP
            # for each side on the other's behalf.
            ip -n "$c" addr add "$CLIENT_PUBLIC/24" dev c0
            ;;
        *)
            client_ip=$CLIENT_PRIVATE; public_ip=$ROUTER_OUTSIDE
            ip -n "$c" addr add "$CLIENT_PRIVATE/24" dev c0
            ip -n "$r" addr add "$ROUTER_INSIDE/24" dev r0
            ;;
    esac
    ip -n "$r" addr add "$ROUTER_OUTSIDE/24" dev r1
    case "$topo" in
        symmetric-preserving|address-dependent)
            for a in $ROUTER_OUTSIDE_POOL; do ip -n "$r" addr add "$a/24" dev r1; done ;;
    esac
    ip -n "$s" addr add "$SERVER_A1/24" dev s0
    ip -n "$s" addr add "$SERVER_A2/24" dev s0
    ip -n "$c" link set c0 up; ip -n "$r" link set r0 up
    ip -n "$r" link set r1 up; ip -n "$s" link set s0 up
    case "$topo" in
        open|firewall)
            ip -n "$r" route replace "$CLIENT_PUBLIC/32" dev r0
            ip -n "$c" route add default via "$ROUTER_OUTSIDE" dev c0 onlink
            # Answered at once: the kernel's default random delay of up to
            # 0.8 s would show up in every classification time.
            ip netns exec "$r" sysctl -qw net.ipv4.conf.r0.proxy_arp=1 net.ipv4.conf.r1.proxy_arp=1 \
                net.ipv4.neigh.r0.proxy_delay=0 net.ipv4.neigh.r1.proxy_delay=0
            ;;
        *)
            ip -n "$c" route add default via "$ROUTER_INSIDE" dev c0
            ;;
    esac
    ip -n "$s" route add default via "$ROUTER_OUTSIDE" dev s0
    ip netns exec "$r" sysctl -qw net.ipv4.ip_forward=1 \
        net.ipv4.conf.all.rp_filter=0 net.ipv4.conf.default.rp_filter=0

    router_rules "$topo" "$timeout" | ip netns exec "$r" nft -f -
    # The time-outs exist once connection tracking runs in the namespace.
    if ip netns exec "$r" sysctl -q net.netfilter.nf_conntrack_udp_timeout >/dev/null 2>&1; then
        ip netns exec "$r" sysctl -qw net.netfilter.nf_conntrack_udp_timeout="$timeout" \
            net.netfilter.nf_conntrack_udp_timeout_stream="$timeout"
    fi

    # The library finds its own address by looking up the host's name.
    mkdir -p "/etc/netns/$c"
    printf '127.0.0.1\tlocalhost\n%s\t%s\n' "$client_ip" "$(uname -n)" >"/etc/netns/$c/hosts"

    cat >"$LAB_RUN_DIR/$prefix.env" <<EOF
LAB_TOPOLOGY=$topo
LAB_PREFIX=$prefix
LAB_EXPECT_TYPE=$type
LAB_EXPECT_BEHAVIOUR="$(topology_behaviour "$topo")"
LAB_CLIENT_NS=$c
LAB_ROUTER_NS=$r
LAB_SERVER_NS=$s
LAB_CLIENT_IP=$client_ip
LAB_PUBLIC_IP=$public_ip
LAB_SERVER_A1=$SERVER_A1
LAB_SERVER_A2=$SERVER_A2
LAB_UDP_TIMEOUT=$timeout
EOF
    trap - ERR
    cat "$LAB_RUN_DIR/$prefix.env"
}

cmd_env() {
    [ $# -eq 1 ] || usage
    check_prefix "$1"
    cat "$LAB_RUN_DIR/$1.env" 2>/dev/null || die "no lab '$1' is up"
}

cmd_exec() {
    local role=$1; shift
    [ $# -ge 2 ] || usage
    local prefix=$1; shift
    check_prefix "$prefix"
    exec ip netns exec "$(ns_of "$prefix" "$role")" "$@"
}

cmd_spawn() {
    [ $# -ge 4 ] || usage
    local prefix=$1 role=$2 log=$3; shift 3
    check_prefix "$prefix"
    local ns; ns=$(ns_of "$prefix" "$role")
    [ -e "/run/netns/$ns" ] || die "no lab '$prefix' is up"
    # ip netns exec execs the command, so $! is the command itself.
    ip netns exec "$ns" "$@" >"$log" 2>&1 </dev/null &
    local pid=$!
    echo "$pid" >>"$LAB_RUN_DIR/$prefix.pids"
    echo "$pid"
}

cmd_wait_udp() {
    [ $# -ge 3 ] || usage
    local prefix=$1 role=$2 port=$3 seconds=${4:-10}
    check_prefix "$prefix"
    local ns; ns=$(ns_of "$prefix" "$role")
    local i
    for ((i = 0; i < seconds * 10; i++)); do
        if ip netns exec "$ns" ss -Hlun "sport = :$port" 2>/dev/null | grep -q .; then
            return 0
        fi
        sleep 0.1
    done
    die "nothing listens on UDP port $port in $ns after ${seconds}s"
}

# Ends the PIDs one lab started, then anything still running inside its
# namespaces (all of it started by this lab), then removes the namespaces.
cmd_down() {
    [ $# -eq 1 ] || usage
    local prefix=$1
    check_prefix "$prefix"
    local pids=() pid ns
    if [ -f "$LAB_RUN_DIR/$prefix.pids" ]; then
        while read -r pid; do
            [[ "$pid" =~ ^[0-9]+$ ]] && pids+=("$pid")
        done <"$LAB_RUN_DIR/$prefix.pids"
    fi
    for ns in "$prefix-c" "$prefix-r" "$prefix-s"; do
        [ -e "/run/netns/$ns" ] || continue
        for pid in $(ip netns pids "$ns" 2>/dev/null); do pids+=("$pid"); done
    done
    if [ ${#pids[@]} -gt 0 ]; then
        kill -TERM "${pids[@]}" 2>/dev/null || true
        local i alive
        for ((i = 0; i < 30; i++)); do
            alive=0
            for pid in "${pids[@]}"; do kill -0 "$pid" 2>/dev/null && alive=1; done
            [ $alive -eq 0 ] && break
            sleep 0.1
        done
        kill -KILL "${pids[@]}" 2>/dev/null || true
    fi
    for ns in "$prefix-c" "$prefix-r" "$prefix-s"; do
        [ -e "/run/netns/$ns" ] && ip netns del "$ns" 2>/dev/null || true
    done
    rm -rf "/etc/netns/$prefix-c"
    rm -f "$LAB_RUN_DIR/$prefix.env" "$LAB_RUN_DIR/$prefix.pids"
}

# Tests name their labs stlPID-..., after the PID of the test script.
cmd_sweep() {
    local f name pid prefix
    for f in /run/netns/stl*; do
        [ -e "$f" ] || continue
        name=${f##*/}
        [[ "$name" =~ ^(stl([0-9]+)-.*)-[crs]$ ]] || continue
        prefix=${BASH_REMATCH[1]}; pid=${BASH_REMATCH[2]}
        kill -0 "$pid" 2>/dev/null && continue
        cmd_down "$prefix"
    done
}

[ $# -ge 1 ] || usage
sub=$1; shift
case "$sub" in
    check)        cmd_check ;;
    topologies)   for t in $TOPOLOGIES; do echo "$t $(topology_type "$t")"; done ;;
    behaviours)   for t in $TOPOLOGIES $BEHAVIOUR_TOPOLOGIES; do
                      echo "$t $(topology_type "$t") $(topology_behaviour "$t")"
                  done ;;
    up)           cmd_up "$@" ;;
    env)          cmd_env "$@" ;;
    exec-client)  cmd_exec client "$@" ;;
    exec-router)  cmd_exec router "$@" ;;
    exec-server)  cmd_exec server "$@" ;;
    spawn)        cmd_spawn "$@" ;;
    wait-udp)     cmd_wait_udp "$@" ;;
    down)         cmd_down "$@" ;;
    sweep)        cmd_sweep ;;
    *)            usage ;;
esac
