#!/usr/bin/env bash
# End-to-end timing of `velto --transcribe-file`, run in one go:
#   1. wall time on a 10 s flite WAV (model load included) against
#      `pocketsphinx_continuous -infile` on the same file (target <= 1.25x);
#   2. with --repeat 5, the runs after the first against the worker's own
#      decoding time of the same file (target <= 1.05x);
#   3. peak resident memory of the application process (not the worker) for
#      a 10-minute file (target < 100 MB).
# Usage: bench/transcription/run_bench.sh [BUILD_DIR]   (default: build)
set -euo pipefail

BUILD=$(cd "${1:-build}" && pwd)
VELTO="$BUILD/velto"
BENCH="$BUILD/bench/transcription/transcription_decode_overhead_bench"
. "$(dirname "$0")/../velto_env.sh"

# ---- Fixtures ----------------------------------------------------------------
speak() {  # speak TEXT OUT.wav
  flite -voice rms -t "$1" -o "$WORK/raw.wav"
  sox "$WORK/raw.wav" -r 16000 -c 1 -b 16 "$2"
}
speak "the weather today is sunny with a light breeze from the west and temperatures will reach about twenty degrees in the afternoon before clouds move in during the evening" "$WORK/ten.wav"
speak "please open the window and turn off the light in the kitchen before we leave for the station" "$WORK/a.wav"
sox "$WORK/a.wav" "$WORK/ten.wav" -r 16000 -c 1 -b 16 "$WORK/pair.wav" pad 0 0.5
PAIR=$(soxi -D "$WORK/pair.wav")
REPEATS=$(python3 -c "import math; print(math.ceil(600 / $PAIR) - 1)")
sox "$WORK/pair.wav" "$WORK/long.wav" repeat "$REPEATS" trim 0 600
echo "fixtures: ten.wav $(soxi -D "$WORK/ten.wav") s, long.wav $(soxi -D "$WORK/long.wav") s"

now() { date +%s.%N; }
median() { python3 -c "import sys, statistics; print(statistics.median(float(x) for x in sys.argv[1:]))" "$@"; }

# ---- 1. Wall time against pocketsphinx_continuous ------------------------------
"$VELTO" --transcribe-file "$WORK/ten.wav" >/dev/null 2>&1  # first start copies the bundled model
ps_times=() velto_times=()
for _ in 1 2 3 4 5; do
  t0=$(now); pocketsphinx_continuous -infile "$WORK/ten.wav" >/dev/null 2>&1; t1=$(now)
  ps_times+=("$(python3 -c "print($t1 - $t0)")")
  t0=$(now); "$VELTO" --transcribe-file "$WORK/ten.wav" >/dev/null 2>&1; t1=$(now)
  velto_times+=("$(python3 -c "print($t1 - $t0)")")
done
PS=$(median "${ps_times[@]}")
VT=$(median "${velto_times[@]}")
RATIO1=$(python3 -c "print(round($VT / $PS, 3))")
echo "1. wall time, 10 s file: velto ${VT}s, pocketsphinx_continuous ${PS}s (medians of 5): ratio $RATIO1 (target <= 1.25)"

# ---- 2. Repeated runs against the worker's decoding time -------------------------
# The worker's own decoding time of each run is in the debug log of the same
# process ("... decoded N samples in Xms in the worker").
LOG="$XDG_DATA_HOME/tw.ornel.quibquibquib/logs/velto.log"
rm -f "$LOG"
JSON=$("$VELTO" --transcribe-file "$WORK/ten.wav" --repeat 5 --json 2>/dev/null)
python3 - "$JSON" "$LOG" <<'PY'
import json, re, sys
runs = json.loads(sys.argv[1])["transcribe_ms"]
decoded = [float(m) for m in re.findall(r"decoded \d+ samples in (\d+)ms in the worker", open(sys.argv[2]).read())]
later, dec = runs[1:], decoded[1:len(runs)]
ratio = sum(later) / sum(dec)
print(f"2. --repeat 5: runs 2-5 {later} ms, worker decoding {dec} ms: ratio {ratio:.3f} (target <= 1.05)")
PY
if [ -x "$BENCH" ]; then
  BOUT=$(VELTO_BENCH_WAV="$WORK/ten.wav" VELTO_BENCH_VELTO="$VELTO" "$BENCH" --benchmark_format=json 2>/dev/null)
  python3 -c "import json, sys; b = json.loads(sys.argv[1])['benchmarks'][0]; print(f\"   in-process benchmark: transcribe {b['transcribe_ms']:.0f} ms, worker decoding {b['worker_decode_ms']:.0f} ms, ratio {b['ratio']:.3f}\")" "$BOUT"
fi

# ---- 3. Peak memory of the application process on a 10-minute file ---------------------
"$VELTO" --transcribe-file "$WORK/long.wav" >"$WORK/long.out" 2>/dev/null &
PID=$!
HWM=0
while kill -0 "$PID" 2>/dev/null; do
  v=$(awk '/^VmHWM:/ {print $2}' "/proc/$PID/status" 2>/dev/null || true)
  [ -n "$v" ] && [ "$v" -gt "$HWM" ] && HWM=$v
  sleep 0.1
done
wait "$PID" && STATUS=0 || STATUS=$?
echo "3. 10-minute file: status $STATUS, peak resident memory of velto $((HWM / 1024)) MB (target < 100 MB); $(head -1 "$WORK/long.out")"
