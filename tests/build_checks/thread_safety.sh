#!/bin/sh
# Clang's thread-safety analysis over the whole library: every function that
# needs the table lock is called with it held, none that takes it or waits
# is called with it held (or by one that may hold it), and what it guards,
# a node reached through any pointer and an array through its accessor
# included, is touched only under it. The same for the library's other
# locks and the server's shared state. Then each fault of the two faults'
# files must be refused, by the analysis.
# usage: thread_safety.sh SOURCE_DIR
src=$1
# ./run installs clang; without it nothing would be checked.
command -v clang++ >/dev/null 2>&1 || { echo "FAIL: clang++ is not installed"; exit 1; }
# refuse WHAT COMMAND...: the compile must fail, and by the analysis, not
# for a fault of the file's own.
refuse() {
    what=$1; shift
    if out=$("$@" 2>&1); then
        echo "$what was not refused"
        status=1
    elif ! printf '%s\n' "$out" | grep -q 'error: .*\[-Werror,-Wthread-safety'; then
        echo "$what was refused, but not by the analysis:"
        printf '%s\n' "$out"
        status=1
    fi
}
flags="-std=c++17 -fsyntax-only -Wthread-safety -Wthread-safety-negative -Werror -DSTUNC_BUILDING"
status=0
for f in $(find "$src/src" -name '*.cpp' | sort); do
    # shellcheck disable=SC2086
    clang++ $flags -I"$src/include" -I"$src/src" "$f" || status=1
done
faults="$src/tests/build_checks/thread_safety_faults.cpp"
# shellcheck disable=SC2086
clang++ $flags -I"$src/include" -I"$src/src" "$faults" || { echo "the faults' file fails without a fault"; status=1; }
for n in 1 2 3 4 5 6 7 8 9 10 11; do
    # shellcheck disable=SC2086
    refuse "FAULT=$n of thread_safety_faults.cpp" clang++ $flags -DFAULT=$n -I"$src/include" -I"$src/src" "$faults"
done
# The server's threads: what its locks guard is touched only under them.
server="-std=c++17 -fsyntax-only -Wthread-safety -Werror -DSTUNC_VERSION=\"check\""
server_inc="-I$src/tools/server -I$src/tools/server/xdp -I$src/include"
for f in $(find "$src/tools/server" -name '*.cpp' | sort); do
    # shellcheck disable=SC2086
    clang++ $server $server_inc "$f" || status=1
done
faults="$src/tests/build_checks/server_thread_safety_faults.cpp"
# shellcheck disable=SC2086
clang++ $server $server_inc "$faults" || { echo "the server's faults' file fails without a fault"; status=1; }
for n in 1 2; do
    # shellcheck disable=SC2086
    refuse "FAULT=$n of server_thread_safety_faults.cpp" clang++ $server $server_inc -DFAULT=$n "$faults"
done
[ "$status" -eq 0 ] && echo "thread-safety analysis: no warning, every fault refused"
exit "$status"
