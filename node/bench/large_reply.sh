#!/bin/sh
# node/bench/large_reply.sh [BUILD_DIR] [-- OPTIONS OF large_reply.py]: see in_rig.sh.
exec "$(dirname "$0")/in_rig.sh" large_reply "$@"
