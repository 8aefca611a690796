#!/usr/bin/env bash
# The shared library's dynamic symbol table holds exactly the six calls among
# the symbols it defines.
set -euo pipefail
lib=$1
expected="STUN_GetMappedIPAttr
STUN_GetNatType
STUN_Initialize
STUN_SetMediaPorts
STUN_SetServerInfo
STUN_SetSignallingPort"
actual=$(nm -D --defined-only "$lib" | awk '$2 ~ /^[TDBRVW]$/ {print $3}' | sed 's/@.*//' | sort -u)
if [ "$actual" != "$expected" ]; then
  echo "exported symbols differ from the six calls:"
  diff <(echo "$expected") <(echo "$actual") || true
  exit 1
fi
# C linkage: the names are not mangled.
echo "exports ok"
