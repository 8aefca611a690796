#!/bin/sh
# Clang's thread-safety analysis over the whole library: every function that
# needs the table lock is called with it held, none that takes it or waits
# is called with it held (or by one that may hold it), and what it guards,
# a node reached through any pointer included, is touched only under it.
# The same for the server's shared state. Then each write of the two
# faults' files must be refused.
# usage: thread_safety.sh SOURCE_DIR
src=$1
# ./run installs clang; without it nothing would be checked.
command -v clang++ >/dev/null 2>&1 || { echo "FAIL: clang++ is not installed"; exit 1; }
flags="-std=c++17 -fsyntax-only -Wthread-safety -Wthread-safety-negative -Werror -DSTUNC_BUILDING"
status=0
for f in $(find "$src/src" -name '*.cpp' | sort); do
    # shellcheck disable=SC2086
    clang++ $flags -I"$src/include" -I"$src/src" "$f" || status=1
done
# A call through the procedures' table bypasses what each entry requires.
if grep -rn 'STUN_Procedures()->' "$src/src" --include='*.cpp'; then
    echo "call the procedures' entries through their STUN_Entry functions"
    status=1
fi
faults="$src/tests/build_checks/thread_safety_faults.cpp"
# shellcheck disable=SC2086
clang++ $flags -I"$src/include" -I"$src/src" "$faults" || { echo "the faults' file fails without a fault"; status=1; }
for n in 1 2 3 4 5; do
    # shellcheck disable=SC2086
    if clang++ $flags -DFAULT=$n -I"$src/include" -I"$src/src" "$faults" 2>/dev/null; then
        echo "FAULT=$n of thread_safety_faults.cpp was not refused"
        status=1
    fi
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
    if clang++ $server $server_inc -DFAULT=$n "$faults" 2>/dev/null; then
        echo "FAULT=$n of server_thread_safety_faults.cpp was not refused"
        status=1
    fi
done
[ "$status" -eq 0 ] && echo "thread-safety analysis: no warning, every fault refused"
exit "$status"
