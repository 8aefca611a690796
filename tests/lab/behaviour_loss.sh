#!/usr/bin/env bash
# The behaviour report under 20 % random loss on the router's WAN side, one
# run per NAT whose report differs most: no field may be wrong (unknown is
# allowed), the allocation of the sequential and random NATs included
# (lab/behaviour_campaign.sh runs the long campaigns).
. "$(dirname "$0")/lib.sh"
lab_require
exec bash "$(dirname "$0")/../../lab/behaviour_campaign.sh" 20 1 stunc \
    symmetric-sequential symmetric restricted-cone hairpin address-dependent
