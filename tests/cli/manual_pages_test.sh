#!/bin/bash
# The manual pages render without warnings and document every option the
# programs' --help lists (a new option needs its line in the page too).
set -u
stunc=$1
server=$2
man_dir=$3
failures=0
for pair in "$stunc:stunc.1" "$server:stunc-server.8"; do
    program=${pair%%:*}
    page=$man_dir/${pair#*:}
    warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
    [ -z "$warnings" ] || { echo "FAIL: $page: $warnings"; failures=$((failures + 1)); }
    text=$(MANWIDTH=200 man -l "$page" 2>/dev/null)
    for option in $("$program" --help | grep -o -E -- '--[a-z][a-z-]+' | sort -u); do
        grep -q -e "$option" <<<"$text" || { echo "FAIL: $page lacks $option"; failures=$((failures + 1)); }
    done
done
[ "$failures" -eq 0 ] || exit 1
echo "manual pages render and document every option"
