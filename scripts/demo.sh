#!/usr/bin/env bash
# The demo: make a simulated device, put a firmware update and an application package on its
# flash disk, boot it twice, and look at what the boots left in the NAND and on the file systems.
# Everything lands in demo/.
set -euo pipefail
cd "$(dirname "$0")/.."

TESK=build/tesk
DEMO=demo
DEVICE=$DEMO/device
UPDATE=$DEVICE/fs/flashdisk/R718C-Update
VERSION=140416

if [ -t 1 ]; then bold=$'\033[1m' plain=$'\033[0m'; else bold="" plain=""; fi
section() { printf '\n%s==== %s ====%s\n\n' "$bold" "$*" "$plain"; }
# Runs a boot, showing its report, and stops the demo when an expected line is missing.
boot_expecting() {
  local out
  out=$(mktemp)
  "$TESK" boot "$DEVICE" | tee "$out"
  for want in "$@"; do
    if ! grep -qF -- "$want" "$out"; then
      echo "demo: expected \"$want\" in the boot's report" >&2
      rm -f "$out"
      exit 1
    fi
  done
  rm -f "$out"
}

section "Build the tesk tool"
[ -f scripts/setup.sh ] && bash scripts/setup.sh
stale=""
if [ -x "$TESK" ]; then
  stale=$(find src sim tools cmake CMakeLists.txt CMakePresets.json -newer "$TESK" -print -quit)
fi
if [ ! -x "$TESK" ] || [ -n "$stale" ]; then
  log=$(mktemp)
  if ! { cmake --preset default >/dev/null && cmake --build --preset default --target tesk; } >"$log" 2>&1; then
    cat "$log" >&2
    rm -f "$log"
    echo "demo: the build failed (its output is above)" >&2
    exit 1
  fi
  rm -f "$log"
  echo "built $TESK"
else
  echo "$TESK is up to date"
fi

section "Make a device with serial number 1234567890 and MAC address 00:1A:2B:3C:4D:5E"
rm -rf "$DEMO"
mkdir -p "$DEMO/input"
"$TESK" init "$DEVICE" --serial 1234567890 --mac 00:1A:2B:3C:4D:5E

section "Make a sample OS image and boot loader, pack them onto the flash disk"
# sample FILE SIZE TITLE: deterministic bytes, the same on every run (600000 bytes cut to SIZE).
sample() {
  { printf '%s\n' "$3"; seq -w 0 99999; } >"$1"
  truncate -s "$2" "$1"
}
sample "$DEMO/input/nk.raw" $((384 * 1024)) "TESK demo OS image $VERSION"
# A boot loader fills the five boot blocks: a 16 KiB StepLoader and 4 x 128 KiB.
sample "$DEMO/input/eboot.raw" $((16 * 1024 + 4 * 128 * 1024)) "TESK demo boot loader $VERSION"
mkdir -p "$UPDATE"
"$TESK" pack os "$DEMO/input/nk.raw" "$UPDATE" --key "$VERSION"
"$TESK" pack boot "$DEMO/input/eboot.raw" "$UPDATE" --key "$VERSION"

section "Make a sample application package, pack it onto the flash disk as APP_DATA"
# le32 N: N as four bytes, little-endian.
le32() { printf "$(printf '\\x%02x' $(($1 & 255)) $(($1 >> 8 & 255)) $(($1 >> 16 & 255)) $(($1 >> 24 & 255)))"; }
# wav FILE SECONDS: a 1 kHz square wave, 8000 samples a second, 8-bit mono.
wav() {
  local data=$((8000 * $2))
  {
    printf 'RIFF'; le32 $((36 + data)); printf 'WAVEfmt '
    le32 16; printf '\x01\x00\x01\x00'; le32 8000; le32 8000; printf '\x01\x00\x08\x00'
    printf 'data'; le32 "$data"
    for _ in $(seq $((data / 8))); do printf '\xe0\xe0\xe0\xe0\x20\x20\x20\x20'; done
  } >"$1"
}
APP="$DEMO/input/app"
mkdir -p "$APP/apps" "$APP/sound"
sample "$APP/apps/LumTask.exe" $((320 * 1024)) "LumTask demo build $VERSION"
wav "$APP/sound/keyclick.wav" 1
wav "$APP/sound/welcome.wav" 3
"$TESK" pack app "$APP" "$UPDATE"
ls -l "$UPDATE"

if grep -qE '^ +check( |$)' <<<"$("$TESK" --help)"; then
  section "Check the update folder as the device will"
  "$TESK" check "$UPDATE"
fi

section "First boot: the update is written, the package installed, then a restart is requested"
# The last progress line: "progress #100%" in braille, and the percentage it reads.
boot_expecting "sound    \\windows\\update_start.wav" "braille  ⠏⠗⠕⠛⠗⠑⠎⠎⠀⠼⠁⠚⠚⠈⠒⠏" "  100 %" \
  "CopyAPPFiles: gdwAppFolderFlag 0x9" "sound    \\windows\\success.wav" \
  "sound    \\windows\\reboot.wav" "restart requested: yes"
cp "$DEVICE/boot.log" "$DEMO/first-boot.log"
cp "$DEVICE/journal.jsonl" "$DEMO/first-boot.jsonl"

section "Second boot: nothing to update, the new main application starts"
boot_expecting "program  \\NAND\\APPS\\LumTask.exe started" "restart requested: no"
installed=$(find "$DEVICE/fs/NAND" -maxdepth 2 -ipath '*/apps/lumtask.exe' -print -quit)
if [ -z "$installed" ] || [ "$(head -n 1 "$installed")" != "LumTask demo build $VERSION" ]; then
  echo "demo: the package's LumTask.exe is not installed in $DEVICE/fs/NAND/apps" >&2
  exit 1
fi
printf '%s starts with: %s\n' "${installed#"$DEVICE"/}" "$(head -n 1 "$installed")"

section "The TOC in NAND now records the new OS image"
"$TESK" toc "$DEVICE"

section "The identity files"
for f in "$DEVICE"/fs/NAND/K3_*.sys; do
  [ -e "$f" ] || { echo "demo: no K3_*.sys file in $DEVICE/fs/NAND" >&2; exit 1; }
  printf '%s holds the MAC address bytes:' "${f#"$DEVICE"/}"
  od -An -tx1 "$f"
done
echo
echo "The device is in $DEVICE (boot.log and journal.jsonl of the second boot);"
echo "the first boot's log and journal are $DEMO/first-boot.log and $DEMO/first-boot.jsonl."
