#!/bin/sh
# node/bench/owner_session.sh [BUILD_DIR] [-- OPTIONS OF owner_session.py]: see in_rig.sh.
exec "$(dirname "$0")/in_rig.sh" owner_session "$@"
