#!/bin/bash
# stunc's argument errors: exit 2, one line naming the problem, then the
# usage, nothing on standard output. --help documents every option.
set -u
stunc=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

# expected word in the error line | arguments
cases=(
    "--local|probe --local 1.2.3 --server 127.0.0.2"
    "server|probe --local 127.0.0.1 stun_example.com"
    "--server|probe --server 1.2.3"
    "server|probe 224.0.0.1"
    "twice|probe 127.0.0.2 --server 127.0.0.3"
    "--ports|probe --local 127.0.0.1 --server 127.0.0.2 --ports 0"
    "--ports|probe --local 127.0.0.1 --server 127.0.0.2 --ports 40000,65536"
    "--ports|probe --local 127.0.0.1 --server 127.0.0.2 --ports 1,2,3,4,5,6,7,8,9,10,11"
    "--ports|probe --local 127.0.0.1 --server 127.0.0.2 --ports 1,,2"
    "--media|watch --local 127.0.0.1 --server 127.0.0.2 --media 1,2,3,4,5"
    "--verbose|probe --local 127.0.0.1 --server 127.0.0.2 --verbose"
    "SERVER|probe --local 127.0.0.1"
    "--local|watch 127.0.0.2 --local"
    "--server|probe --local 127.0.0.1 --server"
    "--log-level|probe --local 127.0.0.1 --server 127.0.0.2 --log-level 3"
    "command|"
    "classify|classify 127.0.0.2"
)
for entry in "${cases[@]}"; do
    word=${entry%%|*}
    read -r -a args <<<"${entry#*|}"
    "$stunc" "${args[@]}" >"$work/out" 2>"$work/err"
    rc=$?
    first=$(sed -n 1p "$work/err")
    second=$(sed -n 2p "$work/err")
    [ "$rc" -eq 2 ] || fail "[${args[*]}] exit $rc, expected 2"
    [ -s "$work/out" ] && fail "[${args[*]}] wrote to standard output: $(head -c 200 "$work/out")"
    case $first in
        "stunc: "*"$word"*) ;;
        *) fail "[${args[*]}] error line does not name '$word': $first" ;;
    esac
    case $second in
        "usage: sudo stunc probe SERVER"*) ;;
        *) fail "[${args[*]}] usage does not follow the one error line: $second" ;;
    esac
done

for args in "--help" "probe --help" "watch --local 127.0.0.1 -h"; do
    # shellcheck disable=SC2086
    "$stunc" $args >"$work/out" 2>"$work/err"
    rc=$?
    [ "$rc" -eq 0 ] || fail "[$args] exit $rc, expected 0"
    [ -s "$work/err" ] && fail "[$args] wrote to standard error"
    grep -q "^usage: sudo stunc probe SERVER" "$work/out" || fail "[$args] help does not lead with the short form"
    for word in probe watch --local --server --ports --signalling --media --json --timeout \
                --log --log-level nat_type keepalive_seconds notifications elapsed_seconds \
                "setcap cap_net_raw+ep" "Exit status" "default 45" "host name"; do
        grep -q -e "$word" "$work/out" || fail "[$args] help does not mention '$word'"
    done
done

[ "$failures" -eq 0 ] || exit 1
echo "argument checks passed"
