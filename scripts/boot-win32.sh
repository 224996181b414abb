#!/usr/bin/env bash
# Boots a device folder once under Wine with tesk-win32.exe, as `tesk boot DEVICE` does on the
# simulator: the shell's file calls are Wine's, on drive D: mapped to DEVICE/fs; the drivers
# work on DEVICE/nand.img. Usage: scripts/boot-win32.sh DEVICE
# Needs Wine (apt-get install wine64) and the Win32 build (cmake --preset win32 && cmake --build
# --preset win32); says so when either is missing. The Wine prefix is made once and kept under
# build-win32/ (TESK_WINEPREFIX overrides); boots of one prefix take turns.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

if [ $# -ne 1 ] || [ "$1" = "-h" ] || [ "$1" = "--help" ]; then
  sed -n '2,7p' "$0" | sed 's/^# \{0,1\}//' >&2
  [ $# -eq 1 ] && exit 0
  exit 2
fi
device=$1
if [ ! -f "$device/nand.img" ] || [ ! -d "$device/fs" ]; then
  echo "boot-win32: $device is not a device folder (no nand.img or fs/); make one with: tesk init $device" >&2
  exit 3
fi
# Wine follows every link: a device whose fs/ holds one (or a special file) is refused first.
tesk=${TESK_TOOL:-$root/build/tesk}
if [ ! -x "$tesk" ]; then
  echo "boot-win32: $tesk is not built (it checks the device folder first): bash scripts/test.sh, or cmake --preset default && cmake --build --preset default" >&2
  exit 3
fi
"$tesk" verify "$device" >/dev/null

wine=""
for w in wine64 /usr/lib/wine/wine64 wine; do
  if command -v "$w" >/dev/null 2>&1; then wine=$(command -v "$w"); break; fi
done
if [ -z "$wine" ]; then
  echo "boot-win32: Wine is missing: install it with 'apt-get install wine64' (or: bash scripts/setup.sh win32)" >&2
  exit 3
fi
exe=${TESK_WIN32_EXE:-$root/build-win32/tesk-win32.exe}  # or another program of the Win32 build
if [ ! -f "$exe" ]; then
  if ! command -v x86_64-w64-mingw32-g++-posix >/dev/null 2>&1; then
    echo "boot-win32: the mingw-w64 toolchain is missing: install it with 'apt-get install g++-mingw-w64-x86-64-posix libz-mingw-w64-dev' (or: bash scripts/setup.sh win32)" >&2
  fi
  echo "boot-win32: $exe is not built: cmake --preset win32 && cmake --build --preset win32" >&2
  exit 3
fi

export WINEPREFIX=${TESK_WINEPREFIX:-$root/build-win32/wine-prefix}
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" DISPLAY=
mkdir -p "$WINEPREFIX"
dev_abs=$(cd "$device" && pwd -P)
# Wine's Z: is the host's root: the device folder as Win32 names it.
dev_win="Z:${dev_abs//\//\\}"

exec 9>"$WINEPREFIX/.boot.lock"
flock 9
if [ ! -d "$WINEPREFIX/dosdevices" ]; then
  "$wine" wineboot -i >/dev/null 2>&1 || true  # the prefix, once
fi
ln -sfn "$dev_abs/fs" "$WINEPREFIX/dosdevices/d:"
# As root, Wine's file calls would write read-only files (the permission is all it checks):
# without root's override they refuse as the device does.
asDevice=()
if [ "$(id -u)" -eq 0 ] && command -v setpriv >/dev/null 2>&1; then
  asDevice=(setpriv --bounding-set=-dac_override,-dac_read_search)
fi
status=0
"${asDevice[@]}" "$wine" "$exe" "$dev_win" D: || status=$?
# boot.log and journal.jsonl are written before the program ends; Wine's server may linger.
exit $status
