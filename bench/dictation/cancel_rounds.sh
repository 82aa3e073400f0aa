#!/bin/sh
# Dictations of the built `velto` cancelled from the overlay's cancel button
# and from the tray menu's "Cancel", 0 to 300 ms after their press: the
# end-to-end test's rounds (tests/shell/cancel_race_e2e_test.cpp), ROUNDS of
# each way, on a private desktop and a PulseAudio daemon of their own. Prints
# each way's figures: when the cancel was given after the press, recordings
# begun, cancelled phases, recordings left running, tray and overlay idle.
#
# Usage: bench/dictation/cancel_rounds.sh [BUILD_DIR] [ROUNDS]   (default: build 50)
set -eu

BUILD=$(cd "${1:-build}" && pwd)
ROUNDS=${2:-50}
SOURCE=$(cd "$(dirname "$0")/../.." && pwd)
TEST=$(find "$BUILD" -name shell_cancel_race_e2e_test -type f -perm -u+x | head -n 1)
[ -n "$TEST" ] || { echo "missing: shell_cancel_race_e2e_test in $BUILD (build it first)" >&2; exit 2; }

PULSE=$(mktemp -d /tmp/velto-cancel-rounds.XXXXXX)
trap 'sh "$SOURCE/tests/pulse/pulse_fixture.sh" stop "$PULSE" || true; rm -rf "$PULSE"' EXIT
sh "$SOURCE/tests/pulse/pulse_fixture.sh" start "$PULSE"

PULSE_SERVER="unix:$PULSE/native" VELTO_PULSE_DIR="$PULSE" VELTO_CANCEL_ROUNDS="$ROUNDS" "$TEST"
