#!/usr/bin/env bash
# The full sweeps of a whole boot: a fault at every call of every kind, then a power cut before
# every operation. Prints the tables and how long each took; exits 1 when a run missed.
#   scripts/sweep.sh [default|asan]                      the reference device
#   scripts/sweep.sh [default|asan] shapes               every shape of `tesk sweep shapes` but the large ones
#   scripts/sweep.sh [default|asan] random SEED COUNT    `tesk sweep random` from SEED, COUNT devices
# `asan` uses the sanitizer build (slower; a sanitizer report ends its run and shows as that
# run's miss). Further arguments go to every sweep (`--jobs 2`, `--every 10`).
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-default}"
case "$preset" in
  default) build=build ;;
  asan) build=build-asan ;;
  *) echo "usage: scripts/sweep.sh [default|asan] [shapes | random SEED COUNT] [--jobs N] [--every N]" >&2; exit 2 ;;
esac
shift $(( $# > 0 ? 1 : 0 ))
what=reference
case "${1:-}" in
  shapes) what=shapes; shift ;;
  random) what=random; seed="${2:?random needs SEED COUNT}"; count="${3:?random needs SEED COUNT}"; shift 3 ;;
esac
bash scripts/setup.sh
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" --target tesk
if [ "$preset" = asan ]; then
  export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1" UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
fi

status=0
if [ "$what" = random ]; then
  start=$(date +%s)
  "$build/tesk" sweep random --seed "$seed" --count "$count" "$@" || status=$?
  echo "(random sweep: $(( $(date +%s) - start )) s of wall time)"
  exit "$status"
fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
if [ "$what" = shapes ]; then
  shapes=$("$build/tesk" sweep shapes | grep -v '(large)$' | cut -f1)
else
  shapes=reference
fi
for shape in $shapes; do
  "$build/tesk" sweep make "$work/$shape" --shape "$shape"
  for sweep in faults power; do
    start=$(date +%s)
    "$build/tesk" sweep "$sweep" "$work/$shape" "$@" || status=$?
    echo "($shape, $sweep sweep: $(( $(date +%s) - start )) s of wall time)"
    echo
  done
done
exit "$status"
