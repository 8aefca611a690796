#!/usr/bin/env bash
# natdiscovery_one_address.sh BUILD: coturn's RFC 5780 client against a
# server on one address finds the mapping and no other address, and does
# not take the refused CHANGE-REQUESTs for filtering. Loopback addresses of
# this run's own.
set -euo pipefail
server=$1/bin/stunc-server
command -v turnutils_natdiscovery >/dev/null || { echo "turnutils_natdiscovery (coturn) is not installed"; exit 77; }
net=127.$(( ($$ >> 8) % 100 + 100 )).$(( $$ % 256 ))
work=$(mktemp -d)
pid=
cleanup() { [ -n "$pid" ] && kill "$pid" 2>/dev/null; wait 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT
"$server" --primary "$net.1" >"$work/out" 2>"$work/err" & pid=$!
for _ in $(seq 50); do grep -q ready "$work/out" && break; sleep 0.1; done
timeout 30 turnutils_natdiscovery -m -f -L "$net.5" "$net.1" >"$work/nat" 2>&1 || true
fail() { echo "FAIL: $*"; cat "$work/nat"; exit 1; }
grep -q "UDP reflexive addr: $net.5:" "$work/nat" || fail "no mapping"
grep -q 'Other addr' "$work/nat" && fail "an other address on a one-address server"
grep -q 'Dependent' "$work/nat" && fail "a filtering or mapping claim from refused CHANGE-REQUESTs"
[ "$(grep -c 'No NAT!' "$work/nat")" -eq 2 ] || fail "not 'No NAT!' for mapping and filtering"
echo "natdiscovery: mapping $net.5, no other address, no NAT"
