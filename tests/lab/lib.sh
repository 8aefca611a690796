# Shared parts of the lab tests; sourced, not run.
#
# Environment (set by CTest): LAB_SH (lab/lab.sh), LAB_DRIVER
# (stunc-lab-driver), LAB_SERVER (stunc-server), LAB_LOGS (a folder for logs).
#
# A test runs scenarios, each a shell function with a lab of its own, in
# parallel (scenario NAME FUNCTION ARGS..., then scenarios_wait). Inside a
# scenario: lab_up, server_start, driver, then expect_* checks; a scenario
# fails when any check failed, and its lab is taken down however it ends.
set -uo pipefail

: "${LAB_SH:?LAB_SH is not set}"
: "${LAB_LOGS:=/tmp/stunc-lab-logs}"
TEST_NAME=${TEST_NAME:-$(basename "$0" .sh)}
LOGDIR=$LAB_LOGS/$TEST_NAME
rm -rf "$LOGDIR"
mkdir -p "$LOGDIR"

skip() { echo "SKIP: $*"; exit 77; }

lab_require() {
    local reason
    reason=$("$LAB_SH" check) || skip "${reason:-the lab cannot run here}"
    [ -x "${LAB_DRIVER:-}" ] || skip "stunc-lab-driver is not built"
    [ -x "${LAB_SERVER:-}" ] || skip "stunc-server is not built"
    # Labs of earlier runs that were killed before their clean-up.
    "$LAB_SH" sweep || true
}

# ---- inside a scenario ---------------------------------------------------

SC_FAILS=0
SC_PREFIX=
SC_DIR=

sc_cleanup() {
    [ -n "$SC_PREFIX" ] && "$LAB_SH" down "$SC_PREFIX" >/dev/null 2>&1
    SC_PREFIX=
}

# lab_up TOPOLOGY [--udp-timeout S]: the scenario's lab; its env (LAB_*)
# becomes the scenario's variables.
lab_up() {
    local topo=$1; shift
    SC_PREFIX="stl$$-$SC_NAME"
    trap sc_cleanup EXIT
    trap 'exit 1' INT TERM
    if ! "$LAB_SH" up "$topo" "$SC_PREFIX" "$@" >"$SC_DIR/lab.env" 2>"$SC_DIR/lab.err"; then
        echo "FAIL: lab $topo did not come up: $(cat "$SC_DIR/lab.err")"
        exit 1
    fi
    # shellcheck disable=SC1091
    . "$SC_DIR/lab.env"
}

# server_start OPTIONS...: stunc-server on A1 and A2 with an event log.
server_start() {
    SC_EVENTS=$SC_DIR/events.jsonl
    "$LAB_SH" spawn "$SC_PREFIX" server "$SC_DIR/server.log" "$LAB_SERVER" \
        --primary "$LAB_SERVER_A1" --alternate "$LAB_SERVER_A2" --events "$SC_EVENTS" \
        --verbose "$@" >/dev/null
    if ! "$LAB_SH" wait-udp "$SC_PREFIX" server 3479 10 2>>"$SC_DIR/lab.err"; then
        echo "FAIL: stunc-server did not start: $(tail -5 "$SC_DIR/server.log")"
        exit 1
    fi
}

# driver OUT SECONDS STEP...: the library in the client namespace; key=value
# lines to OUT, the library's log to OUT.log.
driver() {
    local out=$1 seconds=$2; shift 2
    timeout -k 5 "$seconds" "$LAB_SH" exec-client "$SC_PREFIX" \
        "$LAB_DRIVER" --local "$LAB_CLIENT_IP" --log-level 7 "$@" >"$out" 2>"$out.log"
    local rc=$?
    [ $rc -eq 0 ] || echo "note: driver ended with $rc (124: timed out)"
    return 0
}

# driver_server OUT SECONDS STEP...: the driver's probes from the server
# namespace.
driver_server() {
    local out=$1 seconds=$2; shift 2
    timeout -k 5 "$seconds" "$LAB_SH" exec-server "$SC_PREFIX" "$LAB_DRIVER" "$@" >"$out" 2>&1
}

# val FILE KEY: the last value printed for KEY.
val() { sed -n "s/^$2=//p" "$1" | tail -n 1; }

# vals FILE KEY: every value printed for KEY, one a line.
vals() { sed -n "s/^$2=//p" "$1"; }

expect_eq() {
    local what=$1 got=$2 want=$3
    if [ "$got" = "$want" ]; then
        echo "ok   $what = $got"
    else
        echo "FAIL $what = '$got', wanted '$want'"
        SC_FAILS=$((SC_FAILS + 1))
    fi
}

expect_ne() {
    local what=$1 got=$2 other=$3
    if [ "$got" != "$other" ]; then
        echo "ok   $what = $got (not $other)"
    else
        echo "FAIL $what = '$got', must differ from '$other'"
        SC_FAILS=$((SC_FAILS + 1))
    fi
}

# expect WHAT COMMAND...: the command succeeds.
expect() {
    local what=$1; shift
    if "$@"; then
        echo "ok   $what"
    else
        echo "FAIL $what"
        SC_FAILS=$((SC_FAILS + 1))
    fi
}

# Server events (one JSON object a line, flat enough for grep).
# events_where PATTERN...: the lines that match every pattern.
events_where() {
    local lines
    lines=$(cat "$SC_EVENTS" 2>/dev/null)
    local p
    for p in "$@"; do
        lines=$(printf '%s\n' "$lines" | grep -F -e "$p")
    done
    [ -n "$lines" ] && printf '%s\n' "$lines"
}
events_count() { events_where "$@" | grep -c . ; }

# A heartbeat: CHANGE-REQUEST asking for the other address only.
HEARTBEAT_ATTR='{"type":3,"name":"CHANGE-REQUEST","length":4,"value":4}'

SANITIZER_REPORT='ERROR: AddressSanitizer|WARNING: ThreadSanitizer|runtime error:'

sc_finish() {
    # Sanitizer builds: a report fails the scenario even when the driver
    # went on.
    local log
    for log in "$SC_DIR"/*.log; do
        [ -f "$log" ] || continue
        if grep -q -E "$SANITIZER_REPORT" "$log"; then
            echo "FAIL sanitizer report in $log:"
            grep -m 5 -E "$SANITIZER_REPORT" "$log"
            SC_FAILS=$((SC_FAILS + 1))
        fi
    done
    if [ "$SC_FAILS" -ne 0 ]; then
        echo "--- driver output and library log of $SC_NAME: $SC_DIR"
        exit 1
    fi
    exit 0
}

# ---- running scenarios ---------------------------------------------------

SC_PIDS=()
SC_NAMES=()

# scenario NAME FUNCTION ARGS...: runs FUNCTION in the background in a lab of
# its own; NAME (letters, digits, -) names its lab and its log folder.
scenario() {
    local name=$1; shift
    mkdir -p "$LOGDIR/$name"
    (
        SC_NAME=$name
        SC_DIR=$LOGDIR/$name
        "$@"
        sc_finish
    ) >"$LOGDIR/$name/verdict" 2>&1 &
    SC_PIDS+=($!)
    SC_NAMES+=("$name")
}

# Waits for every scenario, prints their verdicts, exits 0 when all passed.
scenarios_wait() {
    local i rc=0 failed=()
    for i in "${!SC_PIDS[@]}"; do
        if ! wait "${SC_PIDS[$i]}"; then
            rc=1
            failed+=("${SC_NAMES[$i]}")
        fi
    done
    for i in "${!SC_NAMES[@]}"; do
        echo "=== ${SC_NAMES[$i]}"
        cat "$LOGDIR/${SC_NAMES[$i]}/verdict"
    done
    if [ $rc -ne 0 ]; then
        echo "=== failed: ${failed[*]} (logs in $LOGDIR)"
    fi
    exit $rc
}

# The main script ends its scenarios if it is stopped itself; each
# scenario's own trap takes its lab down.
trap 'kill "${SC_PIDS[@]}" 2>/dev/null; wait; exit 1' INT TERM

# ---- the CLI and servers of other makers ---------------------------------
#
# Environment: LAB_CLI (the stunc CLI).

cli_require() {
    [ -x "${LAB_CLI:-}" ] || skip "stunc (the CLI) is not built"
}

# tool_require TOOL PACKAGE: skips the test when TOOL is not installed.
tool_require() {
    command -v "$1" >/dev/null 2>&1 || skip "$1 is not installed (Debian package $2)"
}

# probe OUT TIMEOUT OPTIONS...: `stunc probe --json` in the client namespace
# against A1; the document to OUT, standard error and exit code to OUT.err,
# the library's log to OUT.log, and its fields as key=value lines to OUT.kv
# (see probe_fields; read them with val).
probe() {
    local out=$1 seconds=$2; shift 2
    timeout -k 5 $((seconds + 20)) "$LAB_SH" exec-client "$SC_PREFIX" "$LAB_CLI" probe \
        "$LAB_SERVER_A1" --local "$LAB_CLIENT_IP" --json --timeout "$seconds" \
        --log "$out.log" --log-level 7 "$@" >"$out" 2>"$out.err"
    echo "exit=$?" >>"$out.err"
    probe_fields "$out" >"$out.kv"
    if grep -q '^json=bad' "$out.kv"; then
        echo "FAIL stunc probe printed no JSON document: $(head -n 3 "$out.err")"
        SC_FAILS=$((SC_FAILS + 1))
    fi
}

# probe_fields FILE: a probe document flattened, null and missing as empty:
# nat_type, server_kind, tests (comma separated), public (ADDR:PORT),
# port.LOCAL (ADDR:PORT), notifications (KIND/CODE ...), classify_seconds,
# elapsed_seconds, error; json=bad when the document does not parse.
probe_fields() {
    python3 - "$1" <<'PY'
import json, sys
try:
    with open(sys.argv[1], encoding="utf-8") as f:
        doc = json.loads(f.read(1 << 20))
except (OSError, ValueError):
    print("json=bad")
    sys.exit(0)
def text(v):
    return "" if v is None else str(v)
def endpoint(e):
    return f"{e['address']}:{e['port']}" if e and e.get("address") is not None else ""
for key in ("nat_type", "server_kind", "classify_seconds", "elapsed_seconds", "error"):
    print(f"{key}={text(doc.get(key))}")
print("tests=" + ",".join(doc.get("tests") or []))
print("public=" + endpoint(doc.get("public")))
for p in doc.get("ports") or []:
    print(f"port.{p['local']}={endpoint(p)}")
print("notifications=" + " ".join(f"{n['kind']}/{n['code']}" for n in doc.get("notifications") or []))
PY
}

# nat_mappings SPORT: the router's public ADDR:PORT for each flow from the
# client's port SPORT, as "DST:DPORT ADDR:PORT" lines (conntrack).
nat_mappings() {
    "$LAB_SH" exec-router "$SC_PREFIX" conntrack -L -p udp --orig-src "$LAB_CLIENT_IP" \
        --sport "$1" 2>/dev/null |
        awk '{ n = 0
               for (i = 1; i <= NF; i++) if ($i ~ /^(src|dst|sport|dport)=/) { split($i, kv, "="); f[n++] = kv[2] }
               if (n >= 8) print f[1] ":" f[3], f[5] ":" f[7] }'
}

# expect_mapping WHAT GOT SPORT [DST:DPORT]: GOT is the public ADDR:PORT that
# the router gave the client's port SPORT towards DST:DPORT, or towards one of
# the server's addresses; without a NAT (open, firewall) it is the client's
# own.
expect_mapping() {
    local what=$1 got=$2 sport=$3 dst=${4:-} flows
    case "$LAB_TOPOLOGY" in
        open|firewall)
            expect_eq "$what" "$got" "$LAB_CLIENT_IP:$sport"
            return ;;
    esac
    local flow
    flows=$(nat_mappings "$sport")
    flow=$(printf '%s\n' "$flows" | awk -v m="$got" -v d="$dst" \
        -v a1="$LAB_SERVER_A1:" -v a2="$LAB_SERVER_A2:" '
        $2 == m && (d != "" ? $1 == d : index($1, a1) == 1 || index($1, a2) == 1) { print; exit }')
    if [ -n "$flow" ]; then
        echo "ok   $what = $got (conntrack: $sport -> ${flow% *})"
    else
        echo "FAIL $what = '$got', the router's flows from port $sport: $(printf '%s; ' "$flows")"
        SC_FAILS=$((SC_FAILS + 1))
    fi
}

# ---- campaigns (lab/*_campaign.sh) ----------------------------------------

# loss_on PERCENT: inside a scenario, drops PERCENT of what crosses the
# router's WAN side, in and out, before anything else.
loss_on() {
    [ "$1" -gt 0 ] || return 0
    printf 'table inet loss {\n  chain f {\n    type filter hook forward priority raw;\n    iifname "r1" numgen random mod 100 < %s drop\n    oifname "r1" numgen random mod 100 < %s drop\n  }\n}\n' \
        "$1" "$1" | "$LAB_SH" exec-router "$SC_PREFIX" nft -f - ||
        { echo "FAIL: the loss rule did not load"; exit 1; }
}

# campaign_runs PREFIX RUNS RESULTS TOPOLOGY...: one_run TOPOLOGY N for N in
# 1..RUNS, each in a lab of its own; topologies side by side, their runs one
# after another; everything they print goes to RESULTS.
campaign_runs() {
    local prefix=$1 runs=$2 results=$3 topo; shift 3
    : >"$results"
    for topo in "$@"; do
        (
            local n
            for ((n = 1; n <= runs; n++)); do
                SC_NAME="$prefix-$topo-$n"
                SC_DIR=$LOGDIR/$SC_NAME
                mkdir -p "$SC_DIR"
                ( one_run "$topo" "$n" )
            done
        ) >>"$results" 2>&1 &
    done
    wait
}
