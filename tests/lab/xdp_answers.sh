#!/usr/bin/env bash
# stunc-server --xdp on a veth pair with native XDP: the program's answers
# equal the sockets' byte for byte (and come from the same address and
# port) for a table of plain requests to all four sockets; the requests it
# must not answer reach the sockets, which answer them as before; options
# that need the sockets keep their framings there; --rate-limit holds per
# source; where XDP cannot attach, one line says so and the sockets answer.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/xdp_lib.sh"

[ "$(id -u)" -eq 0 ] || { echo "SKIP: needs root"; exit 77; }
[ -x "${LAB_SERVER:-}" ] || { echo "SKIP: stunc-server is not built"; exit 77; }
[ -f "${XDP_PASS:-}" ] || { echo "SKIP: stunc-server was built without XDP"; exit 77; }
command -v python3 >/dev/null || { echo "SKIP: no python3"; exit 77; }
logs=${LAB_LOGS:-/tmp/stunc-lab-logs}/xdp_answers
rm -rf "$logs" && mkdir -p "$logs"

lab=i22x$$
trap 'xdp_lab_down $lab' EXIT
trap 'exit 1' INT TERM
xdp_lab_up "$lab" || { echo "FAIL: cannot build the veth lab"; exit 1; }

fails=0
fail() { echo "FAIL: $*"; fails=$((fails + 1)); }
expect_count() {  # NAME WANTED FILE
    local got
    got=$(count_of "$1" "$3")
    [ "$got" = "$2" ] || fail "$1=$got, wanted $2 ($3)"
}
server=("$LAB_SERVER" --primary "$A1" --alternate "$A2" --threads 1)
table() {
    ip netns exec "$lab-c" env XDP_CLIENT="$CLIENT" python3 "$here/xdp_client.py" table \
        "$A1" "$A2" 3478 3479 >"$1"
}

# The table, once through the program and once through the sockets alone.
xdp_spawn "$lab" "$logs/xdp.log" "${server[@]}" --xdp v1 || { cat "$logs/xdp.log"; exit 1; }
grep -q "xdp v1 native" "$logs/xdp.log" || fail "not attached in native mode: $(head -1 "$logs/xdp.log")"
table "$logs/xdp.txt"
xdp_stop "$XDP_PID"
xdp_spawn "$lab" "$logs/sockets.log" "${server[@]}" || { cat "$logs/sockets.log"; exit 1; }
table "$logs/sockets.txt"
xdp_stop "$XDP_PID"

if ! diff "$logs/sockets.txt" "$logs/xdp.txt" >"$logs/diff.txt"; then
    fail "the answers differ:"; cat "$logs/diff.txt"
fi
# Every plain request was answered, from the socket it was sent to.
awk '$1 == "plain" && ($5 == "none" || $3 != $4) {print "FAIL: " $0; bad = 1} END {exit bad}' \
    "$logs/xdp.txt" || fails=$((fails + 1))
plain=$(grep -c '^plain' "$logs/xdp.txt")
passed=$(grep -c '^passed' "$logs/xdp.txt")
for framing in dialect rfc3489 rfc5389; do
    expect_count xdp_answered_$framing "$(grep -c "^plain $framing" "$logs/xdp.txt")" "$logs/xdp.log"
done
expect_count xdp_passed "$passed" "$logs/xdp.log"
expect_count udp_datagrams "$passed" "$logs/xdp.log"
expect_count udp_datagrams $((plain + passed)) "$logs/sockets.log"
expect_count socket_drops 0 "$logs/xdp.log"

# Credentials are the sockets' work: the dialect goes there, the standard
# framings (which ask for none) stay in the program.
xdp_spawn "$lab" "$logs/credentials.log" "${server[@]}" --xdp v1 --require-credentials ||
    { cat "$logs/credentials.log"; exit 1; }
table "$logs/credentials.txt"
xdp_stop "$XDP_PID"
expect_count xdp_answered_dialect 0 "$logs/credentials.log"
expect_count xdp_answered_rfc3489 "$(grep -c '^plain rfc3489' "$logs/xdp.txt")" "$logs/credentials.log"
expect_count errors_credentials "$(grep -c ' dialect' "$logs/xdp.txt")" "$logs/credentials.log"

# --rate-limit 50/s: a flood from one address gets at most a second's worth
# per window it spans; another address is not held back by it.
xdp_spawn "$lab" "$logs/rate.log" "${server[@]}" --xdp v1 --rate-limit 50/s ||
    { cat "$logs/rate.log"; exit 1; }
flooded=$(ip netns exec "$lab-c" env XDP_CLIENT="$CLIENT" python3 "$here/xdp_client.py" flood "$A1" 3478 3000)
other=$(ip netns exec "$lab-c" env XDP_CLIENT="$CLIENT2" python3 "$here/xdp_client.py" flood "$A1" 3478 20)
xdp_stop "$XDP_PID"
limited=$(count_of xdp_rate_limited "$logs/rate.log")
echo "rate limit: $flooded of 3000 answered, $limited dropped; the other source $other of 20"
{ [ "${flooded:-0}" -ge 40 ] && [ "$flooded" -le 150 ]; } || fail "flood answered $flooded times"
# Most of the flood is dropped in the hook (a few may be lost on the veth ring).
[ "${limited:-0}" -ge 2000 ] || fail "rate limit dropped $limited"
[ "${other:-0}" -eq 20 ] || fail "the other source got $other answers of 20"
# The limit holds for requests the hook leaves to the sockets too (one IP
# option here): 40 at 10/s, 10 answered.
xdp_spawn "$lab" "$logs/rate-options.log" "${server[@]}" --xdp v1 --rate-limit 10/s ||
    { cat "$logs/rate-options.log"; exit 1; }
server_mac=$(ip -n "$lab-s" -br link show v1 | awk '{print $3}')
optioned=$(ip netns exec "$lab-c" env XDP_CLIENT="$CLIENT" python3 "$here/xdp_client.py" optioned \
    v0 "$server_mac" "$A1" 40)
xdp_stop "$XDP_PID"
[ "${optioned:-0}" -eq 10 ] || fail "with an IP option $optioned of 40 answered at 10/s"
expect_count xdp_rate_limited 30 "$logs/rate-options.log"

# Hostile and malformed frames, written raw: the hook answers, drops and
# passes each as the kernel's receive path does with the sockets alone,
# and its answers come from the interface's own MAC.
hostile() {
    ip netns exec "$lab-c" env XDP_CLIENT="$CLIENT" python3 "$here/xdp_client.py" frames v0 \
        "$server_mac" "$A1" >"$1"
}
xdp_spawn "$lab" "$logs/frames-sockets.log" "${server[@]}" || { cat "$logs/frames-sockets.log"; exit 1; }
hostile "$logs/frames-sockets.txt"
xdp_stop "$XDP_PID"
xdp_spawn "$lab" "$logs/frames-xdp.log" "${server[@]}" --xdp v1 ||
    { cat "$logs/frames-xdp.log"; exit 1; }
hostile "$logs/frames-xdp.txt"
xdp_stop "$XDP_PID"
diff "$logs/frames-sockets.txt" "$logs/frames-xdp.txt" >"$logs/frames.diff" ||
    fail "the hook and the kernel differ on frames: $(cat "$logs/frames.diff")"
[ "$(grep -c " from ${server_mac//:/} " "$logs/frames-xdp.txt")" -eq \
  "$(grep -c " from " "$logs/frames-xdp.txt")" ] || fail "an answer not from the interface's MAC"
# In place: the plain ones and those without a UDP checksum; the rest the
# kernel answered or dropped.
expect_count xdp_answered_dialect 2 "$logs/frames-xdp.log"
expect_count xdp_answered_rfc5389 2 "$logs/frames-xdp.log"

# No such interface: one line, and the sockets answer everything.
xdp_spawn "$lab" "$logs/fallback.log" "${server[@]}" --xdp nosuch0 --rate-limit 10/s ||
    { cat "$logs/fallback.log"; exit 1; }
table "$logs/fallback.txt"
xdp_stop "$XDP_PID"
diff -q "$logs/sockets.txt" "$logs/fallback.txt" >/dev/null || fail "the fallback answers differ"
lines=$(grep -c -- "--xdp nosuch0: .*every request is answered on the sockets, and --rate-limit is not in force" "$logs/fallback.log")
[ "$lines" -eq 1 ] || fail "no single fallback line: $(cat "$logs/fallback.log")"

[ $fails -eq 0 ] && echo "ok" || exit 1
