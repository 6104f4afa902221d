#!/usr/bin/env bash
# Soak run of the desktop application: the signed-in window walks the
# dashboard, signals, rewards and settings screens with the daemon scanning
# its simulated dongle, for ten minutes by default (the window suite
# test_walk, run longer than in CI). Run it against a build:
#   node/bench/soak.sh [build folder, default build/default] [seconds, default 600]
# A crash of the window or the daemon fails it; the application's log is kept
# in the suite's output.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build/default}" && pwd)
seconds=${2:-600}

export ZILVANE_NODE_TEST_BIN=$build/node/zilvane-node-test
export ZILVANE_DAEMON_BIN=$build/daemon/zilvane-daemon
export ZILVANE_STAND_IN_PROGRAM=$build/node/tests/zilvane_stand_in_program
export ZILVANE_FAKE_RTLSDR=$build/daemon/tests/libfake_rtlsdr.so
export ZILVANE_ARTIFACT_DIR=$build/window-screens
export ZILVANE_WALK_SECONDS=$seconds
export PYTHONDONTWRITEBYTECODE=1 NO_AT_BRIDGE=1 ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0}

cd "$root/node/tests/window"
exec dbus-run-session -- ./window_session.sh /usr/bin/python3 -m unittest -v test_walk
