#!/usr/bin/env bash
# The full sweeps of a whole boot on the reference device: a fault at every call of every kind,
# then a power cut before every operation. Prints both tables and how long each took; exits 1
# when a run missed. `scripts/sweep.sh` uses the normal build, `scripts/sweep.sh asan` the
# sanitizer build (slower; a sanitizer report ends its run and shows as that run's miss).
# Further arguments go to both sweeps (`--jobs 2`).
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-default}"
case "$preset" in
  default) build=build ;;
  asan) build=build-asan ;;
  *) echo "usage: scripts/sweep.sh [default|asan] [--jobs N]" >&2; exit 2 ;;
esac
shift $(( $# > 0 ? 1 : 0 ))
bash scripts/setup.sh
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" --target tesk
if [ "$preset" = asan ]; then
  export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1" UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
"$build/tesk" sweep reference "$work/reference"
status=0
for sweep in faults power; do
  start=$(date +%s)
  "$build/tesk" sweep "$sweep" "$work/reference" "$@" || status=$?
  echo "($sweep sweep: $(( $(date +%s) - start )) s of wall time)"
  echo
done
exit "$status"
