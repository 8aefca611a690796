#!/usr/bin/env bash
# The DLL's export table holds exactly the six calls and those of diagnostics, lifecycle and behaviour, by name.
set -euo pipefail
objdump=$1
dll=$2
expected="STUNC_AttachLog
STUNC_BehaviourVerdict
STUNC_CloseLog
STUNC_Describe
STUNC_GetBehaviour
STUNC_GetState
STUNC_OpenLog
STUNC_ReadNotification
STUNC_SetLogFunction
STUNC_Stop
STUNC_Version
STUN_GetMappedIPAttr
STUN_GetNatType
STUN_Initialize
STUN_SetMediaPorts
STUN_SetServerInfo
STUN_SetSignallingPort"
actual=$("$objdump" -p "$dll" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' |
         awk '/^\t\[/ {print $3}' | LC_ALL=C sort)
if [ "$actual" != "$expected" ]; then
  echo "DLL exports differ from the seventeen calls:"
  diff <(echo "$expected") <(echo "$actual") || true
  exit 1
fi
echo "exports ok"
