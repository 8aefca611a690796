#!/usr/bin/env bash
# The DLL's export table holds exactly the six calls, by name.
set -euo pipefail
objdump=$1
dll=$2
expected="STUN_GetMappedIPAttr
STUN_GetNatType
STUN_Initialize
STUN_SetMediaPorts
STUN_SetServerInfo
STUN_SetSignallingPort"
actual=$("$objdump" -p "$dll" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' |
         awk '/^\t\[/ {print $3}' | sort)
if [ "$actual" != "$expected" ]; then
  echo "DLL exports differ from the six calls:"
  diff <(echo "$expected") <(echo "$actual") || true
  exit 1
fi
echo "exports ok"
