#!/usr/bin/env bash
# Installs the build into a staging prefix and builds the example against
# it, once through the CMake package and once through pkg-config.
set -euo pipefail
build_dir=$1
source_dir=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cmake --install "$build_dir" --prefix "$work/prefix" >/dev/null

cmake -S "$source_dir/examples" -B "$work/cmake-build" -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
cmake --build "$work/cmake-build" >/dev/null
test -x "$work/cmake-build/classify"
"$work/cmake-build/classify" 2>/dev/null && exit 1   # usage error without arguments
[ "$("$work/cmake-build/classify" x y 2>&1)" = "addresses must be IPv4" ]

export PKG_CONFIG_PATH="$work/prefix/lib/pkgconfig"
cc -Wall -Wextra -Werror -o "$work/classify-pc" "$source_dir/examples/classify.c" \
   $(pkg-config --cflags --libs stunc) -Wl,-rpath,"$work/prefix/lib"
"$work/classify-pc" x y >/dev/null 2>&1 && exit 1
echo "example builds with the CMake package and with pkg-config"
