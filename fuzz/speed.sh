#!/usr/bin/env bash
# Inputs a second of each fuzz target: one process per target, all at once, each for SECONDS on
# a fresh work folder that starts from the target's seeds.
#   fuzz/speed.sh [-t SECONDS] [-b BINDIR] [TARGET...]     (default: 60 s, build-fuzz/fuzz, all)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
seconds=60
bindir="$here/../build-fuzz/fuzz"
while getopts "t:b:" o; do
  case "$o" in
    t) seconds="$OPTARG" ;;
    b) bindir="$OPTARG" ;;
    *) echo "usage: $0 [-t SECONDS] [-b BINDIR] [TARGET...]" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for d in "$here"/corpus/*/; do targets+=("$(basename "$d")"); done
fi
work="$(mktemp -d "${TMPDIR:-/tmp}/tesk-fuzz-speed-XXXXXX")"
trap 'rm -rf "$work"' EXIT
for t in "${targets[@]}"; do
  [ -x "$bindir/$t" ] || { echo "$t: no program in $bindir" >&2; exit 1; }
  mkdir -p "$work/$t"
  options=()
  [ -f "$here/$t.options" ] && read -r -a options < "$here/$t.options"
  "$bindir/$t" "${options[@]}" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
    -artifact_prefix="$work/$t-" "$work/$t" "$here/corpus/$t" > "$work/$t.log" 2>&1 &
done
status=0
wait || status=1
printf '%-20s %12s %10s\n' target inputs inputs/s
for t in "${targets[@]}"; do
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/$t.log")
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$work/$t.log")
  if [ -z "$runs" ] || ls "$work/$t"-* >/dev/null 2>&1; then
    printf '%-20s %s\n' "$t" "FAILED: see below"
    tail -40 "$work/$t.log"
    status=1
  else
    printf '%-20s %12s %10s\n' "$t" "$runs" "$rate"
  fi
done
exit $status
