#!/bin/sh
# node/bench/quit.sh [BUILD_DIR] [-- OPTIONS OF quit.py]: see in_rig.sh.
exec "$(dirname "$0")/in_rig.sh" quit "$@"
