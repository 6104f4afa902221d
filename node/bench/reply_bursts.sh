#!/bin/sh
# node/bench/reply_bursts.sh [BUILD_DIR] [-- OPTIONS OF reply_bursts.py]: see in_rig.sh.
exec "$(dirname "$0")/in_rig.sh" reply_bursts "$@"
