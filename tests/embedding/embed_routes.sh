#!/usr/bin/env bash
# An outside project (the examples) builds against stunc by every usual
# route: the installed CMake package, add_subdirectory and FetchContent of
# the source tree, and pkg-config for a shared, an archive and a wholly
# static link. A project that builds stunc inside its own finds nothing of
# stunc's written into its build root.
# usage: embed_routes.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build_dir=$1
source_dir=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
runs() { [ "$("$1" x y 2>&1)" = "addresses must be IPv4" ] || fail "$1 does not run"; }

cmake --install "$build_dir" --prefix "$work/prefix" >/dev/null
prefix=$work/prefix
unit=$prefix/lib/systemd/system/stunc-server.service
if [ -f "$unit" ]; then
    grep -q "^ExecStart=$prefix/bin/stunc-server " "$unit" || fail "the unit does not name the install prefix: $(grep ExecStart "$unit")"
fi

cmake -S "$source_dir/examples" -B "$work/find" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/find" -j2 >/dev/null
runs "$work/find/classify"
runs "$work/find/classify_cpp"

for route in subdirectory fetch; do
    fetch=OFF
    [ $route = fetch ] && fetch=ON
    cmake -S "$source_dir/examples" -B "$work/$route" -DSTUNC_SOURCE_DIR="$source_dir" \
          -DSTUNC_FETCH=$fetch -DCMAKE_BUILD_TYPE=Release >/dev/null
    cmake --build "$work/$route" -j2 --target classify classify_cpp >/dev/null
    runs "$work/$route/classify"
    runs "$work/$route/classify_cpp"
    for stray in CPackConfig.cmake CPackSourceConfig.cmake stunc.pc stunc-config.cmake lib bin; do
        [ ! -e "$work/$route/$stray" ] || fail "$route: stunc wrote $stray into the parent's build root"
    done
done

export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
cc -Wall -Wextra -Werror -o "$work/pc-shared" "$source_dir/examples/classify.c" \
   $(pkg-config --cflags --libs stunc) -Wl,-rpath,"$prefix/lib"
runs "$work/pc-shared"
cc -Wall -Wextra -Werror -o "$work/pc-archive" "$source_dir/examples/classify.c" \
   $(pkg-config --cflags --libs stunc-static)
runs "$work/pc-archive"
! readelf -d "$work/pc-archive" | grep -q 'libstunc' || fail "stunc-static linked the shared library"
cc -static -Wall -Wextra -Werror -o "$work/pc-static" "$source_dir/examples/classify.c" \
   $(pkg-config --static --cflags --libs stunc) 2>"$work/static.err" || { cat "$work/static.err"; fail "no static link"; }
runs "$work/pc-static"
! readelf -d "$work/pc-static" 2>/dev/null | grep -q NEEDED || fail "pkg-config --static left a dynamic dependency"
echo "the examples build by find_package, add_subdirectory, FetchContent and pkg-config"
