#!/usr/bin/env bash
# service_check.sh DIR: the packages in DIR installed with dpkg into a fresh
# Debian root booted under systemd (systemd-nspawn, a network of its own),
# and the service run there as an operator would: the install enables it
# and its start fails on the shipped configuration with one error in the
# journal; an address in the conffile makes it run; a bad line fails the
# restart; a reload reads the secret file again; stop, remove and purge
# leave nothing running and nothing behind.
set -euo pipefail
dir=$1
suite=${STUNC_PACKAGE_SUITE:-$(. /etc/os-release && echo "$VERSION_CODENAME")}
work=$(mktemp -d /tmp/stunc-service-XXXXXX)
root=$work/root
machine=stunc-service-$$
nspawn=
cleanup() {
    local status=$?
    if [ -n "$nspawn" ] && kill -0 "$nspawn" 2>/dev/null; then
        kill "$nspawn"  # the container's systemd is asked to power off
        for _ in $(seq 100); do kill -0 "$nspawn" 2>/dev/null || break; sleep 0.1; done
        kill -9 "$nspawn" 2>/dev/null || true
        wait "$nspawn" 2>/dev/null || true
    fi
    rm -rf "$work"
    exit $status
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP
fail() { echo "FAIL: $*"; exit 1; }

debs=("$dir"/libstunc0_*.deb "$dir"/stunc-tools_*.deb "$dir"/stunc-server_*.deb)
# What the packages need, so that dpkg -i finds it in place (the container
# has no network to fetch it).
needs=$(for deb in "${debs[@]}"; do dpkg-deb -f "$deb" Depends; done | tr ',' '\n' |
        sed 's/|.*//; s/(.*)//; s/ //g' | grep -v '^libstunc' | sort -u | paste -sd, -)
mmdebstrap --quiet --variant=minbase --include="systemd,systemd-sysv,dbus,iproute2,$needs" \
    "$suite" "$root" >"$work/mmdebstrap.log" 2>&1 || { cat "$work/mmdebstrap.log"; fail "mmdebstrap"; }
mkdir -p "$root/debs"
cp "${debs[@]}" "$root/debs/"

systemd-nspawn --quiet --directory="$root" --machine="$machine" --register=no --keep-unit \
    --private-network --boot >"$work/console.log" 2>&1 </dev/null &
nspawn=$!
leader=
for _ in $(seq 100); do
    leader=$(cat "/proc/$nspawn/task/$nspawn/children" 2>/dev/null | awk '{print $1}')
    [ -n "$leader" ] && break
    sleep 0.1
done
[ -n "$leader" ] || { cat "$work/console.log"; fail "the container did not start"; }
inside() { nsenter --target "$leader" --mount --uts --ipc --net --pid -- "$@"; }
state=
for _ in $(seq 300); do
    state=$(inside systemctl is-system-running 2>/dev/null || true)
    case "$state" in running|degraded) break ;; esac
    sleep 0.1
done
case "$state" in running|degraded) ;; *) cat "$work/console.log"; fail "systemd in the container: $state" ;; esac

unit=stunc-server.service
conf=/etc/stunc-server/stunc-server.conf
active() { inside systemctl is-active "$unit" 2>/dev/null || true; }
journal_err() { inside journalctl --quiet --no-pager -o cat -p err -u "$unit"; }
running() { inside sh -c 'for p in /proc/[0-9]*; do [ "$(cat $p/comm 2>/dev/null)" = stunc-server ] && echo ${p#/proc/}; done; true'; }

# Install: enabled, and its start fails on the shipped configuration.
inside dpkg -i $(for deb in "${debs[@]}"; do echo "/debs/${deb##*/}"; done) >"$work/dpkg.log" 2>&1 \
    || { cat "$work/dpkg.log"; fail "dpkg -i"; }
[ "$(inside systemctl is-enabled "$unit")" = enabled ] || fail "not enabled after the install"
[ "$(active)" = failed ] || fail "the shipped configuration: the service is $(active), not failed"
journal_err | grep -qx "no address to serve: set primary in $conf (stunc-server --help lists the options)" \
    || { journal_err; fail "journalctl -p err does not say what to set"; }

# An address in the conffile, a secret beside it: running.
inside sh -c "printf 'primary 127.0.0.2\nalternate 127.0.0.3\nrequire-credentials\nauth-secret /etc/stunc-server/auth-secret\n' >>$conf
              head -c 32 /dev/urandom >/etc/stunc-server/auth-secret
              chown root:stunc-server /etc/stunc-server/auth-secret
              chmod 0640 /etc/stunc-server/auth-secret"
inside systemctl restart "$unit" || { inside journalctl --no-pager -u "$unit"; fail "start with an address"; }
[ "$(active)" = active ] || fail "not active with an address"
status=$(inside systemctl show -P StatusText "$unit")
[[ "$status" == "serving udp 127.0.0.2:3478 "* ]] || fail "STATUS=: $status"
inside ss -Hlun 'src 127.0.0.3:3479' | grep -q . || fail "nothing listens on 127.0.0.3:3479"
[ "$(inside systemctl show -P User "$unit")" = stunc-server ] || fail "not the package's user"

# A bad line: the restart fails, visibly, and names the line.
inside sh -c "cp $conf /conf.good; echo 'threads many' >>$conf"
inside systemctl restart "$unit" 2>/dev/null && fail "a bad configuration started"
[ "$(active)" = failed ] || fail "a bad configuration: $(active)"
journal_err | grep -q "^$conf:[0-9]*: --threads needs a number" || { journal_err; fail "no error line for the bad line"; }
inside cp /conf.good "$conf"
inside systemctl start "$unit" || { inside journalctl --no-pager -u "$unit" | tail -20; fail "systemctl start"; }

# Reload reads the file itself: a new secret is taken, an unreadable one
# kept out with a warning.
inside sh -c 'head -c 32 /dev/urandom >/etc/stunc-server/auth-secret'
inside systemctl reload "$unit" || { inside journalctl --no-pager -u "$unit" | tail -20; fail "systemctl reload"; }
for _ in $(seq 50); do
    inside journalctl --quiet --no-pager -o cat -u "$unit" | grep -q -- '--auth-secret read again' && break
    sleep 0.1
done
inside journalctl --quiet --no-pager -o cat -u "$unit" | grep -q -- '--auth-secret read again' || fail "reload"
inside chmod 0600 /etc/stunc-server/auth-secret
inside systemctl reload "$unit" || { inside journalctl --no-pager -u "$unit" | tail -20; fail "systemctl reload"; }
for _ in $(seq 50); do
    inside journalctl --quiet --no-pager -o cat -p warning -u "$unit" | grep -q 'the secret in force stays' && break
    sleep 0.1
done
inside journalctl --quiet --no-pager -o cat -p warning -u "$unit" | grep -q 'the secret in force stays' \
    || fail "a reload with an unreadable secret is not a warning"
[ "$(active)" = active ] || fail "not active after the reloads"
inside chmod 0640 /etc/stunc-server/auth-secret

inside systemctl stop "$unit"
[ "$(active)" = inactive ] || fail "stop: $(active)"
inside journalctl --quiet --no-pager -o cat -u "$unit" | grep -q '^summary ' || fail "no summary at stop"

# Remove stops it; purge takes the configuration, the secret and the enablement.
inside systemctl start "$unit" || { inside journalctl --no-pager -u "$unit" | tail -20; fail "systemctl start"; }
[ -n "$(running)" ] || fail "not running before the removal"
inside dpkg -r stunc-server >>"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg -r"; }
[ -z "$(running)" ] || fail "still running after dpkg -r: $(running)"
inside dpkg -P stunc-server >>"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg -P"; }
for left in /etc/stunc-server /var/log/stunc-server /etc/systemd/system/multi-user.target.wants/$unit; do
    inside test -e "$left" && fail "$left is left after the purge"
done
[ -z "$(running)" ] || fail "running after the purge"
echo "service: enabled on install, fails visibly until configured, runs from its conffile," \
     "reload reads the secret file, remove and purge leave nothing running or behind"
