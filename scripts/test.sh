#!/usr/bin/env bash
# Builds and runs every test. `scripts/test.sh` for the normal build, `scripts/test.sh asan` for
# the AddressSanitizer + UndefinedBehaviorSanitizer build.
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-default}"
case "$preset" in default|asan) ;; *) echo "usage: scripts/test.sh [default|asan]" >&2; exit 2 ;; esac
bash scripts/setup.sh
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset"
ctest --preset "$preset" -j "$(nproc)"
