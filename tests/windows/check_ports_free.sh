#!/usr/bin/env bash
# Under wine the library binds its ports on the wildcard address, so a UDP
# socket of any other process on 3478, 3479 or 3480 of any address makes its
# start fail, and every case that starts it would end in a skip. Nothing may
# hold them where the suite runs (./run test windows gives it a network
# namespace of its own).
set -euo pipefail
filter='( sport = :3478 or sport = :3479 or sport = :3480 )'
# A case that just ended may take a moment to give its sockets back.
for _ in $(seq 20); do
  held=$(ss -Huan "$filter")
  [ -z "$held" ] && { echo "ok: 3478, 3479 and 3480 are free"; exit 0; }
  sleep 0.1
done
echo "FAIL: ports the library needs are taken here:"
ss -Huanp "$filter"
exit 1
