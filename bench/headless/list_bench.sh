#!/usr/bin/env bash
# Wall and CPU time of the listings, `velto --list-models` (text and
# --json) and `velto --list-devices`, against `velto --help` and /bin/true
# in the same run: each round runs all of them in turn (the order rotates
# from round to round); the medians and the ratios of the medians to
# `velto --help` are printed with the load average. The floor of the device
# listing is the program's start (`velto --help`) plus a fresh engine
# worker's start and device answer, which velto_device_floor times.
#
# Usage: bench/headless/list_bench.sh [BUILD_DIR] [ROUNDS]   (default: build 31)
# VELTO=/path/to/velto replaces BUILD_DIR/velto.
set -euo pipefail

BUILD=$(cd "${1:-build}" && pwd)
ROUNDS=${2:-31}
VELTO=${VELTO:-$BUILD/velto}
. "$(dirname "$0")/../velto_env.sh"

FLOOR=$BUILD/bench/headless/velto_device_floor
[ -x "$FLOOR" ] || { echo "missing: $FLOOR (build it first)" >&2; exit 2; }

python3 - "$VELTO" "$ROUNDS" "$FLOOR" <<'PY'
import os, resource, statistics, subprocess, sys, time

velto, rounds, floor = sys.argv[1], int(sys.argv[2]), sys.argv[3]

def cpu_of_children():
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return (r.ru_utime + r.ru_stime) * 1000.0

def timed(cmd):
    c0, t0 = cpu_of_children(), time.perf_counter()
    p = subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wall = (time.perf_counter() - t0) * 1000.0
    if p.returncode != 0:
        sys.exit(f"{' '.join(cmd)} failed with status {p.returncode}")
    return wall, cpu_of_children() - c0

cases = [
    ("/bin/true", ["/bin/true"]),
    ("velto --help", [velto, "--help"]),
    ("velto --list-models", [velto, "--list-models"]),
    ("velto --list-models --json", [velto, "--list-models", "--json"]),
    ("velto --list-devices", [velto, "--list-devices"]),
]
# The first start copies the bundled model into the data folder and fills
# the page cache.
for _, cmd in cases:
    timed(cmd)
walls = {name: [] for name, _ in cases}
cpus = {name: [] for name, _ in cases}
worker_ms = []
for r in range(rounds):
    for i in range(len(cases) + 1):
        k = (r + i) % (len(cases) + 1)
        if k == len(cases):
            out = subprocess.run([floor, velto, "1"], stdout=subprocess.PIPE, text=True, check=True).stdout.split()
            worker_ms.append(float(out[out.index("median") + 1]))
            continue
        name, cmd = cases[k]
        w, c = timed(cmd)
        walls[name].append(w)
        cpus[name].append(c)

med = statistics.median
print(f"{rounds} rounds; load average {os.getloadavg()[0]:.2f} on {os.cpu_count()} CPUs")
help_wall = med(walls["velto --help"])
help_cpu = med(cpus["velto --help"])
for name, _ in cases:
    print(f"{name:30s} wall median {med(walls[name]):7.1f} ms (min {min(walls[name]):6.1f}), "
          f"CPU median {med(cpus[name]):6.1f} ms; wall / velto --help {med(walls[name]) / help_wall:5.2f}, "
          f"CPU / velto --help {med(cpus[name]) / max(help_cpu, 0.001):5.2f}")
floor_ms = help_wall + med(worker_ms)
print(f"device listing floor: velto --help {help_wall:.1f} ms + a fresh worker's start and device answer "
      f"{med(worker_ms):.1f} ms = {floor_ms:.1f} ms; velto --list-devices / floor "
      f"{med(walls['velto --list-devices']) / floor_ms:.2f}")
PY
