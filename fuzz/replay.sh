#!/usr/bin/env bash
# Time per input of builds of one target over the same inputs: each program runs every file of
# FOLDER once and COPIES times in one process (the difference leaves out the start of the
# process), the programs taking turns for ROUNDS rounds; the median round of each is printed. Unlike the inputs a second of a fuzzing run (fuzz/speed.sh), this
# does not move with what a run's corpus grows into, so it shows what a change to the code did.
#   fuzz/replay.sh [-r ROUNDS] [-c COPIES] FOLDER PROGRAM...      (default: 5 rounds, 20 copies)
set -euo pipefail
rounds=5
copies=20
while getopts "r:c:" o; do
  case "$o" in
    r) rounds="$OPTARG" ;;
    c) copies="$OPTARG" ;;
    *) echo "usage: $0 [-r ROUNDS] [-c COPIES] FOLDER PROGRAM..." >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
[ $# -ge 2 ] || { echo "usage: $0 [-r ROUNDS] [-c COPIES] FOLDER PROGRAM..." >&2; exit 2; }
folder="$1"
shift
mapfile -t files < <(find "$folder" -maxdepth 1 -type f | sort)
[ ${#files[@]} -gt 0 ] || { echo "$folder: no inputs" >&2; exit 1; }
[ "$copies" -ge 2 ] || { echo "$0: COPIES must be 2 or more" >&2; exit 2; }
args=()
for ((i = 0; i < copies; i++)); do args+=("${files[@]}"); done
inputs=$(((copies - 1) * ${#files[@]}))
run() {  # microseconds of one process over the given files
  local p="$1" start end
  shift
  start=$(date +%s%N)
  if ! "$p" "$@" > /dev/null 2>&1; then
    echo "$p failed on an input of $folder" >&2
    exit 1
  fi
  end=$(date +%s%N)
  echo $(((end - start) / 1000))
}
declare -A times
for ((r = 0; r < rounds; r++)); do
  for p in "$@"; do
    one=$(run "$p" "${files[@]}")
    all=$(run "$p" "${args[@]}")
    times[$p]+="$((all - one)) "
  done
done
printf '%-50s %10s %12s\n' program "us/input" "inputs/s"
for p in "$@"; do
  median=$(tr ' ' '\n' <<< "${times[$p]}" | grep . | sort -n | awk '{a[NR]=$1} END {print a[int((NR + 1) / 2)]}')
  awk -v p="$p" -v t="$median" -v n="$inputs" 'BEGIN {printf "%-50s %10.1f %12.0f\n", p, t / n, n / (t / 1e6)}'
done
