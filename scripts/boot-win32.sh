#!/usr/bin/env bash
# Boots a device folder once under Wine with tesk-win32.exe, as `tesk boot DEVICE` does on the
# simulator: the shell's file calls are Wine's, on drive D: mapped to DEVICE/fs; the drivers
# work on DEVICE/nand.img. Usage: scripts/boot-win32.sh DEVICE [--wait]
# Needs Wine (apt-get install wine64) and the Win32 build (cmake --preset win32 && cmake --build
# --preset win32); says so when either is missing. The Wine prefix is made once (up to half a
# minute, said when it starts) and kept under build-win32/ (TESK_WINEPREFIX overrides); boots of
# one prefix take turns. The device is locked as `tesk boot` locks it: in use by another tesk
# command (or boot), exit 3, or with --wait, wait for it. Report lines and exit statuses as
# `tesk boot`.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

wait=0
if [ $# -eq 2 ] && [ "$2" = "--wait" ]; then wait=1; set -- "$1"; fi
if [ $# -ne 1 ] || [ "$1" = "-h" ] || [ "$1" = "--help" ]; then
  sed -n '2,10p' "$0" | sed 's/^# \{0,1\}//' >&2
  [ $# -eq 1 ] && exit 0
  exit 2
fi
device=$1
if [ -z "$device" ]; then
  echo "boot-win32: DEVICE: an empty path names no folder; give the device folder" >&2
  exit 2
fi
if [ ! -f "$device/nand.img" ] || [ ! -d "$device/fs" ]; then
  if [ -e "$device" ]; then
    echo "boot-win32: $device is not a device folder (no nand.img or fs/); give a folder tesk init made" >&2
  else
    echo "boot-win32: $device does not exist; make a device folder there with: tesk init $device" >&2
  fi
  exit 3
fi
# Wine follows every link: a device whose fs/ holds one (or a special file) is refused first.
tesk=${TESK_TOOL:-$root/build/tesk}
if [ ! -x "$tesk" ]; then
  echo "boot-win32: $tesk is not built (it checks the device folder first): bash scripts/test.sh, or cmake --preset default && cmake --build --preset default" >&2
  exit 3
fi
verifyWait=()
[ "$wait" -eq 1 ] && verifyWait=(--wait)
"$tesk" verify "$device" "${verifyWait[@]}" >/dev/null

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

# The process holding a flock on the device folder, as /proc/locks names it, with its command.
holder() {
  local dev ino id pid
  dev=$(stat -c %d "$dev_abs") ino=$(stat -c %i "$dev_abs")
  id=$(printf '%02x:%02x:%s' $(((dev >> 8) & 0xfff)) $(((dev & 0xff) | ((dev >> 12) & 0xfff00))) "$ino")
  pid=$(awk -v id="$id" -v me=$$ '$2 == "FLOCK" && $6 == id && $5 != me { print $5; exit }' /proc/locks)
  if [ -n "$pid" ]; then
    echo "process $pid ($(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | sed 's/ *$//'))"
  else
    echo "another tesk command"
  fi
}
# The device's lock, as `tesk boot` takes it: two boots of one device would undo each other.
exec 8<"$dev_abs"
if ! flock -n 8; then
  if [ "$wait" -eq 0 ]; then
    echo "boot-win32: $device is in use by $(holder); run this when it has ended, or give --wait to wait for it" >&2
    exit 3
  fi
  echo "boot-win32: waiting for $(holder), which uses $device" >&2
  flock 8
fi

# As root, Wine's file calls would write read-only files (the permission is all it checks):
# without root's override they refuse as the device does. Wine's server, which opens the files,
# outlives the program that started it, so the prefix's first start goes without it too.
asDevice=()
if [ "$(id -u)" -eq 0 ] && command -v setpriv >/dev/null 2>&1; then
  asDevice=(setpriv --bounding-set=-dac_override,-dac_read_search)
fi
exec 9>"$WINEPREFIX/.boot.lock"
flock 9
if [ ! -d "$WINEPREFIX/dosdevices" ]; then
  echo "boot-win32: making the Wine prefix $WINEPREFIX (once; up to half a minute)" >&2
  "${asDevice[@]}" "$wine" wineboot -i >/dev/null 2>&1 8<&- || true  # the prefix, once
fi
ln -sfn "$dev_abs/fs" "$WINEPREFIX/dosdevices/d:"
status=0
# The lock stays this shell's: a Wine server that outlives the boot does not keep it.
"${asDevice[@]}" "$wine" "$exe" "$dev_win" D: 8<&- || status=$?
# boot.log and journal.jsonl are written before the program ends; Wine's server may linger.
exit $status
