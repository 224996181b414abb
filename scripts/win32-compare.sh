#!/usr/bin/env bash
# The simulator checked against Wine: each device of the table below is made once, copied, and
# booted by `tesk boot` (as made, and with its searches sorted as Wine sorts them) and by
# tesk-win32.exe under Wine; the runs are compared: boot.log line by line (clock fields aside,
# against the sorted run), the fs/ tree (names as stored, bytes, the read-only attribute),
# nand.img byte for byte (against both), the journal's outcome (sounds, programs started, driver
# controls, braille frames: against both) and the file events of the journal under Wine. The
# demo's device boots twice. The last row compares the platform's file calls one by one (probe/).
# A difference that Wine is known to show where the device would not (README, "The shell on
# Win32, under Wine") is taken out first, by name.
# Usage: scripts/win32-compare.sh [ROW...]   (default: every row; the work stays in build-win32/compare,
# without the NAND images of the rows that are the same: four of 128 MiB a row would fill a small
# disk. WIN32_COMPARE_KEEP=1 keeps them too.)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
TESK=${TESK:-$root/build/tesk}
work=$root/build-win32/compare
for need in "$TESK" "$root/build-win32/tesk-win32.exe"; do
  if [ ! -x "$need" ] && [ ! -f "$need" ]; then
    echo "win32-compare: $need is missing: build with cmake --build --preset default and --preset win32" >&2
    exit 3
  fi
done

# ---- making devices ---------------------------------------------------------------------------

# sample FILE SIZE TITLE: deterministic bytes, the same on every run.
sample() {
  mkdir -p "$(dirname "$1")"
  { printf '%s\n' "$3"; seq -w 0 99999; } >"$1"
  truncate -s "$2" "$1"
}
# Read-only on both platforms: the simulator keeps the attribute in its own file at the fs
# root, Wine in the file's write permission.
read_only() {
  local dev=$1 rel=$2
  printf '00000001 %s\n' "$rel" >>"$dev/fs/.teskshell-attributes"
  chmod a-w "$dev/fs/$rel"
}
update_folder() { echo "$1/fs/flashdisk/R718C-Update"; }
os_update() {
  local dev=$1 up
  up=$(update_folder "$dev")
  mkdir -p "$up" "$work/input"
  sample "$work/input/nk.raw" $((384 * 1024)) "TESK demo OS image 140416"
  sample "$work/input/eboot.raw" $((16 * 1024 + 4 * 128 * 1024)) "TESK demo boot loader 140416"
  "$TESK" pack os "$work/input/nk.raw" "$up" --version 140416 >/dev/null
  "$TESK" pack boot "$work/input/eboot.raw" "$up" --version 140416 >/dev/null
}
# app_package DEVICE SRCDIR: SRCDIR packed as the update's APP_DATA.
app_package() { "$TESK" pack app "$2" "$(update_folder "$1")" >/dev/null; }
app_tree() {
  local src=$1
  sample "$src/apps/LumTask.exe" $((96 * 1024)) "LumTask compare build"
  sample "$src/sound/keyclick.wav" 4000 "click"
}

# le32 N: N as four bytes, little-endian.
le32() { printf "$(printf '\\x%02x' $(($1 & 255)) $(($1 >> 8 & 255)) $(($1 >> 16 & 255)) $(($1 >> 24 & 255)))"; }
# wav FILE SECONDS: a 1 kHz square wave, 8000 samples a second, 8-bit mono.
wav() {
  local data=$((8000 * $2))
  mkdir -p "$(dirname "$1")"
  {
    printf 'RIFF'; le32 $((36 + data)); printf 'WAVEfmt '
    le32 16; printf '\x01\x00\x01\x00'; le32 8000; le32 8000; printf '\x01\x00\x08\x00'
    printf 'data'; le32 "$data"
    for _ in $(seq $((data / 8))); do printf '\xe0\xe0\xe0\xe0\x20\x20\x20\x20'; done
  } >"$1"
}
# The device of scripts/demo.sh before its first boot.
make_demo_update() {
  local src=$work/input/app-demo
  "$TESK" init "$1" --serial 1234567890 --mac 00:1A:2B:3C:4D:5E >/dev/null
  os_update "$1"
  sample "$src/apps/LumTask.exe" $((320 * 1024)) "LumTask demo build 140416"
  wav "$src/sound/keyclick.wav" 1
  wav "$src/sound/welcome.wav" 3
  app_package "$1" "$src"
}
make_plain() { "$TESK" init "$1" --serial 1234567890 --mac 00:1A:2B:3C:4D:5E >/dev/null; }
make_nested_package() {
  local src=$work/input/app-nested
  "$TESK" init "$1" --serial 1234567890 --mac 00:1A:2B:3C:4D:5E >/dev/null
  app_tree "$src"
  sample "$src/manual/en/chapter1/intro.txt" 3000 "intro"
  sample "$src/manual/en/chapter1/figures/one.bin" 70000 "figure"
  sample "$src/manual/de/kapitel1/einleitung.txt" 2000 "Einleitung"
  mkdir -p "$src/lumhelp/empty/folder"
  sample "$src/lumhelp/index.htm" 500 "help"
  chmod a-w "$src/manual/en/chapter1/intro.txt"  # pack app marks it for both, and a copy carries it
  app_package "$1" "$src"
}
make_read_only_apps() {
  "$TESK" init "$1" --serial 1234567890 --mac 00:1A:2B:3C:4D:5E >/dev/null
  sample "$1/fs/NAND/APPS/Old.dll" 5000 "old library"
  read_only "$1" "NAND/APPS/LumTask.exe"
  read_only "$1" "NAND/APPS/Old.dll"
  app_tree "$work/input/app-ro"
  app_package "$1" "$work/input/app-ro"
}
make_leftover_apps_bk() {
  "$TESK" init "$1" --serial 1234567890 --mac 00:1A:2B:3C:4D:5E >/dev/null
  sample "$1/fs/NAND/apps_bk/LumTask.exe" 6000 "an interrupted install's backup"
  sample "$1/fs/NAND/apps_bk/sub/more.txt" 100 "more"
  app_tree "$work/input/app-bk"
  app_package "$1" "$work/input/app-bk"
}
make_case_names() {
  local src=$work/input/app-case
  "$TESK" init "$1" --serial 1234567890 --mac 00:1A:2B:3C:4D:5E >/dev/null
  mv "$1/fs/NAND/APPS/LumTask.exe" "$1/fs/NAND/APPS/LUMTASK.EXE"
  sample "$1/fs/NAND/Sound/KeyClick.WAV" 3000 "old click"
  sample "$src/Apps/lumtask.exe" 9000 "LumTask lower case"
  sample "$src/SOUND/keyclick.wav" 4000 "new click"
  "$TESK" pack app "$src" "$1/fs/flashdisk/r718c-update" >/dev/null
}
make_missing_nand() {
  "$TESK" init "$1" --serial 1234567890 --mac 00:1A:2B:3C:4D:5E >/dev/null
  rm -rf "$1/fs/NAND"
  app_tree "$work/input/app-nonand"
  app_package "$1" "$work/input/app-nonand"
}
make_mac_file() {
  "$TESK" init "$1" --serial 1234567890 --mac 00:1A:2B:3C:4D:5E >/dev/null
  mkdir -p "$1/fs/flashdisk/K3_SysInfo"
  printf '\x02\x00\x00\x00\x00\x07' >"$1/fs/flashdisk/K3_SysInfo/K3MacAddr"
}
make_sysinfo_file() {
  "$TESK" init "$1" >/dev/null
  printf '\x00\x1a\x2b\x3c\x4d\x5e' >"$1/fs/NAND/K3_1234567890.sys"
}
# Several names a search of one folder returns, made in an order that is neither sorted nor
# reversed: the shell takes the first OS image it finds.
make_search_order() {
  local up
  "$TESK" init "$1" --serial 1234567890 --mac 00:1A:2B:3C:4D:5E >/dev/null
  os_update "$1"
  up=$(update_folder "$1")
  for v in 150101 120101 990101 130101; do
    cp "$up/R7nk_140416.bin" "$up/R7nk_$v.bin"
  done
  sample "$1/fs/NAND/K3_2222222222.sys" 6 "x"
  sample "$1/fs/NAND/K3_1111111111.sys" 6 "y"
}

# A package as deep as the paths allow: one-letter folders under apps, down to where the search
# of the last one just fits 259 characters, counted from "\flashdisk\R718C-Update\APP_DATA\"
# (33 characters); set aside for its removal under a name no longer, every folder is reached
# again, and the outcome does not depend on the order of a search. tesk-win32.exe reserves a
# device thread's 64 KiB of stack, so a shell whose walks needed more would crash there.
make_deepest_package() {
  local src=$work/input/app-deep rel=apps
  "$TESK" init "$1" --serial 1234567890 --mac 00:1A:2B:3C:4D:5E >/dev/null
  app_tree "$src"
  while [ $((33 + ${#rel} + 2 + 1 + 3)) -le 259 ]; do rel="$rel/a"; done
  sample "$src/$rel/f" 100 "deep"
  app_package "$1" "$src"
}

# What earlier boots left under the aside names: a removal cut short, a read-only plain file, and
# under the earlier, longer name a path that fits only under a shorter one; then a package.
make_removal_leftovers() {
  "$TESK" init "$1" --serial 1234567890 --mac 00:1A:2B:3C:4D:5E >/dev/null
  sample "$1/fs/flashdisk/R718C-Del.1/APP_DATA/apps/LumTask.exe" 5000 "a removal cut short"
  sample "$1/fs/flashdisk/R718C-Del.2" 10 "a plain file"
  read_only "$1" "flashdisk/R718C-Del.2"
  sample "$1/fs/flashdisk/R718C-Update.del/$(printf 'n%.0s' $(seq 235))" 10 "too long here"
  app_tree "$work/input/app-left"
  app_package "$1" "$work/input/app-left"
}
# Both aside names held by paths no call reaches: the update folder goes in place, its package
# renamed first.
make_removal_in_place() {
  local n long
  long="kept/$(printf 'a%.0s' $(seq 200))/$(printf 'b%.0s' $(seq 200))/file.txt"
  "$TESK" init "$1" --serial 1234567890 --mac 00:1A:2B:3C:4D:5E >/dev/null
  for n in 1 2; do sample "$1/fs/flashdisk/R718C-Del.$n/$long" 10 "kept"; done
  app_tree "$work/input/app-in-place"
  app_package "$1" "$work/input/app-in-place"
}

rows=(demo_update plain nested_package read_only_apps leftover_apps_bk case_names missing_nand mac_file
      sysinfo_file search_order deepest_package removal_leftovers removal_in_place platform_calls)

# ---- comparing ---------------------------------------------------------------------------------

# The fs/ tree, one line an entry: type, path as stored, size and checksum, read-only. The
# simulator's attribute file is its own bookkeeping, not an entry of the device.
tree() {
  local fs=$1 mode=$2 ro_sim=""
  [ "$mode" = sim ] && ro_sim=$(grep -E '^[0-9A-F]{7}[13579BDF] ' "$fs/.teskshell-attributes" 2>/dev/null | cut -c10- || true)
  (cd "$fs" && find . -mindepth 1 ! -name .teskshell-attributes -print0 | sort -z) |
    while IFS= read -r -d '' p; do
      local rel=${p#./} ro=0
      if [ -d "$fs/$rel" ]; then
        printf 'dir  %s\n' "$rel"
        continue
      fi
      if [ "$mode" = sim ]; then
        grep -qxF -- "$rel" <<<"$ro_sim" && ro=1
      else
        [ "$(stat -c %A "$fs/$rel" | cut -c3)" = w ] || ro=1
      fi
      printf 'file %s %s %s ro=%s\n' "$rel" "$(stat -c %s "$fs/$rel")" "$(sha256sum <"$fs/$rel" | cut -c1-16)" "$ro"
    done
}
# The log without its clock fields (hh:mm:ss, and dates written with them).
log_lines() { sed -E 's/[0-9]{1,4}[-/.][0-9]{1,2}[-/.][0-9]{1,4}/<date>/g; s/[0-9]{1,2}:[0-9]{2}:[0-9]{2}/<time>/g' "$1"; }

# The paths of a journal's file events of one kind that succeeded, sorted (FileOpen or FileClose).
file_events() {
  grep -F "\"kind\":\"$2\"" "$1" | grep -F '"ok":true' | sed -E 's/.*"text":"([^"]*)".*/\1/' | sort || true
}
# Under Wine the layer journals the files it opens on the system and closes each handle's path;
# the simulator's journal never has these events.
file_calls() {
  local dir=$1
  grep -qF '"kind":"FileOpen"' "$dir/wine/journal.jsonl" || { echo "no FileOpen under Wine"; return; }
  [ "$(file_events "$dir/wine/journal.jsonl" FileOpen)" = "$(file_events "$dir/wine/journal.jsonl" FileClose)" ] ||
    echo "FileOpen and FileClose paths differ under Wine"
  if grep -qE '"kind":"File(Open|Close)"' "$dir/sim/journal.jsonl"; then echo "file events from tesk boot"; fi
}

# What the boot did, from its journal, one line an event in order: the sounds, the programs
# started (name, arguments), the controls of every driver but the NAND's (update mode,
# application flag, restart request, boot key, peripherals: code, payload, answer), the frames
# sent to the braille display, the driver opens and closes, sleeps and standard output. The NAND's
# controls are compared as nand.img.
outcome() {
  grep -E '"kind":"(Sound|ProgramStart|Ioctl|Display|DriverOpen|DriverClose|Sleep|StdOut)"' "$1" |
    grep -vF '"device":"DSK1:"' | grep -vE '"kind":"Ioctl","device":"BRL1:"' |
    sed -E 's/^\{"kind":"([^"]*)","device":"([^"]*)","code":"([^"]*)","value":([0-9]+),"input":"([^"]*)","text":"((\\.|[^"\\])*)","ok":([a-z]+),"note":"((\\.|[^"\\])*)"\}$/\1 \2 code=\3 value=\4 input=\5 text=\6 ok=\8 note=\9/' || true
}

# Known differences of Wine from the device (README), taken out by name (stdin to stdout).
known() {
  case $1 in
    # probe/wine-differences.txt: the lines where Wine shows what the device would not.
    probe) grep -v -f "$root/probe/wine-differences.txt" ;;
    # The outcome of a boot, on either side.
    outcome)
      # The STARTUPINFO record the shell passes to CreateProcess is 104 bytes on x86-64 Windows
      # and 68 on the 32-bit device and the simulator: its size is left out, whether it is given
      # is not.
      sed -E 's/startupinfo cb=[0-9]+( \(not [0-9]+\))?/startupinfo cb=<size>/' ;;
    # The simulator's outcome as Wine can give it: Wine 8's CopyFileExW never calls the progress
    # routine, so of the braille frames only the one the shell sends after the copy is there, the
    # last of each time the display is open.
    outcome-as-wine)
      known outcome | awk '
        /^Display / { last = $0; next }
        /^DriverClose BRL1: / { if (last != "") print last; last = "" }
        { print }' ;;
    *) cat ;;
  esac
}

# The platform's file calls one by one (probe/), here and under Wine, on an empty fs/.
probe() {
  local dir=$work/platform_calls
  rm -rf "$dir"
  mkdir -p "$dir/sim/fs" "$dir/wine/fs"
  : >"$dir/wine/nand.img"
  "$root/build/platform_probe" "$dir/sim/fs" >"$dir/sim.out" 2>&1 || true
  TESK_WIN32_EXE=$root/build-win32/platform-probe.exe bash scripts/boot-win32.sh "$dir/wine" 2>&1 |
    tr -d '\r' >"$dir/wine.out" || true
  known probe <"$dir/sim.out" >"$dir/sim.probe"
  known probe <"$dir/wine.out" >"$dir/wine.probe"
  # probe/wine-8.txt is what Wine 8 showed, for the host's tests to check the simulator against.
  if diff -u "$dir/sim.probe" "$dir/wine.probe" >"$dir/probe.diff" &&
     diff -u "$root/probe/wine-8.txt" "$dir/wine.probe" >>"$dir/probe.diff"; then
    passed=$((passed + 1))
    echo "same     platform_calls"
  else
    failed=$((failed + 1))
    echo "DIFFERS  platform_calls (in $dir)"
    head -n 40 "$dir/probe.diff" | sed 's/^/    /'
  fi
}

passed=0 failed=0
only=("$@")
[ ${#only[@]} -gt 0 ] || only=("${rows[@]}")
mkdir -p "$work"
for row in "${only[@]}"; do
  if [ "$row" = platform_calls ]; then
    probe
    continue
  fi
  if ! declare -F "make_$row" >/dev/null; then
    echo "win32-compare: no row $row (rows: ${rows[*]})" >&2
    exit 2
  fi
  dir=$work/$row
  rm -rf "$dir" "$work/input"
  mkdir -p "$dir"
  "make_$row" "$dir/device"
  # Wine returns a folder's names sorted, the device as its file system holds them: the log is
  # compared with a simulator boot whose searches are sorted too, the results with both.
  cp -a "$dir/device" "$dir/sim"
  cp -a "$dir/device" "$dir/sorted"
  cp -a "$dir/device" "$dir/wine"
  sed -i 's/^order = .*/order = "sorted"/' "$dir/sorted/device.toml"
  problems=()
  boots=1
  [ "$row" = demo_update ] && boots=2  # the demo's second boot starts the new application
  for boot in $(seq "$boots"); do
    for run in sim sorted; do "$TESK" boot "$dir/$run" >"$dir/$run.out" 2>&1 || true; done
    bash scripts/boot-win32.sh "$dir/wine" >"$dir/wine.out" 2>&1 || true
    [ -s "$dir/wine/boot.log" ] || problems+=("no boot under Wine (see $dir/wine.out)")
    for run in sorted wine; do
      log_lines "$dir/$run/boot.log" | known log >"$dir/$run.log"
    done
    diff -u "$dir/sorted.log" "$dir/wine.log" >"$dir/log.diff" || problems+=("boot.log (boot $boot)")
    # The report lines both print alike (the braille line aside: Wine's copy reports no progress).
    for run in sorted wine; do
      tr -d '\r' <"$dir/$run.out" | grep -E '^(stdout|sound|program|power|fault|flash) ' >"$dir/$run.report" || true
    done
    diff -u "$dir/sorted.report" "$dir/wine.report" >"$dir/report.diff" || problems+=("report lines (boot $boot)")
    calls=$(file_calls "$dir" | paste -sd ';' -)
    [ -z "$calls" ] || problems+=("journal: $calls (boot $boot)")
    outcome "$dir/wine/journal.jsonl" | known outcome >"$dir/wine.outcome"
    for run in sim sorted; do
      outcome "$dir/$run/journal.jsonl" | known outcome-as-wine >"$dir/$run.outcome"
      diff -u "$dir/$run.outcome" "$dir/wine.outcome" >"$dir/$run-outcome.diff" ||
        problems+=("journal: sounds, programs, controls or display ($run, boot $boot)")
    done
    tree "$dir/wine/fs" wine >"$dir/wine.tree"
    for run in sim sorted; do
      tree "$dir/$run/fs" sim >"$dir/$run.tree"
      diff -u "$dir/$run.tree" "$dir/wine.tree" >"$dir/$run-tree.diff" || problems+=("fs tree ($run, boot $boot)")
      cmp -s "$dir/$run/nand.img" "$dir/wine/nand.img" || problems+=("nand.img ($run, boot $boot)")
    done
    [ ${#problems[@]} -eq 0 ] || break
  done
  if [ ${#problems[@]} -eq 0 ]; then
    passed=$((passed + 1))
    echo "same     $row"
    [ "${WIN32_COMPARE_KEEP:-0}" = 1 ] || rm -f "$dir"/{device,sim,sorted,wine}/nand.img
  else
    failed=$((failed + 1))
    echo "DIFFERS  $row: ${problems[*]} (in $dir)"
    for d in log report sim-tree sorted-tree sim-outcome sorted-outcome; do
      if [ -s "$dir/$d.diff" ]; then head -n 40 "$dir/$d.diff" | sed 's/^/    /'; fi
    done
  fi
done
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
