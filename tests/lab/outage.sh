#!/usr/bin/env bash
# The server's path goes dark for 60 s after the NAT was classified: the
# mapped-address call made meanwhile fails and its mapping check is told
# (14/17), the type stays, heartbeat ticks go on, and once the server answers
# again a heartbeat reaches it within one keep-alive interval and the NAT is
# classified again, to the same type.
. "$(dirname "$0")/lib.sh"
lab_require

outage() {
    local topo=$1
    lab_up "$topo"
    server_start
    local out=$SC_DIR/driver.out
    driver "$out" 200 init server="$LAB_SERVER_A1" wait-type=30 context sleep=14 \
        mapped=40100 sleep=90 context errors &
    local pid=$!
    sleep 25
    printf 'table inet outage {\n  chain f {\n    type filter hook forward priority raw;\n    iifname "r1" drop\n    oifname "r1" drop\n  }\n}\n' |
        "$LAB_SH" exec-router "$SC_PREFIX" nft -f - || echo "FAIL: the outage rule did not load"
    sleep 60
    "$LAB_SH" exec-router "$SC_PREFIX" nft delete table inet outage
    local up_at; up_at=$(date -u +%s.%N)
    wait "$pid"

    expect_eq "$topo: NAT type before" "$(vals "$out" ctx.nat_type | head -n 1)" "$LAB_EXPECT_TYPE"
    expect_eq "$topo: NAT type after the outage" "$(val "$out" ctx.nat_type)" "$LAB_EXPECT_TYPE"
    expect "$topo: the failed mapping check was told (14/17)" grep -q -x 'app_error=14/17' "$out"
    # The keep-alive interval the library started with; the lifetime
    # measurement may shorten it while the path is dark.
    local interval ticks
    interval=$(vals "$out" ctx.binding_time | sort -n | tail -n 1)
    ticks=$(val "$out" ctx.heartbeat_count)
    # The driver ran about 125 s after the server was set: a tick every
    # interval, none skipped while the path was dark.
    expect "$topo: $ticks heartbeat ticks at $interval s" \
        awk -v t="$ticks" -v i="$interval" 'BEGIN { exit !(i > 0 && t >= int(120 / i) - 1) }'
    # Event times are UTC ISO; the first heartbeat and the first Test II
    # after the return, in seconds after it.
    local after
    after=$(python3 - "$SC_EVENTS" "$up_at" <<'PY'
import datetime, json, sys
up = float(sys.argv[2])
beat = test = None
for line in open(sys.argv[1]):
    try:
        e = json.loads(line)
    except ValueError:
        continue
    t = datetime.datetime.strptime(e["time"], "%Y-%m-%dT%H:%M:%S.%fZ").replace(
        tzinfo=datetime.timezone.utc).timestamp() - up
    if t < 0:
        continue
    values = [a.get("value") for a in e.get("attributes", []) if a.get("name") == "CHANGE-REQUEST"]
    if 4 in values and beat is None:
        beat = t
    if 6 in values and test is None:
        test = t
print(f"{beat if beat is not None else -1:.1f} {test if test is not None else -1:.1f}")
PY
)
    local beat=${after% *} test=${after#* }
    echo "note $topo: first heartbeat ${beat} s and Test II ${test} s after the return"
    expect "$topo: a heartbeat within one keep-alive interval ($interval s) of the return" \
        awk -v b="$beat" -v i="$interval" 'BEGIN { exit !(b >= 0 && b <= i + 1) }'
    expect "$topo: classified again after the return" \
        awk -v t="$test" 'BEGIN { exit !(t >= 0) }'
}

scenario port-restricted outage port-restricted
scenario symmetric-open outage symmetric-open
scenarios_wait
