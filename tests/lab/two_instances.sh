#!/usr/bin/env bash
# Two stunc-server instances with one --auth-secret on two hosts behind one
# public address pair (lab/cluster.sh): the library classifies and looks up
# its ports' mappings through the load balancer, with credentials fetched
# from one instance and signed requests answered by the other.
. "$(dirname "$0")/lib.sh"
lab_require
CLUSTER_SH=${CLUSTER_SH:-$(dirname "$0")/../../lab/cluster.sh}
"$CLUSTER_SH" sweep || true

P="stc13-$$-two"
DIR=$LOGDIR/two
mkdir -p "$DIR"
trap '"$CLUSTER_SH" down "$P" >/dev/null 2>&1; rm -f "$DIR/secret"' EXIT
"$CLUSTER_SH" up "$P" >"$DIR/cluster.env" 2>"$DIR/cluster.err" \
    || { echo "FAIL: cluster did not come up: $(cat "$DIR/cluster.err")"; exit 1; }
# shellcheck disable=SC1091
. "$DIR/cluster.env"

head -c 32 /dev/urandom | base64 >"$DIR/secret"
chmod 600 "$DIR/secret"
for i in 1 2; do
    ns_var=CLUSTER_HOST${i}_NS a1_var=CLUSTER_HOST${i}_A1 a2_var=CLUSTER_HOST${i}_A2
    ip netns exec "${!ns_var}" "$LAB_SERVER" --primary "${!a1_var}" --alternate "${!a2_var}" \
        --advertise "$CLUSTER_PUBLIC_A1,$CLUSTER_PUBLIC_A2" --auth-secret "$DIR/secret" \
        --require-credentials --threads 2 --events "$DIR/events$i.jsonl" \
        >"$DIR/server$i.out" 2>"$DIR/server$i.log" </dev/null &
done
for i in 1 2; do
    for _ in $(seq 50); do grep -q "ready" "$DIR/server$i.out" 2>/dev/null && break; sleep 0.1; done
    grep -q "ready" "$DIR/server$i.out" || { echo "FAIL: server $i: $(cat "$DIR/server$i.log")"; exit 1; }
done

out=$DIR/driver.out
timeout -k 5 90 ip netns exec "$CLUSTER_CLIENT_NS" "$LAB_DRIVER" --local "$CLUSTER_CLIENT_IP" \
    --log-level 7 init server="$CLUSTER_PUBLIC_A1" wait-type=60 context mapped=40000,40002,40004 \
    context errors >"$out" 2>"$out.log" || echo "note: driver ended with $?"

SC_FAILS=0
SC_EVENTS=/dev/null
expect_eq "NAT type through the load balancer" "$(val "$out" nat_type)" 0
expect_eq "GetMappedIPAttr result" "$(val "$out" mapped.result)" 0
for i in 0 1 2; do
    entry=$(val "$out" "mapped\.$i")
    expect_eq "mapping of port ${entry%%/*}" "${entry#*/}" "$CLUSTER_CLIENT_IP:${entry%%/*}"
done

# Who issued which user name, and which names signed requests answered
# where: a name issued by one host must have been good at the other.
issued() { grep -h -F '"transport":"tcp"' "$DIR/events$1.jsonl" 2>/dev/null | grep -F '"action":"answered"' | grep -o '"username":[0-9]*' | cut -d: -f2 | sort -u; }
used() { grep -h -F '"action":"answered-integrity"' "$DIR/events$1.jsonl" 2>/dev/null | grep -o '"name":"USERNAME","length":4,"value":[0-9]*' | sed 's/.*://' | sort -u; }
crossed=0
for i in 1 2; do
    other=$((3 - i))
    echo "note: host $i issued $(issued "$i" | wc -l) user names and answered $(used "$i" | wc -l) with signed answers"
    [ -n "$(comm -12 <(issued "$i") <(used "$other"))" ] && crossed=1
done
expect_eq "a user name issued by one instance answered by the other" "$crossed" 1
# Plain requests get 400/2 under --require-credentials; a signed one never.
refused=0
for i in 1 2; do
    refused=$((refused + $(grep -F '"name":"USERNAME"' "$DIR/events$i.jsonl" 2>/dev/null | grep -c -F '"action":"error-credentials"' || true)))
done
expect_eq "signed requests refused" "$refused" 0

if [ "$SC_FAILS" -ne 0 ]; then
    echo "--- logs in $DIR"
    exit 1
fi
