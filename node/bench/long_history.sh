#!/bin/sh
# node/bench/long_history.sh [BUILD_DIR] [-- OPTIONS OF long_history.py]: see in_rig.sh.
exec "$(dirname "$0")/in_rig.sh" long_history "$@"
