#!/usr/bin/env bash
# The Debian packages in DIR, unpacked into a staging root as dpkg would lay
# them out: the build tree made only what they ship, lintian finds nothing
# but what CPack itself causes, every binary is hardened, the example builds
# against the staged development package (CMake package and pkg-config), the
# service file passes systemd's checks, the staged tools run, and the staged
# manual pages render without warnings.
set -euo pipefail
dir=$1
source_dir=$2
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT

debs=("$dir"/*.deb)
[ ${#debs[@]} -eq 4 ] || { echo "expected 4 packages in $dir, found ${#debs[@]}"; exit 1; }
for deb in "${debs[@]}"; do
    dpkg-deb -x "$deb" "$stage/root"
done

usr=$stage/root/usr

# Only the shipped programs were built: no simulation, fuzz target,
# benchmark or lab program.
built=$(ls "$dir/bin" | LC_ALL=C sort)
shipped=$(ls "$usr/bin" | LC_ALL=C sort)
[ "$built" = "$shipped" ] || { echo "the package build made more than it ships:"; diff <(echo "$shipped") <(echo "$built"); exit 1; }

# Errors and warnings fail, and so does any hardening tag, but for CPack's
# own: its postinst and postrm call ldconfig beside the package's trigger.
lintian -I --tag-display-limit 0 "${debs[@]}" 2>&1 | grep -v 'root privileges' >"$stage/lintian" || true
if grep -E '^[EW]:|hardening-' "$stage/lintian" | grep -qv ' maintscript-calls-ldconfig '; then
    cat "$stage/lintian"
    exit 1
fi

# Hardened as Debian builds: read-only relocations bound at start, the
# stack protector and fortified libc calls.
for elf in "$usr"/bin/* "$usr"/lib/*/libstunc.so.0; do
    readelf -d "$elf" | grep -q 'FLAGS.*BIND_NOW' || { echo "$elf: not linked with -z now"; exit 1; }
    readelf -lW "$elf" | grep -q GNU_RELRO || { echo "$elf: not linked with -z relro"; exit 1; }
    symbols=$(readelf --dyn-syms -W "$elf")
    grep -q ' __stack_chk_fail' <<<"$symbols" || { echo "$elf: no stack protector"; exit 1; }
    grep -qE ' __[a-z]+_chk(@|$)' <<<"$symbols" || { echo "$elf: no fortified calls"; exit 1; }
done
libdir=$(dirname "$(find "$usr/lib" -name 'libstunc.so.0' | head -1)")
[ -L "$libdir/libstunc.so" ] || { echo "libstunc.so link missing in the dev package"; exit 1; }
objdump -p "$libdir/libstunc.so.0" | grep -q 'SONAME *libstunc.so.0$' || { echo "soname is not libstunc.so.0"; exit 1; }
# The symbols file lists exactly what the library exports.
dpkg-deb --ctrl-tarfile "$dir"/libstunc0_*.deb | tar -xO ./symbols >"$stage/symbols"
listed=$(sed -n 's/^ \([^@]*\)@Base .*/\1/p' "$stage/symbols" | LC_ALL=C sort)
exported=$(nm -D --defined-only "$libdir/libstunc.so.0" | awk '$2 ~ /^[TDBRVW]$/ {print $3}' | LC_ALL=C sort -u)
[ "$listed" = "$exported" ] || { echo "the symbols file and the exports differ:"; diff <(echo "$listed") <(echo "$exported"); exit 1; }

cmake -S "$source_dir/examples" -B "$stage/example" -DCMAKE_PREFIX_PATH="$usr" >/dev/null
cmake --build "$stage/example" >/dev/null
export LD_LIBRARY_PATH=$libdir
[ "$("$stage/example/classify" x y 2>&1)" = "addresses must be IPv4" ] || { echo "example from the CMake package does not run"; exit 1; }
PKG_CONFIG_PATH=$libdir/pkgconfig cc -Wall -Wextra -Werror -o "$stage/classify-pc" \
    "$source_dir/examples/classify.c" $(PKG_CONFIG_PATH=$libdir/pkgconfig pkg-config --cflags --libs stunc)
[ "$("$stage/classify-pc" x y 2>&1)" = "addresses must be IPv4" ] || { echo "example from pkg-config does not run"; exit 1; }

# A C program links the static library through pkg-config alone.
PKG_CONFIG_PATH=$libdir/pkgconfig cc -Wall -Wextra -Werror -o "$stage/classify-static" \
    "$source_dir/examples/classify.c" $(PKG_CONFIG_PATH=$libdir/pkgconfig pkg-config --cflags stunc) \
    -L"$libdir" -Wl,-Bstatic -lstunc -Wl,-Bdynamic \
    $(PKG_CONFIG_PATH=$libdir/pkgconfig pkg-config --static --libs stunc | sed 's/-lstunc//') \
    || { echo "a C program does not link the static library through pkg-config"; exit 1; }
[ "$("$stage/classify-static" x y 2>&1)" = "addresses must be IPv4" ] || { echo "statically linked example does not run"; exit 1; }

# The server's package carries the service and its conffile, the client's
# not the server; every package carries the licence.
unit=$(find "$stage/root" -name stunc-server.service | head -1)
[ -n "$unit" ] || { echo "no systemd unit in the packages"; exit 1; }
dpkg-deb -c "$dir"/stunc-server_*.deb | grep -q 'stunc-server.service$' || { echo "the unit is not in stunc-server"; exit 1; }
dpkg-deb -c "$dir"/stunc-tools_*.deb | grep -q 'stunc-server' && { echo "stunc-tools carries the server"; exit 1; }
[ "$(dpkg-deb --ctrl-tarfile "$dir"/stunc-server_*.deb | tar -xO ./conffiles)" = /etc/stunc-server/stunc-server.conf ] \
    || { echo "the server's configuration is not its conffile"; exit 1; }
grep -q '^ExecStart=/usr/bin/stunc-server --config /etc/stunc-server/stunc-server.conf$' "$unit" \
    || { echo "the unit does not read the conffile"; exit 1; }
"$source_dir/tests/package/check_unit.sh" "$unit" "$stage/root"
for doc in "$usr"/share/doc/*/copyright; do
    grep -q '^License: MIT' "$doc" || { echo "$doc names no licence"; exit 1; }
done

"$usr/bin/stunc" --help >"$stage/stunc.help"
grep -q '^usage: sudo stunc probe SERVER' "$stage/stunc.help" || { echo "staged stunc --help"; exit 1; }
"$usr/bin/stunc-server" --help >"$stage/server.help"
grep -q -- '--primary' "$stage/server.help" || { echo "staged stunc-server --help"; exit 1; }
for tool in stunc stunc-server; do
    grep -qx "$tool [0-9.]*" <("$usr/bin/$tool" --version) || { echo "staged $tool --version"; exit 1; }
done

for page in "$usr/share/man/man1/stunc.1.gz" "$usr/share/man/man8/stunc-server.8.gz"; do
    warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
    [ -z "$warnings" ] || { echo "$page: $warnings"; exit 1; }
done
echo "packages: only what they ship was built, lintian clean but for CPack's ldconfig calls, hardened," \
     "example built against libstunc-dev, unit verified, tools and manual pages run"
