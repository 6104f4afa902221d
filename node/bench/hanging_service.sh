#!/bin/sh
# node/bench/hanging_service.sh [BUILD_DIR] [-- OPTIONS OF hanging_service.py]: see in_rig.sh.
exec "$(dirname "$0")/in_rig.sh" hanging_service "$@"
