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
