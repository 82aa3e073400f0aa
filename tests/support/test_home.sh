#!/bin/sh
# Runs one test with HOME, the XDG base folders and the runtime folder inside
# a temporary folder of its own, removed afterwards, and fails the test when
# it wrote into the real home folder all the same.
#
#   test_home.sh PROGRAM [ARGS...]
#
# Every CTest test runs through it (cmake/velto.cmake). The real home is the
# HOME this script was started with; VELTO_REAL_HOME tells the test where it
# is (tests never write there; the check's own test does, on purpose).
#
# The check: run as root, the test runs in a mount namespace of its own in
# which the real home's .config, .cache and .local folders are overlays whose
# changes go to a scratch folder; whatever lands there was written by the
# test (or a process it started), and nothing reaches the real folders.
# Otherwise the places the program and the fixtures (PulseAudio, openbox,
# dconf, the accessibility bus, the keyring, a browser) write to are listed
# before and after the test; there another program of the same user writing
# at the same time can be taken for the test.
set -u
real_home=${HOME:-}
base=$(mktemp -d "${TMPDIR:-/tmp}/velto-home.XXXXXX") || exit 1
mkdir -p "$base/home/.config" "$base/home/.local/share" "$base/home/.local/state" "$base/home/.cache" "$base/run"
chmod 700 "$base/home" "$base/run"
export VELTO_REAL_HOME="$real_home"

# Runs the test with the temporary home; its exit status is the result.
run_test() {
  HOME="$base/home" XDG_CONFIG_HOME="$base/home/.config" XDG_DATA_HOME="$base/home/.local/share" \
    XDG_STATE_HOME="$base/home/.local/state" XDG_CACHE_HOME="$base/home/.cache" XDG_RUNTIME_DIR="$base/run" \
    "$@"
}

# Whether this machine lets us mount the overlays (root, mount namespaces and
# overlay file systems allowed): tried once on an empty folder.
overlays_work() {
  [ "$(id -u)" = 0 ] && [ -n "$real_home" ] && [ -d "$real_home" ] && [ "$real_home" != / ] || return 1
  mkdir -p "$base/scratch" "$base/probe"
  unshare -m --propagation private sh -c '
    mount -t tmpfs velto-test-home "$1/scratch" && mkdir "$1/scratch/upper" "$1/scratch/work" &&
      mount -t overlay velto-test-home -o "lowerdir=$1/probe,upperdir=$1/scratch/upper,workdir=$1/scratch/work" \
        "$1/probe"' sh "$base" 2>/dev/null
}

if overlays_work; then
  unshare -m --propagation private sh -c '
    set -u
    base=$1
    shift
    scratch="$base/scratch"
    mount -t tmpfs velto-test-home "$scratch" || exit 125
    for d in .config .cache .local; do
      [ -d "$VELTO_REAL_HOME/$d" ] || continue
      mkdir -p "$scratch/$d/upper" "$scratch/$d/work"
      mount -t overlay velto-test-home \
        -o "lowerdir=$VELTO_REAL_HOME/$d,upperdir=$scratch/$d/upper,workdir=$scratch/$d/work" \
        "$VELTO_REAL_HOME/$d" || exit 125
    done
    HOME="$base/home" XDG_CONFIG_HOME="$base/home/.config" XDG_DATA_HOME="$base/home/.local/share" \
      XDG_STATE_HOME="$base/home/.local/state" XDG_CACHE_HOME="$base/home/.cache" XDG_RUNTIME_DIR="$base/run" \
      "$@"
    status=$?
    written=$(cd "$scratch" && find . -path "./*/upper/*" | sed "s|^\./\([^/]*\)/upper/|\1/|" | sort)
    if [ -n "$written" ]; then
      echo "test_home.sh: the test wrote into the real home folder $VELTO_REAL_HOME:" >&2
      printf "%s\n" "$written" | sed "s|^|  |" >&2
      [ "$status" -eq 0 ] && status=1
    fi
    exit $status
  ' sh "$base" "$@"
  status=$?
  rm -rf "$base"
  exit $status
fi

watched="
.local/share/tw.ornel.quibquibquib
.config/tw.ornel.quibquibquib
.config/autostart
.cache/tw.ornel.quibquibquib
.cache/huggingface
.config/pulse
.pulse
.pulse-cookie
.config/openbox
.cache/openbox
.local/share/openbox
.config/dconf
.cache/dconf
.cache/at-spi
.local/share/keyrings
.config/chromium
.cache/chromium
.local/share/recently-used.xbel
.config/gtk-3.0
.cache/fontconfig
"
snapshot() {
  [ -n "$real_home" ] && [ -d "$real_home" ] || return 0
  for p in $watched; do
    [ -e "$real_home/$p" ] || continue
    find "$real_home/$p" -maxdepth 4 -printf '%p %y %s %T@\n' 2>/dev/null
  done | sort
}
before=$(snapshot)
run_test "$@"
status=$?
after=$(snapshot)
if [ "$before" != "$after" ]; then
  echo "test_home.sh: the test wrote into the real home folder $real_home:" >&2
  printf '%s\n' "$before" >"$base/before"
  printf '%s\n' "$after" >"$base/after"
  diff "$base/before" "$base/after" >&2
  [ "$status" -eq 0 ] && status=1
fi
rm -rf "$base"
exit $status
