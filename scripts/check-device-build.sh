#!/usr/bin/env bash
# Compiles every file of src/ as the device's toolchain takes it: C++03, a 32-bit target,
# warnings as errors. Once with mingw-w64 g++ for i686, once with clang for ARMv7 against the
# mingw-w64 headers (compile only: there is no ARM runtime here). Prints each failing file with
# its messages and exits non-zero when any fails.
set -uo pipefail
cd "$(dirname "$0")/.."
flags=(-std=c++03 -pedantic-errors -Wall -Wextra -Werror -DUNICODE -D_UNICODE -Isrc)
gen=$(mktemp -d)
trap 'rm -rf "$gen"' EXIT
# teskshell_config.h with the build's default values, as the CMake build makes it.
cmake -DTESK_CONFIG_DIR="$gen" -P cmake/teskshell_config.cmake || exit 1
flags+=(-I"$gen")

compilers=(
  "i686|i686-w64-mingw32-g++-posix -fsyntax-only"
  "armv7|clang++ --target=armv7-w64-windows-gnu -fsyntax-only -isystem /usr/share/mingw-w64/include"
)
failed=0
files=$(git ls-files 'src/*.cpp' 2>/dev/null || find src -name '*.cpp' | sort)
for entry in "${compilers[@]}"; do
  target=${entry%%|*}
  read -r -a cc <<<"${entry#*|}"
  if ! command -v "${cc[0]}" >/dev/null 2>&1; then
    echo "check-device-build: ${cc[0]} is missing (bash scripts/setup.sh win32)" >&2
    exit 1
  fi
  n=0
  for f in $files; do
    if ! out=$("${cc[@]}" "${flags[@]}" "$f" 2>&1); then
      echo "check-device-build: $target: $f does not compile:"
      echo "$out" | head -n 20
      failed=1
    fi
    n=$((n + 1))
  done
  echo "check-device-build: $target: $n files compiled as C++03"
done
exit $failed
