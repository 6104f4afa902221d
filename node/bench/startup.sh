#!/bin/sh
# node/bench/startup.sh [BUILD_DIR] [-- OPTIONS OF startup.py]: see in_rig.sh.
exec "$(dirname "$0")/in_rig.sh" startup "$@"
