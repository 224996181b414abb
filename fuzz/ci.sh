#!/usr/bin/env bash
# CI's fuzz stage: installs clang and its fuzzer runtime when missing, builds the fuzz targets
# (the `fuzz` preset, targets only), replays every seed and runs each target SECONDS (default
# 15) from its seeds, two at a time.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-15}"
packages=(clang libclang-rt-dev)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -ne 0 ]; then
  echo "fuzz: installing ${missing[*]}"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
cmake --preset fuzz -DTESK_FUZZ_SECONDS="$seconds" >/dev/null
cmake --build --preset fuzz --target fuzz
ctest --preset fuzz -j 2
