#!/usr/bin/env bash
# A short loss campaign: 20 % random loss on the router's WAN side, both
# directions, one run per textbook topology against stunc-server; no run may
# give a wrong type (lab/loss_campaign.sh runs the long ones).
. "$(dirname "$0")/lib.sh"
lab_require
exec bash "$(dirname "$0")/../../lab/loss_campaign.sh" 20 1 stunc
