#!/usr/bin/env bash
# Executions per second of every fuzz target in a fuzz build, each run alone
# for a fixed time with the arguments its CTest entry gives it (seeds and
# dictionary included). The writable corpus is copied to a scratch folder
# first, so the build's own corpus does not grow.
#   bench/fuzz/fuzz_rates.sh [BUILD_DIR] [SECONDS] [NAME_REGEX]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${1:-$root/build-fuzz}"
seconds="${2:-60}"
filter="${3:-.}"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT

printf '%-24s %10s %12s %8s %8s\n' target exec/s executions cov ft
printf 'load before: %s\n' "$(cut -d' ' -f1-3 /proc/loadavg)" >&2
while IFS= read -r line; do
  # 'N: Test command: /path/target "arg" "arg" ...'
  cmd="${line#*Test command: }"
  eval "args=($cmd)"
  exe="${args[0]}"
  name="$(basename "$exe")"
  [[ "$name" =~ $filter ]] || continue
  run=("$exe")
  for a in "${args[@]:1}"; do
    case "$a" in
      -max_total_time=*) run+=("-max_total_time=$seconds") ;;
      -*) run+=("$a") ;;
      *)
        # The first folder is the writable corpus; later ones are seeds.
        if [[ ! -e "$scratch/$name" ]]; then
          mkdir -p "$scratch/$name"
          cp -r "$a/." "$scratch/$name/" 2>/dev/null || true
          run+=("$scratch/$name")
        else
          run+=("$a")
        fi ;;
    esac
  done
  log="$scratch/$name.log"
  (cd "$(dirname "$exe")" && "${run[@]}" -print_final_stats=1 >"$log" 2>&1) || true
  rate="$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")"
  total="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")"
  last="$(grep -E '^#[0-9]+' "$log" | tail -1 || true)"
  cov="$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$last")"
  ft="$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$last")"
  printf '%-24s %10s %12s %8s %8s\n' "$name" "${rate:-?}" "${total:-?}" "${cov:-?}" "${ft:-?}"
done < <(cd "$build" && ctest -N -V -L fuzz | grep 'Test command:')
printf 'load after: %s\n' "$(cut -d' ' -f1-3 /proc/loadavg)" >&2
