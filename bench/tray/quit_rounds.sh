#!/bin/sh
# The tray's click on "Quit" and its answer, ROUNDS times: the end-to-end
# test's rounds (tests/shell/tray_quit_e2e_test.cpp) on a private desktop of
# their own, the built `velto` pinned to processor 0 (`taskset -c 0`), the
# tray clicking with com.canonical.dbusmenu "Event" and "EventGroup" by turns,
# a reply expected. Prints how many Quits were answered and, for each one
# that was not, what the tray got instead. TRAY_QUIT_HOST_CPU=0 pins the tray
# (the test program) to that processor too.
#
# Usage: bench/tray/quit_rounds.sh [BUILD_DIR] [ROUNDS]   (default: build 40)
set -eu

BUILD=$(cd "${1:-build}" && pwd)
ROUNDS=${2:-40}
TEST=$(find "$BUILD" -name shell_tray_quit_e2e_test -type f -perm -u+x | head -n 1)
[ -n "$TEST" ] || { echo "missing: shell_tray_quit_e2e_test in $BUILD (build it first)" >&2; exit 2; }

set --
[ -n "${TRAY_QUIT_HOST_CPU:-}" ] && set -- taskset -c "$TRAY_QUIT_HOST_CPU"
status=0
VELTO_TRAY_QUIT_ROUNDS="$ROUNDS" "$@" "$TEST" 2>&1 | grep -E '^(tray quit:|Quits taken|  round )' || status=$?
exit "$status"
