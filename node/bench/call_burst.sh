#!/bin/sh
# node/bench/call_burst.sh [BUILD_DIR] [-- OPTIONS OF call_burst.py]: see in_rig.sh.
exec "$(dirname "$0")/in_rig.sh" call_burst "$@"
