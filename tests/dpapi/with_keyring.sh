#!/bin/sh
# Runs a test program inside a private D-Bus session with its own unlocked
# keyring (the Secret Service), in a throw-away home folder.
set -e
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export HOME="$home"
export XDG_DATA_HOME="$home/.local/share"
export XDG_CONFIG_HOME="$home/.config"
unset XDG_RUNTIME_DIR
printf 'velto-test' | gnome-keyring-daemon --unlock --components=secrets --daemonize >/dev/null
"$@"
