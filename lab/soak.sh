#!/usr/bin/env bash
# A long run through a real NAT: the library set to its server again and
# again, mapped-address calls in between, a burst of server errors at the
# start and credentials that expire every 45 s. At the end it tells which
# nodes of the transaction table are still in use; only live transactions
# may hold one (a lifetime measurement, at most).
#
#   sudo lab/soak.sh [MINUTES] [TOPOLOGY]     (default 10, port-restricted)
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
bin=${STUNC_BIN:-$root/build/bin}
lab=$here/lab.sh
minutes=${1:-10}
topo=${2:-port-restricted}

[ "$(id -u)" -eq 0 ] || { echo "soak: needs root" >&2; exit 77; }
"$lab" check >/dev/null 2>&1 || { echo "soak: no network namespaces here" >&2; exit 77; }

prefix=stsoak$$
work=$(mktemp -d)
trap '"$lab" down "$prefix" >/dev/null 2>&1; rm -rf "$work"' EXIT
"$lab" up "$topo" "$prefix" >"$work/lab.env" || exit 1
# shellcheck disable=SC1091
. "$work/lab.env"
"$lab" spawn "$prefix" server "$work/server.log" "$bin/stunc-server" \
    --primary "$LAB_SERVER_A1" --alternate "$LAB_SERVER_A2" --require-credentials \
    --credential-lifetime 45 --error 500/0 --error-first 40 >/dev/null
"$lab" wait-udp "$prefix" server 3479 10 >/dev/null || exit 1

# One round a minute: set the server again, look up two ports, wait.
steps=(init "signalling=41000,-" "media=-,-,-,41002")
for ((i = 0; i < minutes; ++i)); do
    steps+=("server=$LAB_SERVER_A1" sleep=20 "mapped=41000,41002" sleep=40)
done
# Long enough for every transaction started last to end.
steps+=(sleep=40 errors context)
timeout -k 5 $((minutes * 60 + 120)) "$lab" exec-client "$prefix" "$bin/stunc-lab-driver" \
    --local "$LAB_CLIENT_IP" "${steps[@]}" >"$work/driver.out" 2>"$work/driver.log"

grep -E '^(mapped\.result|ctx\.|app_error)' "$work/driver.out" | sort | uniq -c
in_use=$(sed -n 's/^ctx.nodes_in_use=//p' "$work/driver.out")
lifetime=$(sed -n 's/^ctx.nodes_kind.12=//p' "$work/driver.out")
echo "nodes in use at the end: ${in_use:-?} (lifetime measurement: ${lifetime:-0})"
[ -n "$in_use" ] && [ "$in_use" -le "${lifetime:-0}" ] && [ "${lifetime:-0}" -le 1 ]
