#!/bin/sh
# Runs a command many times while busy loops keep the processors occupied,
# to show that a test passes under load and not only on an idle machine.
#
#   under_load.sh RUNS BUSY [LIMIT] -- COMMAND [ARGS...]
#
# RUNS runs of COMMAND, one after another, each stopped after LIMIT seconds
# (default 120) and counted as failed then; BUSY busy loops run meanwhile
# (stopped by their process ids at the end). Prints one line per failed run
# (its output is kept in a temporary folder) and a summary; exits 1 when any
# run failed.
set -u
if [ $# -lt 4 ]; then
  echo "usage: $0 RUNS BUSY [LIMIT] -- COMMAND [ARGS...]" >&2
  exit 2
fi
runs=$1
busy=$2
shift 2
limit=120
if [ "$1" != "--" ]; then
  limit=$1
  shift
fi
[ "$1" = "--" ] || { echo "usage: $0 RUNS BUSY [LIMIT] -- COMMAND [ARGS...]" >&2; exit 2; }
shift
logs=$(mktemp -d "${TMPDIR:-/tmp}/under-load.XXXXXX")
pids=""
i=0
while [ $i -lt "$busy" ]; do
  sh -c 'while :; do :; done' &
  pids="$pids $!"
  i=$((i + 1))
done
stop_busy() {
  for p in $pids; do kill "$p" 2>/dev/null; done
}
trap stop_busy EXIT INT TERM
failed=0
n=1
while [ $n -le "$runs" ]; do
  if ! timeout -k 5 "$limit" "$@" >"$logs/run-$n.log" 2>&1; then
    failed=$((failed + 1))
    echo "run $n failed: $logs/run-$n.log"
  else
    rm -f "$logs/run-$n.log"
  fi
  n=$((n + 1))
done
echo "$failed of $runs runs failed ($busy busy loops on $(nproc) processors)"
[ "$failed" -eq 0 ] && rmdir "$logs" 2>/dev/null
[ "$failed" -eq 0 ]
