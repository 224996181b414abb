#!/usr/bin/env bash
# Installs what the build needs from Debian's packages. Does nothing when all are there.
# `setup.sh win32` adds the Win32 build's toolchain and Wine, which run tesk-win32.exe, and the
# compilers of the device build check (i686 g++, clang for ARMv7).
set -euo pipefail
packages=(g++ cmake ninja-build pkg-config libgtest-dev libgmock-dev libbenchmark-dev
          libtomlplusplus-dev libcli11-dev zlib1g-dev nlohmann-json3-dev)
if [ "${1:-}" = "win32" ]; then
  packages+=(g++-mingw-w64-x86-64-posix libz-mingw-w64-dev wine64 g++-mingw-w64-i686-posix clang)
fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "setup: installing ${missing[*]}"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -q
$sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
