#!/bin/sh
# node/bench/idle_cost.sh [BUILD_DIR] [-- OPTIONS OF idle_cost.py]: see in_rig.sh.
exec "$(dirname "$0")/in_rig.sh" idle_cost "$@"
