#!/usr/bin/env bash
# Start-up and tear-down cost of `velto --transcribe-file` on a 10 s speech
# file, against `pocketsphinx_continuous -infile` on the same file.
#
# For each of N rounds (the two programs alternate) it measures the wall time
# of both and reads load_ms and transcribe_ms from velto's JSON line, then
# prints the medians of
#   overhead = velto wall - load_ms - transcribe_ms   (target <= 60 ms)
#   ratio    = velto wall / pocketsphinx wall          (target <= 0.90)
#
# Usage: bench/headless/run_bench.sh [BUILD_DIR] [ROUNDS]   (default: build 15)
# VELTO=/path/to/velto replaces BUILD_DIR/velto (for example to compare two
# builds; the program must sit beside the build's resources/ and engine).
set -euo pipefail

BUILD=$(cd "${1:-build}" && pwd)
ROUNDS=${2:-15}
VELTO=${VELTO:-$BUILD/velto}
. "$(dirname "$0")/../velto_env.sh"

# A 10 s, 16 kHz mono 16-bit speech file.
flite -voice rms -t "the weather today is sunny with a light breeze from the west and temperatures will reach \
about twenty degrees in the afternoon before clouds move in during the evening" -o "$WORK/raw.wav"
sox "$WORK/raw.wav" -r 16000 -c 1 -b 16 "$WORK/speech.wav" pad 0 0.5 trim 0 10

python3 - "$VELTO" "$WORK/speech.wav" "$ROUNDS" <<'PY'
import json, os, resource, statistics, subprocess, sys, time

velto, wav, rounds = sys.argv[1], sys.argv[2], int(sys.argv[3])

def cpu_of_children():
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return (r.ru_utime + r.ru_stime) * 1000.0

# Wall and CPU time (user + system, the process and the children it waited for)
# in ms.
def timed(cmd, stdin=None):
    c0, t0 = cpu_of_children(), time.perf_counter()
    p = subprocess.run(cmd, stdin=stdin, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    wall = (time.perf_counter() - t0) * 1000.0
    if p.returncode != 0:
        sys.exit(f"{cmd[0]} failed with status {p.returncode}")
    return wall, cpu_of_children() - c0, p.stdout

# The first start copies the bundled model into the data folder.
timed([velto, "--transcribe-file", wav, "--json"])
rows = []
for _ in range(rounds):
    ps_wall, ps_cpu, _ = timed(["pocketsphinx_continuous", "-infile", wav])
    v_wall, v_cpu, out = timed([velto, "--transcribe-file", wav, "--json"])
    rec = json.loads(out.strip().splitlines()[-1])
    decode = sum(rec["transcribe_ms"])
    # One start of the program image that ends at once: the worker role on an
    # empty input.
    img_wall, img_cpu, _ = timed([velto, "--transcribe-worker"], stdin=subprocess.DEVNULL)
    rows.append((v_wall, rec["load_ms"], decode, v_wall - rec["load_ms"] - decode, ps_wall, v_cpu, ps_cpu,
                 img_wall, img_cpu))

med = lambda i: statistics.median(r[i] for r in rows)
ratios = [r[0] / r[4] for r in rows]
print(f"file: {wav.split('/')[-1]} 10.00 s; {rounds} rounds; load average {os.getloadavg()[0]:.1f} "
      f"on {os.cpu_count()} CPUs")
print(f"velto wall {med(0):.0f} ms (load_ms {med(1):.0f}, transcribe_ms {med(2):.0f}); "
      f"pocketsphinx_continuous wall {med(4):.0f} ms")
print(f"overhead (wall - load_ms - transcribe_ms): median {med(3):.0f} ms, "
      f"min {min(r[3] for r in rows):.0f} ms (target <= 60)")
print(f"CPU time: velto {med(5):.0f} ms (its worker ends after it and is not counted), "
      f"pocketsphinx_continuous {med(6):.0f} ms; "
      f"one start and exit of the velto image: wall {med(7):.0f} ms, CPU {med(8):.0f} ms")
print(f"velto / pocketsphinx_continuous: ratio of medians {med(0) / med(4):.3f}, "
      f"median of per-round ratios {statistics.median(ratios):.3f} (target <= 0.90)")
PY
