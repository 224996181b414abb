#!/usr/bin/env bash
# Builds the benchmarks in a release configuration and prints one table: every row a figure of
# ours against its baseline measured in the same run, with the machine it ran on.
#
#   bash bench/run.sh [DIR]           full sizes, build folder build-bench by default (half a
#                                     minute once built)
#   bash bench/run.sh --tiny [DIR]    tiny sizes, one iteration each: shows that every benchmark
#                                     still builds and runs (CI); the figures mean nothing
#   bash bench/run.sh DIR bench_boot  only the rows of the programs named (bench_boot: the boots)
#
# A build folder that exists is built as it is configured; a new one is configured Release.
# Google Benchmark's own output goes to DIR/bench/run.log.
set -euo pipefail
cd "$(dirname "$0")/.."
tiny=""
if [ "${1:-}" = "--tiny" ]; then
  tiny="--tiny"
  shift
fi
build="${1:-build-bench}"
programs=(bench_osupdate bench_update bench_appupdate bench_boot bench_stack bench_check)
if [ $# -gt 1 ]; then
  programs=("${@:2}")
fi

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTESK_BENCH=ON >/dev/null
fi
if ! out=$(cmake --build "$build" --target "${programs[@]}" 2>&1); then
  echo "$out" >&2
  exit 1
fi

log="$build/bench/run.log"
table=$(mktemp)
trap 'rm -f "$table"' EXIT
: >"$log"
load=$(cut -d' ' -f1-3 /proc/loadavg)
status=0
for p in "${programs[@]}"; do
  if ! "$build/bench/$p" $tiny --table="$table" >>"$log" 2>&1; then
    echo "bench/run.sh: $p failed (see $log)" >&2
    status=1
  fi
done

cores=$(nproc)
model=$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//')
echo "Machine: $cores cores, ${model:-unknown CPU}; load average $load when the run began"
echo "Build: $(grep -m1 '^CMAKE_BUILD_TYPE' "$build/CMakeCache.txt" | cut -d= -f2) in $build${tiny:+, tiny sizes}; $(date -u '+%Y-%m-%d %H:%M UTC')"
echo
echo "| Row | Baseline | Measured (ours vs baseline) | Ratio | Goal | Verdict |"
echo "|---|---|---|---|---|---|"
awk -F'\t' '$1 == "TABLE" { printf "| %s | %s | %s | %s | %s | %s |\n", $2, $3, $4, $5, $6, $7 }' "$table"
echo
echo "Google Benchmark's own output: $log"
exit $status
