#!/usr/bin/env bash
# check_unit.sh UNIT ROOT: the service file UNIT, as installed under ROOT (a
# prefix or a staged root), passes systemd's own check with its binary and
# manual page found under ROOT, and its exposure stays at what the unit as
# shipped scores.
set -euo pipefail
unit=$1
root=$2
# systemd-analyze security scores 0 (locked down) to 100 (nothing); the unit
# scores 16 ("1.6 OK"). What still counts: the host's network and every
# address (serving them is the job), PrivateUsers= (off, so that
# CAP_NET_BIND_SERVICE can be given for a port below 1024), ProcSubset= and
# the clock's read-only device that ProtectClock= leaves.
max_exposure=16

[ -f "$unit" ] || { echo "FAIL: no $unit"; exit 1; }
command -v systemd-analyze >/dev/null || { echo "FAIL: systemd-analyze is not installed"; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
binary=$(sed -n 's|^ExecStart=\([^ ]*\).*|\1|p' "$unit")
staged=$root$binary
[ -x "$staged" ] || staged=$root/bin/${binary##*/}
[ -x "$staged" ] || { echo "FAIL: $binary is not under $root"; exit 1; }
sed "s|^ExecStart=[^ ]*|ExecStart=$staged|" "$unit" >"$work/stunc-server.service"
# Documentation= is checked too: man finds the page under ROOT.
man_dir=$(dirname "$(dirname "$(find "$root" -path '*/man8/stunc-server.8*' | head -1)")")
out=$(MANPATH=$man_dir SYSTEMD_LOG_LEVEL=warning systemd-analyze verify "$work/stunc-server.service" 2>&1) \
    || { echo "FAIL: systemd-analyze verify: $out"; exit 1; }
[ -z "$out" ] || { echo "FAIL: systemd-analyze verify: $out"; exit 1; }
if ! systemd-analyze security --offline=true --threshold=$max_exposure "$work/stunc-server.service" \
        >"$work/security" 2>&1; then
    cat "$work/security"
    echo "FAIL: the unit's exposure is above $max_exposure"
    exit 1
fi
echo "unit ok: $(grep -o 'exposure level.*' "$work/security")"
