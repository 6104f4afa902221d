#!/bin/sh
# node/bench/page_events.sh [BUILD_DIR] [-- OPTIONS OF page_events.py]: see in_rig.sh.
exec "$(dirname "$0")/in_rig.sh" page_events "$@"
