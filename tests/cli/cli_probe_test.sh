#!/bin/bash
# stunc probe and watch against a real stunc-server on loopback addresses of
# this process's own (127.a.b.x from the PID, like the gtest fixtures), and
# the failures the tool must explain: no server, no answer in time, ports in
# use, no raw-socket privilege.
set -u
stunc=$1
server=$2
python=${3:-}

if [ -z "$python" ]; then
    echo "SKIP: python3 is needed to read the JSON output"
    exit 77
fi
if ! "$python" -c 'import socket; socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_UDP)' 2>/dev/null; then
    echo "SKIP: the library's raw socket needs root or CAP_NET_RAW"
    exit 77
fi

pid=$$
net="127.$((1 + (pid >> 8) % 250)).$((pid & 255))"
work=$(mktemp -d)
pids=()
cleanup() {
    for p in "${pids[@]}"; do
        kill "$p" 2>/dev/null
    done
    for p in "${pids[@]}"; do
        wait "$p" 2>/dev/null
    done
    rm -rf "$work"
}
trap cleanup EXIT
failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

# Waits up to 5 s for a line in a file.
wait_for() {
    for _ in $(seq 50); do
        grep -q -e "$2" "$1" 2>/dev/null && return 0
        sleep 0.1
    done
    return 1
}

"$server" --primary "$net.2" --alternate "$net.3" >"$work/server.err" 2>&1 &
pids+=($!)
wait_for "$work/server.err" "ready" || { cat "$work/server.err"; echo "FAIL: server did not start"; exit 1; }

# Checks one probe's JSON document: python3 check.py FILE EXPR... where each
# EXPR is evaluated with d bound to the document.
cat >"$work/check.py" <<'PY'
import json, sys
text = open(sys.argv[1]).read()
try:
    d = json.loads(text)  # the whole of standard output: one document
except ValueError as e:
    print("not one JSON document (%s): %r" % (e, text[:400]))
    sys.exit(1)
keys = {"nat_type": (int, type(None)), "nat_type_name": str, "public": (dict, type(None)),
        "ports": list, "keepalive_seconds": int, "notifications": list,
        "elapsed_seconds": (int, float), "classify_seconds": (int, float, type(None)),
        "error": (str, type(None)), "server_kind": (str, type(None)), "tests": list}
bad = [k for k, t in keys.items() if k not in d or not isinstance(d[k], t)
       or isinstance(d[k], bool)]
for p in d.get("ports", []):
    if set(p) != {"local", "address", "port", "error"}:
        bad.append("ports entry %r" % p)
for n in d.get("notifications", []):
    if not isinstance(n.get("kind"), int) or not isinstance(n.get("code"), int):
        bad.append("notification %r" % n)
for expr in sys.argv[2:]:
    if not eval(expr, {"d": d}):
        bad.append(expr)
if bad:
    print("JSON check failed: %s\n%s" % (bad, text))
    sys.exit(1)
PY

# The slow failure cases run in the background while the fast ones run.
# No server: Test I runs out its transmissions (about 15.5 s): type 6, exit 3.
"$stunc" probe --local "$net.5" --server "$net.9" --json >"$work/noserver.out" 2>"$work/noserver.err" &
noserver=$!
pids+=($noserver)
# No type within the timeout: exit 1 and a null type.
"$stunc" probe --local "$net.6" --server "$net.9" --timeout 1 --json >"$work/timeout.out" 2>"$work/timeout.err" &
timeout=$!
pids+=($timeout)

# Loopback has no NAT: open Internet, every mapping equals the local endpoint.
"$stunc" probe --local "$net.1" --server "$net.2" --ports 40000,40001 --json >"$work/probe.out" 2>"$work/probe.err"
rc=$?
[ "$rc" -eq 0 ] || fail "probe exit $rc: $(cat "$work/probe.err")"
"$python" "$work/check.py" "$work/probe.out" \
    "d['nat_type'] == 0" "d['nat_type_name'] == 'open Internet'" "d['error'] is None" \
    "d['public'] == {'address': '$net.1', 'port': 3478}" \
    "d['ports'] == [{'local': 40000, 'address': '$net.1', 'port': 40000, 'error': None}, {'local': 40001, 'address': '$net.1', 'port': 40001, 'error': None}]" \
    "d['keepalive_seconds'] == 14" "d['notifications'] == []" \
    "d['server_kind'] == 'dialect'" "d['tests'] == ['I', 'II']" \
    "0 < d['classify_seconds'] <= d['elapsed_seconds']" || fail "probe JSON"
[ -s "$work/probe.err" ] && fail "probe wrote to standard error: $(cat "$work/probe.err")"

# The same as text for people.
"$stunc" probe --local "$net.4" --server "$net.2" --ports 40000 >"$work/text.out" 2>&1
rc=$?
[ "$rc" -eq 0 ] || fail "text probe exit $rc"
grep -q "^NAT type *open Internet (0)" "$work/text.out" || fail "text: no NAT type line: $(cat "$work/text.out")"
grep -q "^Public address *$net.4:3478" "$work/text.out" || fail "text: no public address line"
grep -q "^Port 40000 *$net.4:40000" "$work/text.out" || fail "text: no port line"

# A server with one address names none for the further tests: the probe
# ends as soon as the library says so (exit 7), with the public address,
# and without advice to wait longer.
"$python" -c "
import socket, struct
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(('$net.20', 3478))
print('bound', flush=True)
while True:
    data, (host, port) = s.recvfrom(2048)
    if len(data) == 20 and data[:2] == b'\\x00\\x01':
        mapped = struct.pack('!HHBBH', 1, 8, 0, 1, port) + socket.inet_aton(host)
        s.sendto(struct.pack('!HH', 0x0101, 32) + data[4:20] + mapped, (host, port))
" >"$work/one.out" 2>&1 &
pids+=($!)
wait_for "$work/one.out" "bound" || fail "one-address server did not start"
"$stunc" probe --local "$net.21" --server "$net.20" --timeout 30 --json >"$work/oneaddr.out" 2>"$work/oneaddr.err"
rc=$?
[ "$rc" -eq 7 ] || fail "one-address server: exit $rc, expected 7: $(cat "$work/oneaddr.err")"
"$python" "$work/check.py" "$work/oneaddr.out" "d['nat_type'] is None" \
    "d['server_kind'] == 'one-address'" "d['tests'] == ['I']" \
    "d['public'] == {'address': '$net.21', 'port': 3478}" \
    "{'kind': 11, 'code': 24} in [{'kind': n['kind'], 'code': n['code']} for n in d['notifications']]" \
    "d['elapsed_seconds'] < 10" "'timeout' not in d['error']" || fail "one-address JSON"

# Another program holds the library's port: exit 5, and it says so.
"$python" -c "
import socket, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(('$net.7', 3478))
print('bound', flush=True)
time.sleep(60)" >"$work/holder.out" &
holder=$!
pids+=($holder)
wait_for "$work/holder.out" "bound" || fail "port holder did not start"
"$stunc" probe --local "$net.7" --server "$net.2" --json >"$work/inuse.out" 2>"$work/inuse.err"
rc=$?
kill "$holder"
[ "$rc" -eq 5 ] || fail "ports in use: exit $rc, expected 5"
grep -q "3478 or 3479 of $net.7 is in use" "$work/inuse.err" || fail "ports in use: message: $(cat "$work/inuse.err")"
"$python" "$work/check.py" "$work/inuse.out" "d['nat_type'] is None" "'in use' in d['error']" \
    || fail "ports in use JSON"

# Without CAP_NET_RAW (dropped for this run even as root): the probe works,
# and says the heartbeats of the application's ports are off, and the way out.
if command -v setpriv >/dev/null && [ "$(id -u)" -eq 0 ]; then
    setpriv --inh-caps=-net_raw --bounding-set=-net_raw \
        "$stunc" probe --local "$net.8" --server "$net.2" --media 40010 >"$work/nopriv.out" 2>"$work/nopriv.err"
    rc=$?
    [ "$rc" -eq 0 ] || fail "no privilege: exit $rc, expected 0: $(cat "$work/nopriv.err")"
    grep -q "media ports are off" "$work/nopriv.err" || fail "no privilege: message: $(cat "$work/nopriv.err")"
    grep -q "setcap cap_net_raw+ep" "$work/nopriv.err" || fail "no privilege: message: $(cat "$work/nopriv.err")"
else
    echo "note: no-privilege case skipped (needs setpriv and root)"
fi

# watch: events as JSON lines, clean end on SIGINT.
"$stunc" watch --local "$net.10" --server "$net.2" --json >"$work/watch.out" 2>"$work/watch.err" &
watcher=$!
pids+=($watcher)
wait_for "$work/watch.out" '"event": "public"' || fail "watch: no public event: $(cat "$work/watch.out" "$work/watch.err")"
kill -INT "$watcher"
wait "$watcher"
rc=$?
[ "$rc" -eq 0 ] || fail "watch: exit $rc after SIGINT, expected 0"
"$python" - "$work/watch.out" <<'PY' || fail "watch JSON lines"
import json, sys
events = [json.loads(line) for line in open(sys.argv[1])]
names = [e["event"] for e in events]
assert names[0] == "started" and names[-1] == "stopped", names
assert all(isinstance(e["elapsed_seconds"], (int, float)) for e in events), events
types = [e["nat_type"] for e in events if e["event"] == "nat_type"]
assert types == [0], events
PY

# The short form, without --local, in a network namespace of its own so the
# address the route picks (127.0.0.1) is nobody else's.
if command -v unshare >/dev/null && command -v ip >/dev/null && [ "$(id -u)" -eq 0 ]; then
    unshare -n bash -s "$stunc" "$server" "$work" <<'SH' || fail "short form: $(cat "$work/short.log")"
set -u
stunc=$1; server=$2; work=$3
exec 2>"$work/short.log"
ip link set lo up
"$server" --primary 127.0.0.2 --alternate 127.0.0.3 >"$work/short-server.err" 2>&1 &
spid=$!
trap 'kill $spid 2>/dev/null; wait $spid 2>/dev/null' EXIT
for _ in $(seq 50); do grep -q ready "$work/short-server.err" && break; sleep 0.1; done
"$stunc" probe 127.0.0.2 --json >"$work/short.out" || { echo "probe 127.0.0.2 exit $?"; exit 1; }
# No route leaves this namespace, so the lookup fails at once and quietly.
"$stunc" probe no-such-host.invalid >"$work/unresolved.out" 2>"$work/unresolved.err"
rc=$?
[ "$rc" -eq 6 ] || { echo "unresolvable name: exit $rc, expected 6"; exit 1; }
grep -q "no-such-host.invalid" "$work/unresolved.err" || { cat "$work/unresolved.err"; exit 1; }
"$stunc" probe 192.0.2.1 >/dev/null 2>"$work/noroute.err"
rc=$?
[ "$rc" -eq 6 ] && grep -q "no local address reaches 192.0.2.1" "$work/noroute.err" \
    || { echo "no route: exit $rc: $(cat "$work/noroute.err")"; exit 1; }
SH
    "$python" "$work/check.py" "$work/short.out" "d['nat_type'] == 0" \
        "d['local'] == '127.0.0.1'" "d['public'] == {'address': '127.0.0.1', 'port': 3478}" \
        || fail "short form JSON"
else
    echo "note: short-form case skipped (needs unshare, ip and root)"
fi

wait "$timeout"
rc=$?
[ "$rc" -eq 1 ] || fail "timeout: exit $rc, expected 1"
"$python" "$work/check.py" "$work/timeout.out" "d['nat_type'] is None" "d['public'] is None" \
    "d['classify_seconds'] is None" "'no NAT type within 1 s' in d['error']" || fail "timeout JSON"

wait "$noserver"
rc=$?
[ "$rc" -eq 3 ] || fail "no server: exit $rc, expected 3"
"$python" "$work/check.py" "$work/noserver.out" "d['nat_type'] is None" "d['public'] is None" \
    "'no answer from the STUN server at $net.9:3478' in d['error']" || fail "no server JSON"
grep -q "no answer from the STUN server" "$work/noserver.err" || fail "no server: no message on standard error"

[ "$failures" -eq 0 ] || exit 1
echo "probe checks passed"
