// tesk init: a new simulated device folder, as the device leaves the factory.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/common.h"
#include "flash/flash.h"
#include "sim/folder.h"
#include "sim/nand.h"
#include "sim/sim.h"
#include "toc/toc.h"
#include "tools/commands.h"
#include "tools/device_lock.h"
#include "tools/interrupt.h"
#include "tools/terminal.h"

namespace tesk {
namespace {

namespace fs = std::filesystem;

constexpr uint32_t kMinBlocks = 7;  // boot loader 0-4, TOC 5, OS image from 6
constexpr uint32_t kMaxBlocks = 65536;
constexpr std::array<const char*, 5> kSoundFiles{"update_start.wav", "updatefail.wav", "success.wav", "reboot.wav",
                                                 "firmware.wav"};
// Programs are recorded, not run: any file stands in for the main application.
constexpr char kStub[] = "MZ TeskShell simulator: placeholder for the main application\n";
constexpr uint32_t kToneMs = 20;

struct InitOptions {
  std::string device;
  uint32_t blocks = 1024;
  std::vector<uint32_t> bad;
  std::optional<std::string> serial;
  std::optional<std::string> mac;
};

// What the TOC holds of the identity; a part left out stays all zero, which the shell reads as
// missing.
struct Identity {
  std::optional<std::array<uint8_t, 10>> digits;
  std::optional<std::array<uint8_t, 6>> mac;
  bool any() const { return digits || mac; }
};

std::array<uint8_t, 10> ParseSerial(const std::string& text) {
  std::array<uint8_t, 10> digits{};
  bool ok = text.size() == digits.size();
  for (size_t i = 0; ok && i < digits.size(); ++i) {
    ok = text[i] >= '0' && text[i] <= '9';
    if (ok) digits[i] = uint8_t(text[i] - '0');
  }
  if (!ok) throw Failure{"--serial: \"" + text + "\" is not exactly ten digits", kExitBadUsage};
  if (std::all_of(digits.begin(), digits.end(), [](uint8_t d) { return d == 0; }))
    throw Failure{"--serial: 0000000000 reads as no serial number to the shell; leave --serial out instead",
                  kExitBadUsage};
  return digits;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::array<uint8_t, 6> ParseMac(const std::string& text) {
  std::array<uint8_t, 6> mac{};
  bool ok = text.size() == 17;
  for (size_t i = 0; ok && i < mac.size(); ++i) {
    const int hi = HexDigit(text[3 * i]), lo = HexDigit(text[3 * i + 1]);
    ok = hi >= 0 && lo >= 0 && (i == 5 || text[3 * i + 2] == ':');
    if (ok) mac[i] = uint8_t(hi << 4 | lo);
  }
  if (!ok) throw Failure{"--mac: \"" + text + "\" is not six hex octets as AA:BB:CC:DD:EE:FF", kExitBadUsage};
  if (std::all_of(mac.begin(), mac.end(), [](uint8_t b) { return b == 0; }))
    throw Failure{"--mac: 00:00:00:00:00:00 reads as no MAC address to the shell; leave --mac out instead",
                  kExitBadUsage};
  return mac;
}

void CheckGeometry(const InitOptions& o) {
  if (o.blocks < kMinBlocks || o.blocks > kMaxBlocks)
    throw Failure{"--blocks: " + std::to_string(o.blocks) + " is out of range (" + std::to_string(kMinBlocks) +
                      " to " + std::to_string(kMaxBlocks) + ")",
                  kExitBadUsage};
  for (uint32_t b : o.bad)
    if (b >= o.blocks)
      throw Failure{"--bad: block " + std::to_string(b) + " is not on a chip of " + std::to_string(o.blocks) +
                        " blocks",
                    kExitBadUsage};
}

bool IsBad(const InitOptions& o, uint32_t block) { return std::find(o.bad.begin(), o.bad.end(), block) != o.bad.end(); }

// A factory-bad block where the shell keeps its own images is allowed, so that a test can set
// it up, but says what it breaks: what an update boot of such a chip shows.
void WarnAboutSystemBlocks(const InitOptions& o) {
  if (IsBad(o, EBOOT_FIRST_BLOCK))
    Warn("block 0 is bad: every boot loader update fails at its first erase (the OS image still goes in)");
  std::string boot;
  int count = 0;
  for (uint32_t b = EBOOT_FIRST_BLOCK + 1; b < EBOOT_FIRST_BLOCK + EBOOT_BLOCKS; ++b)
    if (IsBad(o, b)) boot += (count++ == 0 ? "" : ", ") + std::to_string(b);
  if (count > 0)
    Warn((count > 1 ? "blocks " + boot + " are" : "block " + boot + " is") +
         " bad: the device refuses every boot loader update (it needs blocks 1 to 4 good)");
  if (IsBad(o, TOC_BLOCK))
    Warn("block 5 is bad: the device cannot keep a TOC, so an OS image update is written but never recorded");
}

// A short PCM WAV: 8 kHz, mono, 16-bit, a quiet 440 Hz square tone.
std::vector<uint8_t> ToneWav(uint32_t ms) {
  constexpr uint32_t kRate = 8000;
  const uint32_t samples = kRate * ms / 1000;
  const uint32_t dataBytes = samples * 2;
  std::vector<uint8_t> w;
  w.reserve(44 + dataBytes);
  auto text = [&w](const char* s) { w.insert(w.end(), s, s + 4); };
  auto le = [&w](uint32_t v, int n) {
    for (int i = 0; i < n; ++i) w.push_back(uint8_t(v >> (8 * i)));
  };
  text("RIFF");
  le(36 + dataBytes, 4);
  text("WAVE");
  text("fmt ");
  le(16, 4);         // fmt chunk size
  le(1, 2);          // PCM
  le(1, 2);          // mono
  le(kRate, 4);
  le(kRate * 2, 4);  // bytes a second
  le(2, 2);          // block align
  le(16, 2);         // bits a sample
  text("data");
  le(dataBytes, 4);
  for (uint32_t i = 0; i < samples; ++i) le((i * 440 * 2 / kRate) % 2 == 0 ? 0x0400 : 0xFC00, 2);
  return w;
}

// The bytes init writes at `rel` under fs/, or none for a folder it makes (empty below
// flashdisk).
std::optional<std::vector<uint8_t>> InitFile(const std::string& rel) {
  if (rel == "NAND/APPS/LumTask.exe") return std::vector<uint8_t>(kStub, kStub + sizeof kStub - 1);
  for (const char* name : kSoundFiles)
    if (rel == std::string("windows/") + name) return ToneWav(kToneMs);
  return std::nullopt;
}

void WriteBytes(const fs::path& file, const std::vector<uint8_t>& bytes) {
  std::ofstream f(file, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  f.close();
  if (!f) throw Failure{"cannot write " + file.string()};
}

void MakeDir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) throw Failure{"cannot make " + dir.string() + ": " + ec.message()};
}

void MakeFileSystem(const fs::path& root) {
  MakeDir(root / "flashdisk");
  MakeDir(root / "NAND" / "APPS");
  MakeDir(root / "windows");
  WriteBytes(root / "NAND" / "APPS" / "LumTask.exe", *InitFile("NAND/APPS/LumTask.exe"));
  for (const char* name : kSoundFiles) WriteBytes(root / "windows" / name, ToneWav(kToneMs));
}

// The default TOC with the identity, stored by the shell's own TOC_Write.
void StoreIdentity(sim::Device& device, const Identity& id) {
  sim::ScopedInstall installed(device);
  ResetShellState();
  HANDLE hFlash = CreateFile(FLASH_DEVICE_NAME, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (hFlash == INVALID_HANDLE_VALUE) throw Failure{"the NAND driver DSK1: cannot be opened"};
  TOC_Init();
  BootCfg& cfg = *g_State.g_pBootCfg;
  if (id.digits)
    for (size_t i = 0; i < id.digits->size(); ++i) cfg.SerialNumber[6 + i] = (*id.digits)[i];
  if (id.mac)
    for (size_t i = 0; i < 3; ++i) cfg.MacAddress[i] = WORD((*id.mac)[2 * i] | (*id.mac)[2 * i + 1] << 8);
  const BOOL written = TOC_Write(hFlash);
  CloseHandle(hFlash);
  if (!written) {
    // The shell's last error line says which step failed.
    std::string why;
    for (const auto& line : device.LogLines())
      if (line.find(u"ERROR") != std::u16string::npos) why = VisibleLine(sim::ToUtf8(line));
    throw Failure{"the TOC could not be written to block 5 of the NAND" + (why.empty() ? "" : " (" + why + ")")};
  }
}

void MakeDevice(const InitOptions& o, const Identity& id) {
  const fs::path dir = o.device;
  sim::DeviceConfig config;
  config.nand.blocks = o.blocks;
  config.nand.bad = o.bad;
  MakeDir(dir);
  {
    std::ofstream toml(dir / "device.toml", std::ios::binary | std::ios::trunc);
    toml << sim::DeviceTomlText(config);
    toml.close();
    if (!toml) throw Failure{"cannot write " + (dir / "device.toml").string()};
  }
  MakeFileSystem(dir / "fs");
  // A fresh chip: opening the folder would ask for a nand.img, which is what this makes. The
  // erased chip is written out first and the TOC then goes through to it, as on a boot.
  sim::Device device(std::move(config), dir / "fs");
  const fs::path image = dir / "nand.img";
  std::string error;
  ProgressLine progress("init: writing " + image.string(), "blocks", true);
  if (!device.nand().Save(image, &error, std::ref(progress)) ||
      !device.nand().Open(image, sim::ImageMode::WriteThrough, &error))
    throw Failure{image.string() + ": " + error};
  if (id.any()) StoreIdentity(device, id);
}

bool InitFolder(const std::string& rel) {
  return rel == "flashdisk" || rel == "NAND" || rel == "NAND/APPS" || rel == "windows";
}

// The first entry of a leftover that an init did not make as it stands ("" when there is none):
// a file of a user's in fs/, a changed file, a device.toml init did not write.
std::string ForeignEntry(const fs::path& dir) {
  std::error_code ec;
  if (fs::exists(fs::symlink_status(dir / "device.toml", ec))) {
    std::ifstream f(dir / "device.toml", std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    sim::DeviceConfig config;
    std::string error;
    if (!fs::is_regular_file(fs::symlink_status(dir / "device.toml", ec)) ||
        !sim::ParseDeviceToml(text, &config, &error) || sim::DeviceTomlText(config) != text)
      return "device.toml";
  }
  const fs::path root = dir / "fs";
  if (!fs::exists(fs::symlink_status(root, ec))) return "";
  if (!fs::is_directory(fs::symlink_status(root, ec))) return "fs";
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string rel = it->path().lexically_relative(root).generic_string();
    const fs::file_status st = it->symlink_status(ec);
    if (fs::is_directory(st) && InitFolder(rel)) continue;
    const std::optional<std::vector<uint8_t>> made = InitFile(rel);
    // An init stopped in a write leaves that file short: a prefix of its bytes.
    if (!made || !fs::is_regular_file(st)) return "fs/" + rel;
    std::vector<uint8_t> held;
    {
      std::ifstream f(it->path(), std::ios::binary);
      held.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }
    if (held.size() > made->size() || !std::equal(held.begin(), held.end(), made->begin())) return "fs/" + rel;
  }
  return ec ? "fs" : "";
}

// What an init stopped before its end (killed, the host down) leaves: the chip still under its
// work name and nothing but what init makes beside it. A folder holding anything more is the
// user's and is never taken (ForeignEntry looks inside).
bool InitLeftover(const fs::path& dir) {
  std::error_code ec;
  if (!fs::is_regular_file(dir / "nand.img.tmp", ec) || fs::exists(fs::symlink_status(dir / "nand.img", ec)))
    return false;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name != "device.toml" && name != "fs" && name != "nand.img.tmp") return false;
  }
  return !ec;
}

// The new device folder, made and locked; an init's own leftover is locked, then emptied. The
// folder is removed again when a signal stops the init.
std::pair<DeviceLock, Temporary> ClaimFolder(const fs::path& dir) {
  const std::string exists =
      dir.string() + " already exists; tesk init makes a new device folder and changes nothing there";
  std::error_code ec;
  if (fs::exists(fs::symlink_status(dir, ec))) {
    if (!fs::is_directory(fs::symlink_status(dir, ec)) || !InitLeftover(dir)) throw Failure{exists, kExitBadUsage};
    DeviceLock lock = LockDevice(dir, LockKind::Exclusive, false);  // an init still at work keeps it
    if (!InitLeftover(dir)) throw Failure{exists, kExitBadUsage};
    if (const std::string foreign = ForeignEntry(dir); !foreign.empty())
      throw Failure{dir.string() + " holds what an interrupted tesk init left, and " + (dir / foreign).string() +
                        ", which tesk init did not make: nothing removed; move what you keep out of it and remove "
                        "the folder, or give another DEVICE",
                    kExitBadUsage};
    Warn(dir.string() + " holds what an interrupted tesk init left (nand.img.tmp, no nand.img): removed, and made anew");
    Temporary ours(dir);
    for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
      fs::remove_all(it->path(), ec);
    return {std::move(lock), std::move(ours)};
  }
  if (dir.empty()) throw Failure{"DEVICE: an empty path names no folder; give the device folder to make", kExitBadUsage};
  Temporary ours;
  if (dir.has_parent_path()) fs::create_directories(dir.parent_path(), ec);  // as before: parents made
  {
    const SignalsHeld held;  // made and registered as one step
    if (::mkdir(dir.c_str(), 0777) != 0) {
      if (errno == EEXIST) throw Failure{exists, kExitBadUsage};
      throw Failure{"cannot make " + dir.string() + ": " + std::strerror(errno)};
    }
    ours = Temporary(dir);
  }
  return {LockDevice(dir, LockKind::Exclusive, false), std::move(ours)};
}

std::string TocText(const Identity& id) {
  if (id.digits && id.mac) return "TOC written with serial number and MAC address";
  if (id.digits) return "TOC written with a serial number and no MAC address";
  if (id.mac) return "TOC written with a MAC address and no serial number";
  return "TOC page erased";
}

// One bad block given twice is still one block.
std::vector<uint32_t> Unique(std::vector<uint32_t> bad) {
  std::sort(bad.begin(), bad.end());
  for (auto it = std::adjacent_find(bad.begin(), bad.end()); it != bad.end(); it = std::adjacent_find(it + 1, bad.end()))
    Warn("--bad: block " + std::to_string(*it) + " is given more than once; it is one bad block");
  bad.erase(std::unique(bad.begin(), bad.end()), bad.end());
  return bad;
}

void RunInit(InitOptions o) {
  o.bad = Unique(std::move(o.bad));
  CheckGeometry(o);
  Identity id;
  if (o.serial) id.digits = ParseSerial(*o.serial);
  if (o.mac) id.mac = ParseMac(*o.mac);
  if (id.any() && IsBad(o, TOC_BLOCK))
    throw Failure{std::string(o.serial ? "--serial" : "--mac") +
                      " needs a TOC, and block 5, where the TOC lies, is in --bad: the device could not keep it",
                  kExitBadUsage};
  std::error_code ec;
  auto [lock, ours] = ClaimFolder(o.device);
  WarnAboutSystemBlocks(o);
  try {
    MakeDevice(o, id);
  } catch (...) {
    fs::remove_all(o.device, ec);  // ours: it did not exist before
    throw;
  }
  ours.Drop();
  std::printf("made device %s: %u blocks, %s\n", o.device.c_str(), o.blocks, TocText(id).c_str());
}

const Command kInit(10, [](CLI::App& app, int* status) {
  auto opts = std::make_shared<InitOptions>();
  CLI::App* cmd = app.add_subcommand(
      "init", "Make a new device folder as the device leaves the factory: device.toml, fs/ (flashdisk, "
              "NAND\\APPS\\LumTask.exe, the sound files in windows) and nand.img, erased or, with --serial "
              "or --mac, holding a TOC with what is given.");
  cmd->footer(
      "A TOC with only one of --serial and --mac holds zeros for the other, which the shell reads as missing: "
      "that sets up each row of the identity stage's table. Bad blocks among 0 to 5 are accepted with a "
      "warning of what they break; with block 5 bad there is no TOC, so --serial and --mac are refused. "
      "What an interrupted init left (nand.img.tmp and no nand.img) is made anew only when it holds nothing "
      "init did not make: a file added to fs/, a changed one or an edited device.toml is named, and nothing is "
      "removed (exit status 2).");
  cmd->add_option("DEVICE", opts->device, "device folder to make (must not exist)")->required();
  cmd->add_option("--blocks", opts->blocks, "NAND size in blocks of 64 pages (7 to 65536; default 1024)")
      ->check(WholeNumber("a number of blocks", kMinBlocks, kMaxBlocks));
  cmd->add_option("--bad", opts->bad, "factory-bad blocks, e.g. --bad 9,40")
      ->delimiter(',')
      ->check(WholeNumber("a block number", 0, kMaxBlocks - 1));
  cmd->add_option("--serial", opts->serial, "serial number, exactly ten digits, written into the TOC");
  cmd->add_option("--mac", opts->mac, "MAC address AA:BB:CC:DD:EE:FF, written into the TOC");
  cmd->callback([opts, status] {
    RunInit(*opts);
    *status = kExitDone;
  });
});

}  // namespace
}  // namespace tesk
