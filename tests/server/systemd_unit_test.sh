#!/usr/bin/env bash
# The service file that cmake --install puts in place names the installed
# binary and passes systemd's own check.
set -euo pipefail
build=$1
here=$(dirname "$0")
prefix=$(mktemp -d /tmp/stunc-server-unit-XXXXXX)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
unit=$prefix/lib/systemd/system/stunc-server.service
[ -f "$unit" ] || { echo "FAIL: no $unit"; exit 1; }
# The configured prefix, not the staging one.
grep -q "^ExecStart=/.*/bin/stunc-server " "$unit" || { echo "FAIL: ExecStart: $(grep ExecStart "$unit")"; exit 1; }
for key in DynamicUser=yes NoNewPrivileges=yes ProtectSystem=strict CapabilityBoundingSet= \
           RestartPreventExitStatus=2 LogsDirectory=stunc-server 'Documentation=man:stunc-server(8)'; do
    grep -qxF "$key" "$unit" || { echo "FAIL: $key missing"; exit 1; }
done
# RestartPreventExitStatus=2 is the server's status for a bad option.
status=0
"$prefix/bin/stunc-server" --no-such-option 2>/dev/null || status=$?
[ "$status" -eq 2 ] || { echo "FAIL: a bad option exits $status, the unit expects 2"; exit 1; }
"$here/../package/check_unit.sh" "$unit" "$prefix"
