#!/bin/sh
# The command-line tool is an embedder like any other: it includes the
# public header and nothing of the library's own sources.
# usage: cli_public_only.sh SOURCE_DIR
src=$1
status=0
for file in "$src"/tools/cli/*.cpp "$src"/tools/cli/*.h; do
    for inc in $(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$file"); do
        case $inc in
            stunc.h|cli_*.h) ;;
            *) echo "$file includes $inc: the tool may use stunc.h alone"; status=1 ;;
        esac
    done
done
[ $status -eq 0 ] && echo "tools/cli includes the public header only"
exit $status
