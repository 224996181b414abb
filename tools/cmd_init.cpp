// tesk init: a new simulated device folder, as the device leaves the factory.
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/common.h"
#include "flash/flash.h"
#include "sim/folder.h"
#include "sim/nand.h"
#include "sim/sim.h"
#include "toc/toc.h"
#include "tools/commands.h"

namespace tesk {
namespace {

namespace fs = std::filesystem;

constexpr uint32_t kMinBlocks = 7;  // boot loader 0-4, TOC 5, OS image from 6
constexpr uint32_t kMaxBlocks = 65536;
constexpr std::array<const char*, 5> kSoundFiles{"update_start.wav", "updatefail.wav", "success.wav", "reboot.wav",
                                                 "firmware.wav"};

struct InitOptions {
  std::string device;
  uint32_t blocks = 1024;
  std::vector<uint32_t> bad;
  std::string serial;
  std::string mac;
};

struct Identity {
  std::array<uint8_t, 10> digits{};
  std::array<uint8_t, 6> mac{};
};

std::array<uint8_t, 10> ParseSerial(const std::string& text) {
  std::array<uint8_t, 10> digits{};
  bool ok = text.size() == digits.size();
  for (size_t i = 0; ok && i < digits.size(); ++i) {
    ok = text[i] >= '0' && text[i] <= '9';
    if (ok) digits[i] = uint8_t(text[i] - '0');
  }
  if (!ok) throw Failure{"--serial: \"" + text + "\" is not exactly ten digits"};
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
  if (!ok) throw Failure{"--mac: \"" + text + "\" is not six hex octets as AA:BB:CC:DD:EE:FF"};
  return mac;
}

void CheckGeometry(const InitOptions& o) {
  if (o.blocks < kMinBlocks || o.blocks > kMaxBlocks)
    throw Failure{"--blocks: " + std::to_string(o.blocks) + " is out of range (" + std::to_string(kMinBlocks) +
                  " to " + std::to_string(kMaxBlocks) + ")"};
  for (uint32_t b : o.bad)
    if (b >= o.blocks)
      throw Failure{"--bad: block " + std::to_string(b) + " is not on a chip of " + std::to_string(o.blocks) +
                    " blocks"};
}

// A short PCM WAV: 8 kHz, mono, 16-bit, a quiet 440 Hz square tone.
std::vector<uint8_t> ToneWav(uint32_t ms) {
  constexpr uint32_t kRate = 8000;
  const uint32_t samples = kRate * ms / 1000;
  const uint32_t dataBytes = samples * 2;
  std::vector<uint8_t> w;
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
  // Programs are recorded, not run: any file stands in for the main application.
  const std::string stub = "MZ TeskShell simulator: placeholder for the main application\n";
  WriteBytes(root / "NAND" / "APPS" / "LumTask.exe", std::vector<uint8_t>(stub.begin(), stub.end()));
  for (const char* name : kSoundFiles) WriteBytes(root / "windows" / name, ToneWav(20));
}

// The default TOC with the identity, stored by the shell's own TOC_Write.
void StoreIdentity(sim::Device& device, const Identity& id) {
  sim::ScopedInstall installed(device);
  ResetShellState();
  HANDLE hFlash = CreateFile(FLASH_DEVICE_NAME, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (hFlash == INVALID_HANDLE_VALUE) throw Failure{"the NAND driver DSK1: cannot be opened"};
  TOC_Init();
  BootCfg& cfg = *g_State.g_pBootCfg;
  for (size_t i = 0; i < id.digits.size(); ++i) cfg.SerialNumber[6 + i] = id.digits[i];
  for (size_t i = 0; i < 3; ++i) cfg.MacAddress[i] = WORD(id.mac[2 * i] | id.mac[2 * i + 1] << 8);
  const BOOL written = TOC_Write(hFlash);
  CloseHandle(hFlash);
  if (!written) {
    std::fputs(device.LogText().c_str(), stderr);
    throw Failure{"the TOC could not be written to block 5 of the NAND (the shell's log is above)"};
  }
}

void MakeDevice(const InitOptions& o, const Identity* id) {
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
  std::string error;
  std::unique_ptr<sim::Device> device = sim::OpenDeviceFolder(dir, &error);
  if (device == nullptr) throw Failure{error};
  if (id != nullptr) StoreIdentity(*device, *id);
  if (!sim::SaveDeviceFolder(*device, dir, &error)) throw Failure{error};
}

void RunInit(const InitOptions& o) {
  CheckGeometry(o);
  if (o.serial.empty() != o.mac.empty()) throw Failure{"--serial and --mac go together: give both or neither"};
  Identity id;
  const bool withIdentity = !o.serial.empty();
  if (withIdentity) {
    id.digits = ParseSerial(o.serial);
    id.mac = ParseMac(o.mac);
  }
  std::error_code ec;
  if (fs::exists(fs::symlink_status(o.device, ec)))
    throw Failure{o.device + " already exists; tesk init makes a new device folder and changes nothing there"};
  try {
    MakeDevice(o, withIdentity ? &id : nullptr);
  } catch (...) {
    fs::remove_all(o.device, ec);  // ours: it did not exist before
    throw;
  }
  std::printf("made device %s: %u blocks, %s\n", o.device.c_str(), o.blocks,
              withIdentity ? "TOC written with serial number and MAC address" : "TOC page erased");
}

const Command kInit(10, [](CLI::App& app, int* status) {
  auto opts = std::make_shared<InitOptions>();
  CLI::App* cmd = app.add_subcommand(
      "init", "Make a new device folder as the device leaves the factory: device.toml, fs/ (flashdisk, "
              "NAND\\APPS\\LumTask.exe, the sound files in windows) and nand.img, erased or, with --serial and "
              "--mac, holding a TOC with that identity.");
  cmd->add_option("DEVICE", opts->device, "device folder to make (must not exist)")->required();
  cmd->add_option("--blocks", opts->blocks, "NAND size in blocks of 64 pages (7 to 65536; default 1024)");
  cmd->add_option("--bad", opts->bad, "factory-bad blocks, e.g. --bad 9,40")->delimiter(',');
  cmd->add_option("--serial", opts->serial, "serial number, exactly ten digits, written into the TOC (with --mac)");
  cmd->add_option("--mac", opts->mac, "MAC address AA:BB:CC:DD:EE:FF, written into the TOC (with --serial)");
  cmd->callback([opts, status] {
    RunInit(*opts);
    *status = 0;
  });
});

}  // namespace
}  // namespace tesk
