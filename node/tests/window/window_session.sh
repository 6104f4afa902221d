#!/bin/sh
# Runs a command against a real display and desktop session of its own:
# a private X server (Xvfb), the openbox window manager, and (through
# keyring_session.sh) a fresh home and an unlocked keyring. Call it inside
# its own session bus:
#   dbus-run-session -- window_session.sh COMMAND [ARGS...]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
fifo=$(mktemp -u)
mkfifo "$fifo"
# -displayfd picks a free display itself, so sessions can run side by side.
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$fifo" >/dev/null 2>&1 &
xvfb=$!
display=$(head -n1 <"$fifo")
rm -f "$fifo"
export DISPLAY=":$display"
cleanup() {
  [ -n "${wm:-}" ] && kill "$wm" 2>/dev/null || true
  kill "$xvfb" 2>/dev/null || true
}
trap cleanup EXIT
openbox >/dev/null 2>&1 &
wm=$!
status=0
"$here/../keyring_session.sh" "$@" || status=$?
exit $status
