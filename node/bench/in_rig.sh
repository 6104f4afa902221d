#!/bin/sh
# Runs one of the benchmarks beside this script in a display, session bus
# and keyring of its own, as the window suites run:
#   node/bench/in_rig.sh NAME [BUILD_DIR] [-- OPTIONS OF NAME.py]
# BUILD_DIR defaults to build/default; an application named by
# ZILVANE_NODE_TEST_BIN in the environment is measured instead of the
# build's (its side daemon is looked for in binaries/ beside it).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
name=$1
shift
build=$here/../../build/default
if [ $# -gt 0 ] && [ "$1" != "--" ]; then build=$1; shift; fi
[ "${1:-}" = "--" ] && shift
build=$(cd "$build" && pwd)
export ZILVANE_NODE_TEST_BIN="${ZILVANE_NODE_TEST_BIN:-$build/node/zilvane-node-test}"
export ZILVANE_NODE_LAUNCHER="$build/node/launcher/zilvane-node"
export ZILVANE_NODE_BIN="$build/node/zilvane-node"
export ZILVANE_STAND_IN_PROGRAM="$build/node/tests/zilvane_stand_in_program"
export ZILVANE_DAEMON_BIN="$build/daemon/zilvane-daemon"
export ZILVANE_FAKE_RTLSDR="$build/daemon/tests/libfake_rtlsdr.so"
export ZILVANE_ARTIFACT_DIR="$build/$(echo "$name" | tr _ -)"
export PYTHONDONTWRITEBYTECODE=1 NO_AT_BRIDGE=1
# The system's Python, as the window suites use: it has the GObject bindings.
exec dbus-run-session -- "$here/../tests/window/window_session.sh" /usr/bin/python3 "$here/$name.py" "$@"
