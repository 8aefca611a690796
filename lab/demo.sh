#!/usr/bin/env bash
# The demo: the library classifies seven real NATs side by side.
#
# Brings up one lab per NAT type, runs `stunc probe` in each client namespace
# against `stunc-server --require-credentials`, and one more lab in which the
# server is stund (Debian's stun-server), prints one table and removes the
# labs again.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
bin=${STUNC_BIN:-$root/build/bin}
lab=$here/lab.sh

if [ "$(id -u)" -ne 0 ]; then
    echo "demo: needs root, for network namespaces, nftables and the library's raw socket (run: sudo ./run demo)" >&2
    exit 1
fi
for tool in stunc stunc-server; do
    [ -x "$bin/$tool" ] || { echo "demo: $bin/$tool is missing; build first" >&2; exit 1; }
done
if ! why=$("$lab" check 2>&1); then
    echo "demo: cannot build network namespaces here: $why" >&2
    exit 1
fi

# Rows: TOPOLOGY or TOPOLOGY/SERVER; the server is stunc-server unless named.
rows=(open full-cone restricted-cone port-restricted symmetric firewall blocked
      port-restricted-open symmetric-open port-restricted/wrong-source)
if command -v stund >/dev/null 2>&1; then
    rows+=(port-restricted/stund port-restricted-open/stund)
else
    echo "demo: stund is not installed (Debian package stun-server); its row is left out"
fi
work=$(mktemp -d)
run_id=stdemo$$
prefixes=()
cleanup() {
    for p in "${prefixes[@]}"; do "$lab" down "$p" >/dev/null 2>&1; done
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# One row: lab up, server, probe. Writes $work/ROW.json (/ as -).
classify() {
    local topo=${1%%/*} server=stunc-server prefix=$2 out=$work/${1//\//-}
    [ "$1" = "$topo" ] || server=${1#*/}
    "$lab" up "$topo" "$prefix" >"$out.env" 2>"$out.err" || return 1
    # shellcheck disable=SC1090
    . "$out.env"
    local cmd=("$bin/stunc-server" --primary "$LAB_SERVER_A1" --alternate "$LAB_SERVER_A2"
               --require-credentials)
    [ "$server" = stund ] && cmd=(stund -h "$LAB_SERVER_A1" -a "$LAB_SERVER_A2")
    [ "$server" = wrong-source ] && cmd+=(--answer-from-primary)
    "$lab" spawn "$prefix" server "$out.server.log" "${cmd[@]}" >/dev/null 2>>"$out.err" || return 1
    "$lab" wait-udp "$prefix" server 3479 >/dev/null 2>>"$out.err" || return 1
    "$lab" exec-client "$prefix" "$bin/stunc" probe --local "$LAB_CLIENT_IP" \
        --server "$LAB_SERVER_A1" --json --timeout 45 >"$out.json" 2>>"$out.err"
    return 0
}

echo "Bringing up ${#rows[@]} NATs in network namespaces and classifying each one..."
start=$(date +%s)
pids=()
for i in "${!rows[@]}"; do
    prefix=$run_id-$i
    prefixes+=("$prefix")
    classify "${rows[$i]}" "$prefix" &
    pids+=($!)
done
for pid in "${pids[@]}"; do wait "$pid"; done

python3 - "$work" "$(( $(date +%s) - start ))" "${rows[@]}" <<'PY'
import json, sys

work, total, table_rows = sys.argv[1], sys.argv[2], sys.argv[3:]
# Behind a blocked path, and with a server that answers from the wrong
# address, no type is the right answer (None).
expected = {"open": 0, "full-cone": 1, "restricted-cone": 2, "port-restricted": 3,
            "symmetric": 4, "firewall": 5, "blocked": None,
            "port-restricted-open": 3, "symmetric-open": 4}
names = ["open Internet", "full cone", "restricted cone", "port-restricted cone",
         "symmetric NAT", "symmetric UDP firewall", "UDP blocked"]
# Test II and Test III go unanswered side by side: one schedule, 15.5 s.
expected_secs = {"open": "<2", "full-cone": "<2", "restricted-cone": "~16",
                 "port-restricted": "~16", "symmetric": "~16", "firewall": "~16",
                 "blocked": "~15.5", "port-restricted-open": "~16", "symmetric-open": "~16"}
rows, good = [], 0
for row in table_rows:
    topo, _, server = row.partition("/")
    server = server or "stunc-server"
    want = None if server == "wrong-source" else expected[topo]
    want_name = names[want] if want is not None else "no type"
    try:
        with open(f"{work}/{row.replace('/', '-')}.json") as f:
            doc = json.load(f)
    except (OSError, ValueError):
        rows.append((topo, server, want_name, "(no result)", "-", "-",
                     expected_secs[topo], False))
        continue
    got = doc.get("nat_type")
    detected = names[got] if isinstance(got, int) and 0 <= got < 7 else "no type"
    pub = doc.get("public")
    mapping = f"{pub['address']}:{pub['port']}" if pub else "-"
    secs = doc.get("classify_seconds", doc.get("elapsed_seconds"))
    ok = got == want
    good += ok
    rows.append((topo, server, want_name, detected, mapping,
                 f"{secs:.1f}" if isinstance(secs, (int, float)) else "-", expected_secs[topo], ok))

head = ("topology", "server", "expected", "detected", "public mapping of 3478", "seconds",
        "expected s", "")
table = [head] + [r[:7] + ("ok" if r[7] else "WRONG",) for r in rows]
widths = [max(len(str(r[i])) for r in table) for i in range(len(head))]
for n, r in enumerate(table):
    print("  ".join(str(c).ljust(w) for c, w in zip(r, widths)).rstrip())
    if n == 0:
        print("  ".join("-" * w for w in widths))
print(f"\n{good} of {len(rows)} NAT types classified correctly in {total} s.")
sys.exit(0 if good == len(rows) else 1)
PY
