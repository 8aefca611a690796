#!/usr/bin/env bash
# The demo's second table: the behaviour report and its verdict behind every
# lab NAT, the ones beyond the seven types too, side by side.
#
# One lab per topology (lab.sh behaviours), `stunc probe --json` in each
# client namespace against `stunc-server --require-credentials`; prints one
# table against each topology's stated behaviour and removes the labs again.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
bin=${STUNC_BIN:-$root/build/bin}
lab=$here/lab.sh

if [ "$(id -u)" -ne 0 ]; then
    echo "demo: needs root (run: sudo ./run demo)" >&2
    exit 1
fi
for tool in stunc stunc-server; do
    [ -x "$bin/$tool" ] || { echo "demo: $bin/$tool is missing; build first" >&2; exit 1; }
done
if ! why=$("$lab" check 2>&1); then
    echo "demo: cannot build network namespaces here: $why" >&2
    exit 1
fi

work=$(mktemp -d)
run_id=stbeh$$
prefixes=()
cleanup() {
    for p in "${prefixes[@]}"; do "$lab" down "$p" >/dev/null 2>&1; done
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

report() {
    local topo=$1 prefix=$2 out=$work/$1
    "$lab" up "$topo" "$prefix" >"$out.env" 2>"$out.err" || return 1
    # shellcheck disable=SC1090
    . "$out.env"
    "$lab" spawn "$prefix" server "$out.server.log" "$bin/stunc-server" --primary "$LAB_SERVER_A1" \
        --alternate "$LAB_SERVER_A2" --require-credentials >/dev/null 2>>"$out.err" || return 1
    "$lab" wait-udp "$prefix" server 3479 >/dev/null 2>>"$out.err" || return 1
    "$lab" exec-client "$prefix" "$bin/stunc" probe --local "$LAB_CLIENT_IP" \
        --server "$LAB_SERVER_A1" --json --timeout 45 >"$out.json" 2>>"$out.err"
    return 0
}

"$lab" behaviours >"$work/behaviours"
mapfile -t rows < <(cut -d' ' -f1 "$work/behaviours")
echo "Bringing up ${#rows[@]} NATs and reporting the behaviour behind each one..."
start=$(date +%s)
pids=()
for i in "${!rows[@]}"; do
    prefixes+=("$run_id-$i")
    report "${rows[$i]}" "$run_id-$i" &
    pids+=($!)
done
for pid in "${pids[@]}"; do wait "$pid"; done

python3 - "$work" "$(( $(date +%s) - start ))" <<'PY'
import json, sys

work, total = sys.argv[1], sys.argv[2]
short = {"endpoint-independent": "EI", "address-dependent": "AD",
         "address-and-port-dependent": "APD", "unknown": "?"}
verdicts = ["unknown", "peers reach this host directly",
            "hole punching works with a peer behind an endpoint-independent NAT",
            "hole punching works with a peer of the same kind (with the predicted port)",
            "relay needed"]
rows, good = [], 0
for line in open(f"{work}/behaviours"):
    topo, _, *want = line.split()
    try:
        doc = json.load(open(f"{work}/{topo}.json"))
        b = doc.get("behaviour") or {}
    except (OSError, ValueError):
        doc, b = {}, {}
    alloc = b.get("allocation", "-")
    if alloc == "sequential":
        alloc += f":{b.get('allocation_step')}"
    got = [b.get("mapping", "-"), b.get("filtering", "-"), b.get("hairpinning", "-"),
           b.get("port_preservation", "-"), alloc, str(b.get("verdict", "-"))]
    ok = got == want
    good += ok
    secs = doc.get("classify_seconds")
    rows.append((topo, short.get(got[0], got[0]), short.get(got[1], got[1]), got[2], got[3], got[4],
                 verdicts[int(got[5])] if got[5].isdigit() else "-",
                 f"{secs:.1f}" if isinstance(secs, (int, float)) else "-",
                 f"{b['seconds']:.1f}" if isinstance(b.get("seconds"), (int, float)) else "-",
                 "ok" if ok else "WRONG"))
head = ("topology", "mapping", "filtering", "hairpin", "port kept", "allocation", "verdict",
        "type s", "report s", "")
table = [head] + rows
widths = [max(len(str(r[i])) for r in table) for i in range(len(head))]
for n, r in enumerate(table):
    print("  ".join(str(c).ljust(w) for c, w in zip(r, widths)).rstrip())
    if n == 0:
        print("  ".join("-" * w for w in widths))
print("(EI endpoint-independent, AD address-dependent, APD address-and-port-dependent)")
print(f"\n{good} of {len(rows)} behaviours reported as stated in {total} s.")
sys.exit(0 if good == len(rows) else 1)
PY
