#!/bin/sh
# Clang's thread-safety analysis over the whole library: every function that
# needs the table lock is called with it held, none that takes it or waits
# is called with it held, and what it guards is touched only under it.
# usage: thread_safety.sh SOURCE_DIR
src=$1
command -v clang++ >/dev/null 2>&1 || { echo "SKIP: clang++ is not installed"; exit 77; }
status=0
for f in $(find "$src/src" -name '*.cpp' | sort); do
    clang++ -std=c++17 -fsyntax-only -Wthread-safety -Werror -DSTUNC_BUILDING \
        -I"$src/include" -I"$src/src" "$f" || status=1
done
[ "$status" -eq 0 ] && echo "thread-safety analysis: no warning"
exit "$status"
