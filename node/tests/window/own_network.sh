#!/bin/sh
# Runs a command in a network namespace of its own with only loopback up,
# so that the ports it uses are its own whatever else on this machine holds
# them. Needs the right to make one (root); without it, exits 77: skipped.
set -eu
if ! unshare -n true 2>/dev/null; then
  echo "skipped: no right to make a network namespace" >&2
  exit 77
fi
exec unshare -n sh -c 'ip link set lo up && exec "$@"' sh "$@"
