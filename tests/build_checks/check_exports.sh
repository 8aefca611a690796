#!/usr/bin/env bash
# The shared library's dynamic symbol table holds exactly the six calls and those of diagnostics, lifecycle and behaviour among
# the symbols it defines.
set -euo pipefail
lib=$1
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
actual=$(nm -D --defined-only "$lib" | awk '$2 ~ /^[TDBRVW]$/ {print $3}' | sed 's/@.*//' | LC_ALL=C sort -u)
if [ "$actual" != "$expected" ]; then
  echo "exported symbols differ from the seventeen calls:"
  diff <(echo "$expected") <(echo "$actual") || true
  exit 1
fi
# C linkage: the names are not mangled.
echo "exports ok"
