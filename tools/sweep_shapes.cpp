/*
 * Builds on disk the devices that the sweeps boot, each from a Shape: a file tree under "fs", the
 * chip in "nand.img" and the settings in "device.toml". Shapes come from the fixed list or are
 * drawn from a seed, and all pass through MakeShapeDevice, which claims and locks a new folder
 * before BuildShape fills it. An older update is installed by booting the shell itself, so
 * identity, leftovers and the new update have to be put in place after that boot. The shell keeps
 * global state, hence the ScopedInstall and ResetShellState before its code runs. SweepRandom
 * makes, sweeps and deletes one drawn device after another.
 */
#include "tools/sweep_shapes.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>

#include "common/common.h"
#include "flash/flash.h"
#include "osupdate/osupdate.h"
#include "sim/folder.h"
#include "sim/nand.h"
#include "startup/startup.h"
#include "toc/toc.h"
#include "tools/commands.h"
#include "tools/device_lock.h"
#include "tools/interrupt.h"
#include "tools/package.h"

namespace tesk::sweep {
namespace {

namespace fs = std::filesystem;

// Makes the parent folders too, so callers can name a deep path at once. An error there is not
// looked at, because opening the file then fails and is reported below.
void WriteAll(const fs::path& file, const Bytes& bytes) {
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  out.close();
  // Tested after close, so one check covers the opening, the writing and the last buffered bytes.
  if (!out) throw Failure{"cannot write " + file.string()};
}

// Deterministic bytes that differ from seed to seed.
Bytes Pattern(size_t n, uint32_t seed) {
  Bytes out(n);
  // The + 1 keeps seed 0 from starting at 0, a state that the shifts and XORs below would never
  // leave, giving only zero bytes.
  uint32_t x = seed * 2654435761u + 1;
  for (auto& b : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = uint8_t(x);
  }
  return out;
}

// A file of `size` bytes that starts with a readable line.
Bytes Labelled(const std::string& line, size_t size, uint32_t seed) {
  // A line longer than `size` stretches the file instead of being cut. "MZ LumTask 2" has 12
  // characters, so with a size of 14 two pattern bytes follow it.
  Bytes out = Pattern(std::max(size, line.size()), seed);
  std::copy(line.begin(), line.end(), out.begin());
  return out;
}

// Digit values, not characters. They spell the 1234567890 in "K3_1234567890.sys", a name written
// out in InstallOlder and PlaceIdentity, so the digits and those names have to change together.
constexpr uint8_t kSerialDigits[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 0};
// The old address goes into the TOC, the new one into the MAC address file, and the other one into
// system-information files that contradict the TOC. They have to differ, or an end state could not
// show which source its address came from.
constexpr std::array<uint8_t, 6> kOldMac{0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
constexpr std::array<uint8_t, 6> kNewMac{0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x77};
constexpr std::array<uint8_t, 6> kOtherMac{0x02, 0x22, 0x22, 0x22, 0x22, 0x22};
constexpr uint32_t kOldLaunch = 0x80022000, kNewLaunch = 0x80021000;

// Holds the chip and the boot settings only; the files come from BuildShape. The clock is a
// constant, so building the same shape twice does not give two different times.
sim::DeviceConfig ShapeConfig(const Shape& shape) {
  sim::DeviceConfig c;
  c.nand.blocks = shape.blocks;
  c.nand.bad = shape.bad;
  c.time = sim::LocalTime{2021, 3, 3, 7, 9, 0};
  c.virtual_sleep = true;
  c.sectors = shape.binfsTooSmall ? 21000 : 21952;  // the BINFS check wants 21952
  c.order = shape.order;
  c.order_seed = shape.orderSeed;
  c.copy_chunk = shape.copyChunk;
  c.boot_key = shape.functionTest ? BOOT_KEY_FUNCTION_TEST : 0;
  return c;
}

// The companion is computed from the very bytes written beside it, so the two agree. Both file
// names follow from the key.
void PutBootLoader(const fs::path& update, const std::string& key, const Bytes& raw) {
  const std::string name = BootImageFileName(key);
  const auto crc = BuildCrcCompanion(raw.data(), raw.size());
  WriteAll(update / name, raw);
  WriteAll(update / CrcCompanionName(name), Bytes(crc.begin(), crc.end()));
}

void PutOsImage(const fs::path& update, const std::string& key, const Bytes& raw, uint32_t launch) {
  const BinLayout layout{IMAGE_RAM_BASE, launch, kDefaultRecordSize};
  WriteAll(update / OsImageFileName(key), BuildOsImageFile(raw, layout, BuildTags(key)));
}

// The TOC as it is (or the default one), with the serial number and the MAC address set or
// cleared, written by the shell's own TOC_Write.
void StoreToc(sim::Device& device, bool serial, bool mac) {
  // The calls below reach this device only while it is installed, and the reset drops what an
  // earlier boot or call left in the shell's globals.
  sim::ScopedInstall installed(device);
  ResetShellState();
  HANDLE hFlash = CreateFile(FLASH_DEVICE_NAME, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (hFlash == INVALID_HANDLE_VALUE) throw Failure{"the device's NAND driver cannot be opened"};
  if (!TOC_Read(hFlash)) TOC_Init();
  BootCfg& cfg = *g_State.g_pBootCfg;
  // Both fields are zeroed first, so a false argument clears an identity that was there, while the
  // rest of the TOC stays as it was read.
  std::memset(cfg.SerialNumber, 0, sizeof cfg.SerialNumber);
  // The ten digits take bytes 6 to 15 of the field; the bytes before them stay zero.
  if (serial) std::copy(std::begin(kSerialDigits), std::end(kSerialDigits), cfg.SerialNumber + 6);
  std::memset(cfg.MacAddress, 0, sizeof cfg.MacAddress);
  if (mac) std::memcpy(cfg.MacAddress, kOldMac.data(), kOldMac.size());
  // The result is kept rather than tested at once, so that the handle is closed before a failure
  // is thrown.
  const BOOL written = TOC_Write(hFlash);
  CloseHandle(hFlash);
  if (!written) throw Failure{"the device's TOC could not be written"};
}

// Writes the simulated chip directly, past the driver and the shell. 0xFF in every byte is how
// erased NAND reads, and every page of the TOC block gets it.
void EraseToc(sim::Device& device) {
  for (uint32_t p = TOC_BLOCK * PAGES_PER_BLOCK; p < (TOC_BLOCK + 1) * PAGES_PER_BLOCK; ++p)
    std::memset(device.nand().page(p), 0xFF, sim::kPageRaw);
}

// Read-only, as the platform sets it, every file under the folder `dir`.
void MakeReadOnly(sim::Device& device, const std::u16string& dir) {
  // Walks the host folder but sets the attribute through the device's own call, on device paths:
  // "lang/en.dat" under \NAND\apps becomes "\NAND\apps\lang\en.dat". A folder that does not exist
  // sets `ec`, the loop does not start and nothing is marked, as when the package to protect is
  // Package::None. Subfolders themselves are not marked.
  std::error_code ec;
  const fs::path host = sim::HostPath(device, dir);
  // Gathered first and changed afterwards, so the walk is over before a file is touched.
  std::vector<std::u16string> files;
  for (auto it = fs::recursive_directory_iterator(host, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    std::string rel = it->path().lexically_relative(host).generic_string();
    std::replace(rel.begin(), rel.end(), '/', '\\');
    files.push_back(dir + u"\\" + sim::FromUtf8(rel));
  }
  sim::ScopedInstall installed(device);
  for (const auto& f : files)
    if (!SetFileAttributes(f.c_str(), FILE_ATTRIBUTE_READONLY)) throw Failure{"cannot make " + sim::ToUtf8(f) + " read-only"};
}

// What an earlier boot left at the name the update folder is set aside as.
void PutLeftover(const fs::path& root, const Shape& shape) {
  // Written through the host's file system, so the device's limit on path length does not apply
  // here. Leftover::None matches neither test and leaves nothing.
  const fs::path aside = root / "flashdisk" / "R718C-Update.del";
  if (shape.aside == Leftover::PlainFile) WriteAll(aside, Labelled("left over", 40, 50));
  // "\flashdisk\R718C-Update.del\" and three folders of 100 characters: 343 with the file
  if (shape.aside == Leftover::LongPath)
    WriteAll(aside / std::string(100, 'a') / std::string(100, 'b') / std::string(100, 'c') / "left-over.dat",
             Labelled("left over", 60, 51));
}

// A copy reports after each chunk, so with a chunk of one byte a 40000-byte file would mean 40000
// reports, each a place for a run to fail or be cut. Such shapes get files of a few bytes.
// RandomShape uses the same limit of 1024 when it picks the tiny package; keep the two in step.
bool SmallFiles(const Shape& shape) { return shape.package == Package::Tiny || shape.copyChunk < 1024; }

// The package a first boot installs, older than the one the shape brings.
void PutOldPackage(const fs::path& update, const Shape& shape) {
  // old.dll and old.wav are in no newer package, so they show whether files of the older version
  // outlive an update. old.dll has to be in both branches: InstallOlder takes it as proof that the
  // first boot worked.
  const fs::path package = update / "APP_DATA";
  if (SmallFiles(shape)) {
    WriteAll(package / "apps" / "LumTask.exe", Labelled("MZ LumTask 1", 12, 4));
    WriteAll(package / "apps" / "old.dll", Labelled("MZ old", 6, 6));
    WriteAll(package / "sound" / "click.wav", Labelled("RIFF 1", 6, 7));
    return;
  }
  WriteAll(package / "apps" / "LumTask.exe", Labelled("MZ LumTask build 140101\n", 40000, 4));
  WriteAll(package / "apps" / "helper.dll", Labelled("MZ helper 140101\n", 2000, 5));
  WriteAll(package / "apps" / "old.dll", Labelled("MZ a library the new build drops\n", 1000, 6));
  WriteAll(package / "sound" / "click.wav", Labelled("RIFF click 140101", 900, 7));
  WriteAll(package / "sound" / "old.wav", Labelled("RIFF a sound the new build drops", 500, 8));
  if (shape.package == Package::AllFolders) {
    WriteAll(package / "lumhelp" / "old.htm", Labelled("<p>help 140101", 300, 9));
    WriteAll(package / "manual" / "old" / "chapter.txt", Labelled("manual 140101", 400, 10));
  }
}

// A file under the package's apps whose device path is 255 characters in the update folder,
// so 259 once the folder is set aside as "R718C-Update.del": the longest a path may be.
void PutLongPath(const fs::path& package) {
  const std::string prefix = "\\flashdisk\\R718C-Update\\APP_DATA\\apps\\";
  const std::string dir(100, 'd');
  // The prefix has 38 characters and the folder 100, with one more for the backslash and four for
  // ".dat". That leaves 255 - 38 - 100 - 1 - 4 = 112 times 'f'. The other spelling of the update
  // folder is just as long, so the sum holds for it too.
  const std::string file = std::string(255 - prefix.size() - dir.size() - 1 - 4, 'f') + ".dat";
  WriteAll(package / "apps" / dir / file, Labelled("a file deep in the package", 300, 23));
}

void PutPackage(const fs::path& update, const Shape& shape) {
  const fs::path package = update / "APP_DATA";
  // Done before the switch so that it goes with any package, but not with Package::None, where it
  // would create a package the shape does not have.
  if (shape.longPaths && shape.package != Package::None) PutLongPath(package);
  switch (shape.package) {
    case Package::None:
      return;
    case Package::MainOnly:
      // The older package also has helper.dll and old.dll, so here an update has to shrink the
      // folder to one file.
      WriteAll(package / "apps" / "LumTask.exe", Labelled("MZ LumTask build 140416\n", 150000, 14));
      WriteAll(package / "sound" / "click.wav", Labelled("RIFF click 140416", 800, 17));
      return;
    case Package::Tiny:
      WriteAll(package / "apps" / "LumTask.exe", Labelled("MZ LumTask 2", 14, 14));
      WriteAll(package / "apps" / "lang" / "en.dat", Labelled("en 2", 5, 16));
      WriteAll(package / "sound" / "click.wav", Labelled("RIFF 2", 7, 17));
      return;
    case Package::AppsAndSound:
      // 150000 bytes: three chunks of a copy, so a cut can fall inside one
      WriteAll(package / "apps" / "LumTask.exe", Labelled("MZ LumTask build 140416\n", 150000, 14));
      WriteAll(package / "apps" / "helper.dll", Labelled("MZ helper 140416\n", 3000, 15));
      WriteAll(package / "apps" / "lang" / "en.dat", Labelled("English texts 140416\n", 700, 16));
      WriteAll(package / "sound" / "click.wav", Labelled("RIFF click 140416", 800, 17));
      WriteAll(package / "sound" / "welcome.wav", Labelled("RIFF welcome 140416", 70000, 18));
      return;
    case Package::AllFolders: {
      WriteAll(package / "apps" / "LumTask.exe", Labelled("MZ LumTask build 140416\n", 20000, 14));
      WriteAll(package / "apps" / "helper.dll", Labelled("MZ helper 140416\n", 3000, 15));
      WriteAll(package / "lumhelp" / "index.htm", Labelled("<p>help 140416", 900, 19));
      WriteAll(package / "lumhelp" / "en" / "keys.htm", Labelled("<p>keys 140416", 600, 20));
      WriteAll(package / "sound" / "click.wav", Labelled("RIFF click 140416", 800, 17));
      // A deep tree of many small files.
      fs::path dir = package / "manual";
      uint32_t seed = 100;
      // Six levels of eight files make 48, of 40 to 131 bytes. Each has its own seed, so no two
      // should hold the same content. `dir` goes one level down after its files are written, so
      // the last name, "part5", is never created.
      for (int depth = 0; depth < 6; ++depth) {
        for (int i = 0; i < 8; ++i)
          WriteAll(dir / ("page" + std::to_string(i) + ".txt"), Labelled("manual page", 40 + 13 * i, seed++));
        dir /= "part" + std::to_string(depth);
      }
      // These two lie outside apps, sound, lumhelp and manual, which makes them the loose content
      // that goes directly under \NAND.
      WriteAll(package / "readme.txt", Labelled("read me 140416", 200, 21));
      WriteAll(package / "fonts" / "braille.fnt", Labelled("font 140416", 500, 22));
      return;
    }
  }
}

// The length of a raw OS image that takes every good block from block 6 to the chip's end.
size_t FillingImageBytes(const Shape& shape) {
  // Counts blocks rather than entries of the bad list, so a block listed twice is taken off once.
  uint32_t good = 0;
  for (uint32_t b = NK_FIRST_BLOCK; b < shape.blocks; ++b)
    if (std::find(shape.bad.begin(), shape.bad.end(), b) == shape.bad.end()) ++good;
  // Without this check good - 1 would wrap round to a huge length.
  if (good == 0) throw Failure{"the shape leaves no good block for an OS image"};
  // The first block of the image holds NK_FIRST_BLOCK_BYTES, the others a full BLOCK_SIZE. On a
  // 16-block chip without bad blocks, 6 to 15 are good: the first block's bytes plus nine full
  // blocks.
  return NK_FIRST_BLOCK_BYTES + size_t(good - 1) * BLOCK_SIZE;
}

// The update folder's name as the shape writes it; the shell finds it whatever its case.
std::string UpdateFolderName(const Shape& shape) { return shape.otherCase ? "r718c-UPDATE" : "R718C-Update"; }

// Folders come into being only with a file in them, so a shape without boot loader, OS image and
// package gets no update folder at all. The MAC address file lies beside that folder, not in it.
void PutUpdate(const fs::path& root, const Shape& shape) {
  const fs::path update = root / "flashdisk" / UpdateFolderName(shape);
  if (shape.bootLoader) PutBootLoader(update, "140416", Pattern(40000, 12));
  // Two blocks follow the first, and the missing 5000 bytes leave the last one partly filled.
  // PageShort below ends exactly one page before the block does.
  if (shape.os == OsImage::ThreeBlocks)
    PutOsImage(update, "140416", Pattern(NK_FIRST_BLOCK_BYTES + 2 * BLOCK_SIZE - 5000, 13), kNewLaunch);
  if (shape.os == OsImage::FillsChip) PutOsImage(update, "140416", Pattern(FillingImageBytes(shape), 13), kNewLaunch);
  if (shape.os == OsImage::FullSize) PutOsImage(update, "140416", Pattern(44000000, 13), kNewLaunch);
  if (shape.os == OsImage::PageShort)
    PutOsImage(update, "140416", Pattern(NK_FIRST_BLOCK_BYTES + 2 * BLOCK_SIZE - PAGE_SIZE, 13), kNewLaunch);
  PutPackage(update, shape);
  if (shape.macFile) WriteAll(root / "flashdisk" / "K3_SysInfo" / "K3MacAddr", Bytes(kNewMac.begin(), kNewMac.end()));
}

// The file holds just the six address bytes; the serial number is in its name alone.
void PutSysInfo(const fs::path& root, const char* name, const std::array<uint8_t, 6>& mac) {
  WriteAll(root / "NAND" / name, Bytes(mac.begin(), mac.end()));
}

// What a first boot of the shell leaves from an older update: boot loader, OS image,
// applications and sounds, and the system-information file when the TOC holds the identity.
void InstallOlder(sim::Device& device, const fs::path& root, const Shape& shape) {
  // BuildShape has already written the older update here, always under the usual spelling, even if
  // the shape names its new folder otherwise.
  const fs::path update = root / "flashdisk" / "R718C-Update";
  // Whatever part of an identity the shape wants in the end, this boot runs with all of it or
  // none; PlaceIdentity cuts it down afterwards.
  StoreToc(device, shape.identity != Identity::None, shape.identity != Identity::None);
  {
    sim::ScopedInstall installed(device);
    ResetShellState();
    (void)TeskShellMain();
  }
  const bool sysInfo = shape.identity == Identity::None || fs::exists(root / "NAND" / "K3_1234567890.sys");
  // The shell's return value is not used; what the boot left decides. It must have asked for a
  // restart, removed the update folder, left the device's balance clean, written the
  // system-information file if there was an identity, and installed old.dll. A setup that fell
  // short would otherwise be swept as if it were an installed device.
  const bool installed = device.power().restart_requested && !fs::exists(update) && device.balance().clean() &&
                         sysInfo && fs::exists(root / "NAND" / "apps" / "old.dll");
  if (!installed) throw Failure{"the first boot of the device did not install its older update"};
  // The setup boot is not part of what is measured, so its journal entries are dropped.
  device.ClearJournal();
}

void RemoveSysFiles(const fs::path& root) {
  std::error_code ec;
  // Deletion waits until the search is over, because removing entries during a directory walk may
  // or may not change what the walk returns.
  std::vector<fs::path> found;
  for (auto it = fs::directory_iterator(root / "NAND", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    std::transform(name.begin(), name.end(), name.begin(), [](char c) { return char(std::tolower(c)); });
    // "k3_" and ".sys" take 7 characters, so a longer name has at least one character between
    // them; "K3_.sys" is left alone. The name was put in lower case above, so the spelling on the
    // disk does not matter.
    if (name.rfind("k3_", 0) == 0 && name.size() > 7 && name.substr(name.size() - 4) == ".sys") found.push_back(it->path());
  }
  for (const fs::path& f : found) fs::remove(f, ec);
}

// The identity of the shape, over what the device holds.
void PlaceIdentity(sim::Device& device, const fs::path& root, const Shape& shape) {
  // An installed device got its TOC from InstallOlder, so the cases that want the full identity
  // there write it only on a factory-fresh one.
  const bool factory = shape.before == Before::Factory;
  switch (shape.identity) {
    case Identity::SerialOnly:
    case Identity::MacOnly:
      // The first boot may have left a system-information file with the whole identity; it has to
      // go, or the missing half would still be on the device.
      StoreToc(device, shape.identity == Identity::SerialOnly, shape.identity == Identity::MacOnly);
      RemoveSysFiles(root);
      return;
    case Identity::StaleSysMac:
    case Identity::StaleSysName:
      if (factory) StoreToc(device, true, true);
      // Clears the correct file of the first boot, so that the stale one written next is the only
      // one.
      RemoveSysFiles(root);
      if (shape.identity == Identity::StaleSysMac)
        PutSysInfo(root, "K3_1234567890.sys", kOtherMac);
      else
        PutSysInfo(root, "K3_2222222222.sys", kOldMac);
      return;
    case Identity::Toc:
    case Identity::None:
      // With Identity::None nothing is written: a factory-fresh device stays without a TOC, and an
      // installed one has its cleared fields from InstallOlder.
      if (factory && shape.identity == Identity::Toc) StoreToc(device, true, true);
      return;
    case Identity::MacInSysOnly:
      // Clears the address in the TOC even after a first boot that had it, leaving the
      // system-information file as its one source.
      StoreToc(device, true, false);
      PutSysInfo(root, "K3_1234567890.sys", kOldMac);
      return;
    case Identity::TwoSysFiles:
      if (factory) StoreToc(device, true, true);
      // The first file agrees with the TOC, the second differs from it in both serial number and
      // address.
      PutSysInfo(root, "K3_1234567890.sys", kOldMac);
      PutSysInfo(root, "K3_2222222222.sys", kOtherMac);
      return;
    case Identity::ErasedToc:
      // Has to come after the first boot, which needs a TOC with the identity to install and pass
      // InstallOlder's checks.
      EraseToc(device);
      PutSysInfo(root, "K3_1234567890.sys", kOldMac);
      return;
  }
}

void BuildShape(const fs::path& dir, const Shape& shape) {
  // WriteAll makes missing parent folders, so any file put under \NAND would bring back the very
  // folder this shape is meant to lack. Such combinations are refused before anything is written.
  if (!shape.nandVolume && (shape.before == Before::Installed || shape.identity != Identity::Toc || shape.leftoverBackup))
    throw Failure{"a device without \\NAND is factory-fresh, with the identity in the TOC and nothing under \\NAND"};
  const sim::DeviceConfig config = ShapeConfig(shape);
  const fs::path root = dir / "fs";
  for (const char* name : {"update_start.wav", "updatefail.wav", "success.wav", "reboot.wav", "firmware.wav"})
    WriteAll(root / "windows" / name, Labelled("RIFF", 64, 1));
  if (shape.functionTest) WriteAll(root / "windows" / "R718CFunctionTest.exe", Labelled("MZ function test\n", 500, 30));
  if (shape.nandVolume) fs::create_directories(root / "NAND");
  fs::create_directories(root / "flashdisk");

  if (shape.before == Before::Installed) {
    const fs::path update = root / "flashdisk" / "R718C-Update";
    PutBootLoader(update, "140101", Pattern(30000, 2));
    PutOsImage(update, "140101", Pattern(NK_FIRST_BLOCK_BYTES + BLOCK_SIZE, 3), kOldLaunch);
    PutOldPackage(update, shape);
  } else if (shape.nandVolume) {
    // A factory-fresh device has a main application too, so that a boot without an update has
    // something to start. The folder is spelled "APPS" here and "apps" in the packages.
    WriteAll(root / "NAND" / "APPS" / "LumTask.exe", Labelled("MZ placeholder for the main application\n", 60, 31));
  }
  // The first boot runs without the function test key, so that it installs and reconciles.
  sim::DeviceConfig first = config;
  first.boot_key = 0;
  sim::Device device(first, root);
  // From here the order matters. The first boot removes its update folder, so the new one can only
  // follow it, and leftovers put down earlier would be met by that boot. Files are made read-only
  // only once they exist.
  if (shape.before == Before::Installed) InstallOlder(device, root, shape);
  PlaceIdentity(device, root, shape);
  if (shape.readOnlyApps) MakeReadOnly(device, u"\\NAND\\apps");
  if (shape.leftoverBackup) {
    WriteAll(root / "NAND" / "apps_bk" / "LumTask.exe", Labelled("MZ LumTask build 131201\n", 900, 40));
    WriteAll(root / "NAND" / "apps_bk" / "stale.dll", Labelled("MZ stale 131201\n", 300, 41));
  }
  PutUpdate(root, shape);
  PutLeftover(root, shape);
  if (shape.readOnlyPackage) MakeReadOnly(device, sim::FromUtf8("\\flashdisk\\" + UpdateFolderName(shape) + "\\APP_DATA"));

  std::ofstream toml(dir / "device.toml", std::ios::binary | std::ios::trunc);
  // Written from `config`, not `first`, so the function test key is back for the boots to come.
  // The description stands in a one-line TOML comment and must not contain a line break.
  toml << "# A device for `tesk sweep`: " << DescribeShape(shape) << ".\n" << sim::DeviceTomlText(config);
  toml.close();
  if (!toml) throw Failure{"cannot write " + (dir / "device.toml").string()};
  std::string error;
  // The TOC and the installed images live in the device's chip in memory until this call, so it
  // comes after the last step that changes them.
  if (!device.nand().Save(dir / "nand.img", &error)) throw Failure{(dir / "nand.img").string() + ": " + error};
}

// Takes the shape by value, so each entry of the list starts from its own default Shape and states
// only what differs.
Shape With(Shape s, const std::function<void(Shape&)>& change) {
  change(s);
  return s;
}

}  // namespace

const std::vector<NamedShape>& Shapes() {
  // Built once and kept to the end of the program, so the pointers FindShape returns stay valid.
  // The reference has to remain first, because MakeReferenceDevice takes the front entry.
  static const std::vector<NamedShape> shapes = {
      {"reference", "an older update installed; a new boot loader, OS image and package, a MAC address file", Shape{}},
      {"factory-fresh", "as `tesk init` leaves it, identity in the TOC only, with the full update",
       With({}, [](Shape& s) { s.before = Before::Factory; })},
      {"factory-no-mac-file", "factory-fresh, with the full update but no MAC address file",
       With({}, [](Shape& s) {
         s.before = Before::Factory;
         s.macFile = false;
       })},
      {"factory-mac-file-only", "factory-fresh without serial number or TOC, a MAC address file and the full update",
       With({}, [](Shape& s) {
         s.before = Before::Factory;
         s.identity = Identity::None;
       })},
      {"factory-blank", "as `tesk init` leaves it without an identity, and nothing to update",
       With({}, [](Shape& s) {
         // Every part of an update is switched off, so a boot finds nothing to install and no
         // identity to reconcile.
         s.before = Before::Factory;
         s.identity = Identity::None;
         s.macFile = s.bootLoader = false;
         s.os = OsImage::None;
         s.package = Package::None;
       })},
      {"no-identity", "the reference without any identity: no serial number, no MAC address anywhere",
       With({}, [](Shape& s) {
         s.identity = Identity::None;
         s.macFile = false;
       })},
      {"mac-in-sys-only", "the serial number in the TOC, the MAC address only in the system-information file",
       With({}, [](Shape& s) { s.identity = Identity::MacInSysOnly; })},
      {"two-sys-files", "two system-information files of different serial numbers",
       With({}, [](Shape& s) { s.identity = Identity::TwoSysFiles; })},
      {"erased-toc", "the TOC page erased, the identity in the system-information file",
       With({}, [](Shape& s) { s.identity = Identity::ErasedToc; })},
      {"content-only", "a package alone: all four content folders, a deep tree of many small files, loose files",
       With({}, [](Shape& s) {
         s.package = Package::AllFolders;
         s.bootLoader = false;
         s.os = OsImage::None;
       })},
      {"read-only-apps", "the installed applications are read-only files",
       With({}, [](Shape& s) { s.readOnlyApps = true; })},
      {"leftover-backup", "a \\NAND\\apps_bk left by an earlier boot", With({}, [](Shape& s) { s.leftoverBackup = true; })},
      {"bad-in-image", "bad blocks 6, 9 and 10 among the blocks the OS image takes",
       With({}, [](Shape& s) { s.bad = {6, 9, 10}; })},
      {"reversed", "searches return names in reverse order", With({}, [](Shape& s) { s.order = sim::Order::Reversed; })},
      {"shuffled", "searches return names shuffled", With({}, [](Shape& s) {
         s.order = sim::Order::Shuffled;
         s.orderSeed = 5;
       })},
      {"copy-chunk-1", "a file copy reports after every byte (a small package)",
       With({}, [](Shape& s) {
         // With one report for each byte, the main application of 14 bytes already gives 14
         // reports; the usual 150000 would make the sweep endless in practice.
         s.copyChunk = 1;
         s.package = Package::Tiny;
       })},
      {"fills-chip", "a 16-block chip whose every good block from block 6 on the OS image takes",
       With({}, [](Shape& s) {
         s.blocks = 16;
         s.os = OsImage::FillsChip;
       })},
      {"function-test", "the function test boot key, and the function test program there",
       With({}, [](Shape& s) { s.functionTest = true; })},
      // Where the update folder cannot be set aside as "R718C-Update.del".
      {"aside-long-path", "a \\flashdisk\\R718C-Update.del left by an earlier boot, holding a path too long to delete",
       With({}, [](Shape& s) { s.aside = Leftover::LongPath; })},
      {"aside-plain-file", "a plain file \\flashdisk\\R718C-Update.del",
       With({}, [](Shape& s) { s.aside = Leftover::PlainFile; })},
      // Identities the TOC holds in part, or that a stale system-information file contradicts.
      {"serial-only-toc", "the serial number alone in the TOC, no system-information file, no MAC address file",
       With({}, [](Shape& s) {
         s.identity = Identity::SerialOnly;
         s.macFile = false;
       })},
      {"mac-only-toc", "the MAC address alone in the TOC, no system-information file, no MAC address file",
       With({}, [](Shape& s) {
         s.identity = Identity::MacOnly;
         s.macFile = false;
       })},
      {"mac-only-toc-mac-file", "the MAC address alone in the TOC, no system-information file, a MAC address file",
       With({}, [](Shape& s) { s.identity = Identity::MacOnly; })},
      {"stale-sys-mac", "an OS image alone; the system-information file holds another MAC address than the TOC",
       With({}, [](Shape& s) {
         s.identity = Identity::StaleSysMac;
         // With no MAC address file, the TOC and the stale file are the only two sources, and they
         // disagree.
         s.macFile = s.bootLoader = false;
         s.package = Package::None;
       })},
      {"stale-sys-name", "an OS image alone; the one system-information file is named by another serial number",
       With({}, [](Shape& s) {
         s.identity = Identity::StaleSysName;
         s.macFile = s.bootLoader = false;
         s.package = Package::None;
       })},
      {"two-sys-files-os-only", "an OS image alone, two system-information files, no MAC address file",
       With({}, [](Shape& s) {
         s.identity = Identity::TwoSysFiles;
         s.macFile = s.bootLoader = false;
         s.package = Package::None;
       })},
      // Packages and updates at their edges.
      {"long-paths", "a package file whose path set aside is 259 characters",
       With({}, [](Shape& s) { s.longPaths = true; })},
      {"read-only-package", "the package's files are read-only",
       With({}, [](Shape& s) { s.readOnlyPackage = true; })},
      {"read-only-package-and-apps", "the package's files and the installed applications are read-only",
       With({}, [](Shape& s) { s.readOnlyPackage = s.readOnlyApps = true; })},
      {"main-only", "a package whose apps holds LumTask.exe alone",
       With({}, [](Shape& s) { s.package = Package::MainOnly; })},
      {"boot-loader-only", "an update of the boot loader alone",
       With({}, [](Shape& s) {
         s.macFile = false;
         s.os = OsImage::None;
         s.package = Package::None;
       })},
      {"other-case", "the update folder named \"r718c-UPDATE\"", With({}, [](Shape& s) { s.otherCase = true; })},
      {"page-short", "an OS image of three blocks whose last ends a page short",
       With({}, [](Shape& s) { s.os = OsImage::PageShort; })},
      {"bad-from-6", "bad blocks 6, 7 and 8, where the OS image starts",
       With({}, [](Shape& s) { s.bad = {6, 7, 8}; })},
      {"full-size", "the reference on a 1024-block chip with an OS image of 44 MB (not in the table's sweeps)",
       With({}, [](Shape& s) {
         s.blocks = 1024;
         s.os = OsImage::FullSize;
       }),
       true},
  };
  return shapes;
}

// Compares the whole name, case included, and gives nullptr for one that is not in the list.
const NamedShape* FindShape(const std::string& name) {
  for (const NamedShape& s : Shapes())
    if (name == s.name) return &s;
  return nullptr;
}

Shape RandomShape(uint64_t seed) {
  // A seed has to give the same shape each time, or a miss could not be repeated. The standard
  // fixes this generator's numbers, while its distributions may differ between libraries, hence
  // the plain remainder. Adding, removing or moving a draw below changes the shapes that existing
  // seeds stand for.
  std::mt19937_64 r(seed);
  auto pick = [&r](uint64_t n) { return r() % n; };
  Shape s;
  // Repeated entries are weights: no image and three blocks come up two times in six, the other
  // two once each. The 44 MB image is left out.
  static constexpr OsImage kImages[] = {OsImage::None,        OsImage::None,      OsImage::ThreeBlocks,
                                        OsImage::ThreeBlocks, OsImage::FillsChip, OsImage::PageShort};
  s.os = kImages[pick(6)];
  // The image is drawn first because a filling one fixes the chip at 16 blocks, and then no size
  // is drawn.
  s.blocks = s.os == OsImage::FillsChip ? 16 : (pick(3) == 0 ? 128 : 64);
  s.bad.clear();
  for (uint64_t n = pick(3); n > 0; --n) {
    // Blocks 6 to 17 on the larger chips; on 16 blocks the minimum is 10, so 6 to 15. With at most
    // two bad blocks, FillingImageBytes still finds at least eight good ones. A block drawn twice
    // is entered once.
    const uint32_t b = uint32_t(NK_FIRST_BLOCK + pick(std::min<uint32_t>(s.blocks - NK_FIRST_BLOCK, 12)));
    if (std::find(s.bad.begin(), s.bad.end(), b) == s.bad.end()) s.bad.push_back(b);
  }
  std::sort(s.bad.begin(), s.bad.end());
  s.before = pick(2) == 0 ? Before::Installed : Before::Factory;
  s.identity = static_cast<Identity>(pick(kIdentities));
  s.macFile = pick(2) == 0;
  s.bootLoader = pick(2) == 0;
  static constexpr Package kPackages[] = {Package::None, Package::AppsAndSound, Package::AllFolders, Package::Tiny,
                                          Package::MainOnly};
  s.package = kPackages[pick(5)];
  // A factory-fresh device has no installed applications to protect, and skips the draw as well.
  s.readOnlyApps = s.before == Before::Installed && pick(4) == 0;
  s.leftoverBackup = pick(4) == 0;
  // One shape in eight gets the long path, one in eight the plain file, and the other six neither.
  const uint64_t leftover = pick(8);
  s.aside = leftover == 0 ? Leftover::LongPath : leftover == 1 ? Leftover::PlainFile : Leftover::None;
  s.longPaths = pick(5) == 0;
  s.readOnlyPackage = pick(4) == 0;
  s.otherCase = pick(6) == 0;
  static constexpr sim::Order kOrders[] = {sim::Order::Sorted, sim::Order::Reversed, sim::Order::Shuffled};
  s.order = kOrders[pick(3)];
  s.orderSeed = s.order == sim::Order::Shuffled ? uint32_t(r()) : 0;
  static constexpr uint32_t kChunks[] = {1, 4096, 64 * 1024, 64 * 1024};
  s.copyChunk = kChunks[pick(4)];
  // A package drawn above may be far too large for single-byte chunks. No package stays no
  // package.
  if (s.copyChunk < 1024 && s.package != Package::None) s.package = Package::Tiny;
  s.functionTest = pick(6) == 0;
  s.binfsTooSmall = pick(2) == 0;
  return s;
}

std::string DescribeShape(const Shape& s) {
  std::string out = std::to_string(s.blocks) + " blocks, bad ";
  if (s.bad.empty()) out += "none";
  for (size_t i = 0; i < s.bad.size(); ++i) out += (i == 0 ? "" : " ") + std::to_string(s.bad[i]);
  out += s.before == Before::Installed ? "; an older update installed" : "; factory-fresh";
  // This table and the ones below are indexed by the enum's numeric value, so their order must
  // follow the enum. A new value needs its text at the same position.
  static const char* kWhere[kIdentities] = {"identity in the TOC",
                                             "no identity",
                                             "MAC address only in the .sys file",
                                             "two .sys files",
                                             "TOC erased, identity in the .sys file",
                                             "serial number alone in the TOC, no .sys file",
                                             "MAC address alone in the TOC, no .sys file",
                                             "the .sys file holds another MAC address",
                                             "the .sys file named by another serial number"};
  out += std::string("; ") + kWhere[int(s.identity)];
  if (s.macFile) out += "; a MAC address file";
  out += s.bootLoader ? "; a boot loader" : "";
  static const char* kImage[] = {"", "; an OS image of three blocks", "; an OS image that fills the chip",
                                 "; an OS image of 44 MB", "; an OS image a page short of three blocks"};
  out += kImage[int(s.os)];
  static const char* kPackage[] = {"", "; a package of apps and sound", "; a package of all four folders and loose files",
                                   "; a tiny package", "; a package of LumTask.exe and sound"};
  out += kPackage[int(s.package)];
  if (s.readOnlyApps) out += "; read-only applications";
  if (s.leftoverBackup) out += "; a leftover apps_bk";
  if (s.aside == Leftover::LongPath) out += "; a leftover R718C-Update.del holding a path too long to delete";
  if (s.aside == Leftover::PlainFile) out += "; a plain file R718C-Update.del";
  if (s.longPaths) out += "; a package path of 259 characters set aside";
  if (s.readOnlyPackage) out += "; a read-only package";
  if (s.otherCase) out += "; the update folder in another case";
  static const char* kOrder[] = {"as stored", "sorted", "reversed", "shuffled"};
  out += std::string("; searches ") + kOrder[int(s.order)];
  if (s.order == sim::Order::Shuffled) out += " (seed " + std::to_string(s.orderSeed) + ")";
  out += "; copy chunk " + std::to_string(s.copyChunk);
  if (s.functionTest) out += "; the function test key";
  out += s.binfsTooSmall ? "; BINFS too small" : "";
  out += s.nandVolume ? "" : "; no \\NAND";
  return out;
}

void MakeShapeDevice(const fs::path& dir, const Shape& shape) {
  std::error_code ec;
  const std::string exists = dir.string() + " already exists; a device for the sweeps is made in a new folder";
  // Asks about the name itself without following a link, so even a dangling link counts as taken.
  if (fs::exists(fs::symlink_status(dir, ec))) throw Failure{exists, kExitBadUsage};
  if (dir.has_parent_path()) fs::create_directories(dir.parent_path(), ec);  // as before: parents made
  // Declared outside the block below, so that it guards the folder for the whole build and not
  // just while signals are held.
  Temporary made;
  {
    const SignalsHeld held;  // made and registered as one step
    if (::mkdir(dir.c_str(), 0777) != 0) {
      // The test above can be out of date by now; mkdir decides, and a folder that appeared in
      // between gives the same answer as one found at first.
      if (errno == EEXIST) throw Failure{exists, kExitBadUsage};
      throw Failure{"cannot make " + dir.string() + ": " + std::strerror(errno)};
    }
    made = Temporary(dir);
  }
  try {
    // Held while the device is half built, and released at the end of the try block, also before
    // the handler below removes the folder.
    const DeviceLock lock = LockDevice(dir, LockKind::Exclusive, false);
    BuildShape(dir, shape);
  } catch (...) {
    // Reached only after this call made the folder itself, so nothing that was there before can be
    // deleted. An error in removing it does not replace the one being thrown.
    fs::remove_all(dir, ec);
    throw;
  }
  // Only a finished device is released from the guard; until here the folder counts as temporary.
  made.Drop();
}

}  // namespace tesk::sweep

namespace tesk::sweep {

void MakeReferenceDevice(const std::filesystem::path& dir) { MakeShapeDevice(dir, Shapes().front().shape); }

}  // namespace tesk::sweep

namespace tesk::sweep {

std::vector<RandomDevice> SweepRandom(const RandomOptions& options,
                                      const std::function<void(const RandomDevice&)>& each) {
  // mkdtemp replaces the X's in this very string, so the path is taken from it only after the
  // call.
  std::string templ = (std::filesystem::temp_directory_path() / "tesk-random-XXXXXX").string();
  Temporary guard;
  {
    const SignalsHeld held;  // made and registered as one step
    if (::mkdtemp(templ.data()) == nullptr) throw Failure{"cannot make a temporary folder for the devices"};
    guard = Temporary(templ);
  }
  const std::filesystem::path scratch = templ;
  std::vector<RandomDevice> out;
  try {
    for (uint64_t i = 0; i < options.count; ++i) {
      const auto start = std::chrono::steady_clock::now();
      RandomDevice r;
      // Seeds run on from options.seed, so any one device can be made again alone by starting at
      // its seed with a count of 1.
      r.seed = options.seed + i;
      r.shape = RandomShape(r.seed);
      const std::filesystem::path dir = scratch / std::to_string(r.seed);
      MakeShapeDevice(dir, r.shape);
      // An `every` of 0 counts as 1, which runs everything. The offset moves the sample from seed
      // to seed: with every = 10 and seed 3, calls 7, 17, 27 and so on are run. The first call,
      // the last and the run past it are always in.
      const uint64_t every = std::max<uint64_t>(options.every, 1), offset = r.seed % every;
      Options o;
      o.jobs = options.jobs;
      o.faultSample = [=](sim::Fault, uint64_t k, uint64_t count) {
        return k == 1 || k >= count || (k + offset) % every == 0;
      };
      o.cutSample = [=](uint64_t k, uint64_t count) { return k == 1 || k >= count || (k + offset) % every == 0; };
      const FaultSweep f = SweepFaults(dir, o);
      const PowerSweep p = SweepPower(dir, o);
      r.faultRuns = f.runs;
      r.powerRuns = p.runs;
      r.faultMisses = f.misses;
      r.powerMisses = p.misses;
      // Both sweeps add to the same map, so a hazard met in each shows the sum.
      for (const auto& [name, n] : f.hazards) r.hazards[name] += n;
      for (const auto& [name, n] : p.hazards) r.hazards[name] += n;
      std::error_code ec;
      // Each device goes before the next is made, so the scratch folder holds one at a time.
      std::filesystem::remove_all(dir, ec);
      r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      // Told as soon as the device is done, and before the move below empties `r`. The callback
      // may be left out.
      if (each) each(r);
      out.push_back(std::move(r));
    }
  } catch (...) {
    // A failure in any device, or in the callback, ends the whole series: the scratch folder is
    // removed and the results gathered so far are not returned.
    std::error_code ec;
    std::filesystem::remove_all(scratch, ec);
    throw;
  }
  std::error_code ec;
  std::filesystem::remove_all(scratch, ec);
  return out;
}

}  // namespace tesk::sweep
