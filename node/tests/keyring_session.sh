#!/bin/sh
# Runs a command against a private, unlocked Secret Service, never the
# user's own keyring. Call it inside its own session bus:
#   dbus-run-session -- keyring_session.sh COMMAND [ARGS...]
# A fresh HOME (and XDG folders) keeps the keyring files in a temporary
# folder that is removed afterwards.
set -eu
scratch=$(mktemp -d)
# Helpers of the command (a browser's caches) may still be writing while
# the folder goes; what they leave behind is no failure of the command.
trap 'rm -rf "$scratch" 2>/dev/null || true' EXIT
export HOME="$scratch/home"
export XDG_DATA_HOME="$HOME/.local/share" XDG_CONFIG_HOME="$HOME/.config" XDG_RUNTIME_DIR="$scratch/run"
export XDG_CACHE_HOME="$HOME/.cache" NO_AT_BRIDGE=1
mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
# Without --unlock a store call waits on an unlock prompt or fails.
eval "$(printf pass | gnome-keyring-daemon --unlock --components=secrets)"
export GNOME_KEYRING_CONTROL
# The keyring's child process joins the bus a moment after the parent has
# returned, later still on a busy machine. A call made before then has the
# bus start a keyring of its own instead: in the real home, and locked.
owned() {
  gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.NameHasOwner org.freedesktop.secrets 2>/dev/null | grep -q true
}
tries=0
until owned; do
  tries=$((tries + 1))
  if [ $tries -ge 200 ]; then
    echo "keyring_session.sh: the private keyring never joined the session bus" >&2
    exit 1
  fi
  sleep 0.05
done
status=0
"$@" || status=$?
exit $status
