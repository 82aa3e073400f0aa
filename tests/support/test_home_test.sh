#!/bin/sh
# The per-test home of test_home.sh: a test's files go to its own temporary
# home, which is gone afterwards; a test that writes into the real home fails;
# the test's exit status is kept; and the program's start-up test, which
# writes the settings store under the home folder, leaves the real home alone.
#
#   test_home_test.sh TEST_HOME_SCRIPT STARTUP_TEST_PROGRAM
set -u
launcher=$1
startup=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/velto-home-check.XXXXXX")
trap 'rm -rf "$work"' EXIT
fails=0
fail() {
  echo "FAILED: $*" >&2
  fails=$((fails + 1))
}
real="$work/real"
mkdir -p "$real"

# 1. Everything under HOME and the XDG folders lands in the test's own home.
HOME="$real" sh "$launcher" sh -c '
  echo "$HOME" > "$0/home-was"
  mkdir -p "$XDG_CONFIG_HOME/pulse" "$XDG_DATA_HOME/tw.ornel.quibquibquib" "$XDG_CACHE_HOME/openbox" "$XDG_STATE_HOME/x"
  echo cookie > "$XDG_CONFIG_HOME/pulse/cookie"
  echo "{}" > "$XDG_DATA_HOME/tw.ornel.quibquibquib/settings_store.json"
  echo socket > "$XDG_RUNTIME_DIR/velto.sock"
  echo rc > "$HOME/.bashrc"
  [ "$(stat -c %a "$XDG_RUNTIME_DIR")" = 700 ] || exit 9
' "$work" || fail "a test that stays in its own home failed"
[ -z "$(ls -A "$real")" ] || fail "the real home gained: $(ls -A "$real")"
[ -d "$(cat "$work/home-was")" ] && fail "the test's own home was left behind: $(cat "$work/home-was")"
case "$(cat "$work/home-was")" in
  "$real"*) fail "the test saw the real home as HOME" ;;
esac

# 2. A test that writes into the real home all the same fails, and says where.
mkdir -p "$real/.config"
HOME="$real" sh "$launcher" sh -c 'mkdir -p "$VELTO_REAL_HOME/.config/pulse" && echo x > "$VELTO_REAL_HOME/.config/pulse/cookie"' \
  2>"$work/err" && fail "writing into the real home passed"
grep -q "wrote into the real home folder $real" "$work/err" || fail "no word of the real home: $(cat "$work/err")"
grep -q "pulse/cookie" "$work/err" || fail "the file written is not named: $(cat "$work/err")"
rm -rf "$real/.config/pulse"

# 3. The test's own status is the result.
HOME="$real" sh "$launcher" sh -c 'exit 3'
[ $? -eq 3 ] || fail "the exit status was not kept"

# 4. The program's start-up test writes its settings store under the home
# folder: the real home stays as it was.
before=$(find "$real" | sort)
HOME="$real" sh "$launcher" "$startup" --gtest_filter='RunApp.NormalModeRegistersServicesInOrderAndPlacesSharedState' \
  >"$work/startup.log" 2>&1 || fail "the start-up test failed: $(tail -20 "$work/startup.log")"
[ "$(find "$real" | sort)" = "$before" ] || fail "the start-up test wrote into the real home: $(find "$real")"

[ "$fails" -eq 0 ] && echo "test_home.sh: all checks passed"
[ "$fails" -eq 0 ]
