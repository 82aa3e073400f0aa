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
# The daemon takes its name on the bus a moment after it has forked. A call
# made before would have the bus start a second keyring of its own, a locked
# one that asks for a password nobody can type.
tries=0
until dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
  org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true'; do
  tries=$((tries + 1))
  if [ "$tries" -ge 600 ]; then
    echo "the keyring did not take its name on the bus within 60 s" >&2
    exit 1
  fi
  sleep 0.1
done
"$@"
