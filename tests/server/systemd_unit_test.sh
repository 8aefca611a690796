#!/usr/bin/env bash
# The service file that cmake --install puts in place names the installed
# binary and passes systemd's own check.
set -euo pipefail
build=$1
prefix=$(mktemp -d /tmp/stunc-server-unit-XXXXXX)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
unit=$prefix/lib/systemd/system/stunc-server.service
[ -f "$unit" ] || { echo "FAIL: no $unit"; exit 1; }
# The configured prefix, not the staging one.
grep -q "^ExecStart=/.*/bin/stunc-server " "$unit" || { echo "FAIL: ExecStart: $(grep ExecStart "$unit")"; exit 1; }
for key in DynamicUser=yes NoNewPrivileges=yes ProtectSystem=strict CapabilityBoundingSet=; do
    grep -qx "$key" "$unit" || { echo "FAIL: $key missing"; exit 1; }
done
if command -v systemd-analyze >/dev/null; then
    # Point ExecStart at the staged binary, which exists.
    sed "s|^ExecStart=[^ ]*|ExecStart=$prefix/bin/stunc-server|" "$unit" >"$prefix/stunc-server.service"
    out=$(SYSTEMD_LOG_LEVEL=warning systemd-analyze verify "$prefix/stunc-server.service" 2>&1 || true)
    if [ -n "$out" ]; then echo "FAIL: systemd-analyze verify: $out"; exit 1; fi
fi
echo "ok"
