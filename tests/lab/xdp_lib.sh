# The XDP tests' own lab, sourced: a client and a server namespace joined by
# one veth pair, native XDP on the server's end. The client's end runs the
# pass-everything program, since a veth takes in XDP_TX frames only on a
# peer that runs XDP itself.
#
#   xdp_lab_up NAME        namespaces NAME-c and NAME-s; the server holds
#                          A1 and A2 on its interface v1, the client CLIENT
#                          (and CLIENT2) on v0
#   xdp_spawn NAME LOG CMD...  CMD in the server namespace; its PID in XDP_PID
#   xdp_stop PID           SIGTERM, and wait for it
#   xdp_lab_down NAME      ends what still runs there, removes the namespaces
A1=203.0.113.10
A2=203.0.113.11
CLIENT=203.0.113.50
CLIENT2=203.0.113.51

xdp_lab_up() {
    local name=$1
    ip netns add "$name-c" && ip netns add "$name-s" || return 1
    ip -n "$name-c" link set lo up
    ip -n "$name-s" link set lo up
    ip -n "$name-c" link add v0 type veth peer name v1 netns "$name-s" || return 1
    ip -n "$name-c" addr add "$CLIENT/24" dev v0
    ip -n "$name-c" addr add "$CLIENT2/24" dev v0
    ip -n "$name-s" addr add "$A1/24" dev v1
    ip -n "$name-s" addr add "$A2/24" dev v1
    ip -n "$name-c" link set v0 up
    ip -n "$name-s" link set v1 up
    ip -n "$name-c" link set dev v0 xdpdrv obj "$XDP_PASS" sec xdp
    # Whole UDP checksums from the client: the hook leaves a partial one,
    # which only the kernel can tell from a corrupt one, to the sockets.
    ip netns exec "$name-c" ethtool -K v0 tx off >/dev/null || return 1
}

xdp_spawn() {
    local name=$1 log=$2; shift 2
    ip netns exec "$name-s" "$@" >"$log" 2>&1 &
    XDP_PID=$!
    local i
    for ((i = 0; i < 100; i++)); do
        grep -q "stunc-server ready" "$log" 2>/dev/null && return 0
        kill -0 "$XDP_PID" 2>/dev/null || return 1
        sleep 0.05
    done
    return 1
}

xdp_stop() {
    kill -TERM "$1" 2>/dev/null
    wait "$1" 2>/dev/null
}

xdp_lab_down() {
    local name=$1 ns
    for ns in "$name-c" "$name-s"; do
        ip netns pids "$ns" 2>/dev/null | xargs -r kill -KILL 2>/dev/null
        ip netns del "$ns" 2>/dev/null
    done
    return 0
}

# The value of one count in a summary or stats line: count NAME FILE.
count_of() {
    grep -o "summary .*" "$2" | grep -o " $1=[0-9]*" | tail -1 | cut -d= -f2
}
