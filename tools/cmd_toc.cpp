// tesk toc: the TOC in a device's NAND, as the shell reads it, then a short readable summary;
// with --json the same as one document for scripts.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "common/common.h"
#include "flash/flash.h"
#include "sim/nand.h"
#include "sim/sim.h"
#include "toc/toc.h"
#include "tools/commands.h"
#include "tools/device_lock.h"
#include "tools/json.h"
#include "tools/nand_view.h"
#include "tools/terminal.h"

namespace tesk {
namespace {

// Reads the TOC of a device folder's NAND through the simulated shell and reports it as text or as
// one JSON document. The registered callback enters RunToc, which locks the folder, opens the
// device, lets ReadTocAsShell judge the page and then takes the TOC from the global g_State.g_TOC.
// PrintSummary and TocJson both get their serial number and MAC address from SerialShown and
// MacText, so the two forms agree. A refused page still gets its log printed, and only then does
// RunToc throw the Failure that sets the exit status.
constexpr char kTocFormat[] = "tesk-toc/1";

// The shape of --json, kept here beside the code that writes it.
constexpr char kJsonShape[] =
    "With --json, one document; numbers are JSON numbers:\n"
    "  format        \"tesk-toc/1\"\n"
    "  device        the DEVICE argument\n"
    "  log           the shell's debug log lines, line ends left out\n"
    "  read          {accepted: bool, failed_check: null, \"read\", \"signature\", \"sector_info\" or "
    "\"boot_loader_version\"; found, expected: what that check saw and wants (the signature word and "
    "\"NTOC\"'s; SectorInfo byte 4 and the 0xFE the writer stores, of which bit 0 is checked; slot 0's "
    "version and 0x20005), null when accepted or for \"read\"; message: the line on standard error, or null}\n"
    "  boot_config   {version_word, config_flags, boot_delay, mac_address: [6 bytes], serial_number: "
    "[16 bytes], word76, word80, word84, word88, sys_info_marker}\n"
    "  boot_loader   slot 0: {slot, version, signature, signature_text, name, image_type, pages, "
    "load_address, jump_address, store_offset}\n"
    "  os_image      slot 3, the same fields\n"
    "  summary       {serial_number: ten digits (\"?\" for a byte over 9), null when all zero; mac_address: "
    "\"AA:BB:CC:DD:EE:FF\"}\n"
    "boot_config, boot_loader, os_image and summary are null when the shell refuses the page. Keys are only "
    "ever added; a change of meaning gets a new format.";

// Empty for a TOC without serial number.
std::string SerialShown(const BootCfg& cfg) {
  // One non-zero byte anywhere is enough to count as a serial number: fifteen zeros and a final 1
  // still go to SerialText. The empty string is the callers' mark for "none", which PrintSummary
  // words as "none (all zero)" and TocJson writes as null.
  bool empty = true;
  for (BYTE b : cfg.SerialNumber) empty = empty && b == 0;
  if (empty) return {};
  return tesk::SerialText(cfg);
}

// Copies the field's bytes in memory order, so the text shows them as stored whatever the field's
// element type is. The result is 17 characters and a terminator, which fits b.
std::string MacText(const BootCfg& cfg) {
  BYTE mac[6];
  std::memcpy(mac, cfg.MacAddress, sizeof mac);
  char b[24];
  std::snprintf(b, sizeof b, "%02X:%02X:%02X:%02X:%02X:%02X", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
  return b;
}

void PrintSlot(const char* label, const ImageDescriptor& id) {
  // The string from ImageName lives until the end of this full expression, so the c_str() pointer
  // is still good while printf runs.
  std::printf("%s: %s, type 0x%X, %u pages, load 0x%08X, jump 0x%08X\n", label, ImageName(id).c_str(), id.dwImageType,
              id.dwTtlSectors, id.dwLoadAddress, id.dwJumpAddress);
}

void PrintSummary(const TOC& toc) {
  const std::string serial = SerialShown(toc.BootCfg);
  std::printf("\nSerial number: %s\n", serial.empty() ? "none (all zero)" : serial.c_str());
  std::printf("MAC address: %s\n", MacText(toc.BootCfg).c_str());
  PrintSlot("Boot loader (slot 0)", toc.id[EBOOT_SLOT]);
  PrintSlot("OS image (slot 3)", toc.id[NK_SLOT]);
}

Json SlotJson(DWORD slot, const ImageDescriptor& id) {
  const auto* name = reinterpret_cast<const char*>(id.String);
  // The four signature bytes in memory order, with no terminator, which is why the string below is
  // built with an explicit length. On a little-endian host 0x44434241 would give "ABCD".
  char sig[4];
  std::memcpy(sig, &id.dwSignature, sizeof sig);
  Json j;
  j["slot"] = slot;
  j["version"] = id.dwVersion;
  j["signature"] = id.dwSignature;
  j["signature_text"] = std::string(sig, sizeof sig);
  // A name that fills the whole field has no terminating zero, so the length is bounded by
  // IMAGE_STRING_LEN; a shorter one ends at its first zero.
  j["name"] = std::string(name, strnlen(name, IMAGE_STRING_LEN));
  j["image_type"] = id.dwImageType;
  j["pages"] = id.dwTtlSectors;
  j["load_address"] = id.dwLoadAddress;
  j["jump_address"] = id.dwJumpAddress;
  j["store_offset"] = id.dwStoreOffset;
  return j;
}

// Builds the document in the order kJsonShape describes it, so a change to a key here needs the
// same change there. `toc` is looked at only when the verdict accepts the page.
Json TocJson(const std::string& dir, const sim::Device& device, const TocVerdict& verdict, const TOC& toc) {
  Json doc = JsonDocument(kTocFormat);
  doc["device"] = dir;
  Json log = Json::array();
  for (const auto& line : device.LogLines()) {
    // Only line ends at the tail are taken off: "abc\r\n" becomes "abc", while one in the middle
    // of a line stays.
    std::string text = sim::ToUtf8(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    log.push_back(text);
  }
  doc["log"] = log;
  // A failed Read compared no values, so found and expected would mean nothing there; they are
  // null for it, as they are for an accepted page.
  const bool detail = !verdict.accepted && verdict.failed != TocCheck::Read;
  doc["read"] = {
      {"accepted", verdict.accepted},
      {"failed_check", verdict.accepted ? Json() : Json(TocCheckName(verdict.failed))},
      {"found", detail ? Json(verdict.found) : Json()},
      {"expected", detail ? Json(verdict.expected) : Json()},
      {"message", verdict.accepted ? Json() : Json(verdict.message)},
  };
  // The four keys are written as null rather than left out, so a script can look them up without
  // first testing whether the page was accepted.
  if (!verdict.accepted) {
    for (const char* key : {"boot_config", "boot_loader", "os_image", "summary"}) doc[key] = nullptr;
    return doc;
  }
  const BootCfg& cfg = toc.BootCfg;
  // The address and the serial number appear here as raw bytes; their readable forms are in
  // "summary" below.
  doc["boot_config"] = {
      {"version_word", cfg.dwVersionWord},
      {"config_flags", cfg.ConfigFlags},
      {"boot_delay", cfg.dwBootDelay},
      {"mac_address", JsonBytes(reinterpret_cast<const uint8_t*>(cfg.MacAddress), sizeof cfg.MacAddress)},
      {"serial_number", JsonBytes(cfg.SerialNumber, sizeof cfg.SerialNumber)},
      {"word76", cfg.dwWord76},
      {"word80", cfg.dwWord80},
      {"word84", cfg.dwWord84},
      {"word88", cfg.dwWord88},
      {"sys_info_marker", cfg.SysInfoMarker},
  };
  doc["boot_loader"] = SlotJson(EBOOT_SLOT, toc.id[EBOOT_SLOT]);
  doc["os_image"] = SlotJson(NK_SLOT, toc.id[NK_SLOT]);
  const std::string serial = SerialShown(cfg);
  doc["summary"] = {{"serial_number", serial.empty() ? Json() : Json(serial)}, {"mac_address", MacText(cfg)}};
  return doc;
}

void RunToc(const std::string& dir, bool json, bool wait) {
  // Must stay a named local: the shared lock then lasts until RunToc returns or throws, which
  // covers opening the device, the read and the output.
  const DeviceLock lock = LockDevice(dir, LockKind::Shared, wait);
  std::unique_ptr<sim::Device> device = OpenDeviceToRead(dir);
  TocVerdict verdict;
  {
    // The block bounds how long the device is installed. The flash handle is declared after
    // `installed` and so is destroyed before it, while the device is still in place; swapping the
    // two would turn that round.
    sim::ScopedInstall installed(*device);
    device->ClearJournal();
    FlashHandle flash;
    verdict = ReadTocAsShell(flash.get(), *device, true);
  }
  if (json) {
    PrintJson(TocJson(dir, *device, verdict, g_State.g_TOC));
  } else {
    for (const auto& line : device->LogLines()) std::printf("%s\n", VisibleLine(sim::ToUtf8(line)).c_str());
    if (verdict.accepted) PrintSummary(g_State.g_TOC);
    // Flushed before the throw below, so that when both streams go to one place the log comes
    // ahead of the message main() prints on standard error.
    std::fflush(stdout);
  }
  // Kept from before the one table of statuses: scripts tell a refused page by it.
  if (!verdict.accepted) throw Failure{verdict.message, kExitWouldRefuse};
}

const Command kToc(20, [](CLI::App& app, int* status) {
  struct Options {
    std::string dir;
    bool json = false;
    bool wait = false;
  };
  // The options are shared because parsing and the callback both happen after this lambda has
  // returned: CLI11 writes into them through the references bound below, and the callback's copy
  // of the pointer keeps them alive until then.
  auto opts = std::make_shared<Options>();
  CLI::App* cmd = app.add_subcommand(
      "toc", "Show the TOC in the device's NAND: the shell's TOC_Read and dump, then the serial number, MAC "
             "address, boot loader and OS image. Exit status 1 when the shell refuses the page (the failing "
             "check on standard error, after the document with --json).");
  cmd->add_option("DEVICE", opts->dir, "device folder")
      ->required()
      ->check(NonEmptyPath("folder", "give the device folder"));
  AddJsonFlag(cmd, &opts->json, "shape below");
  cmd->add_flag("--wait", opts->wait, kWaitHelp);
  cmd->footer(kJsonShape);
  // The status is stored only when RunToc returns; a refused page leaves by the exception, which
  // carries kExitWouldRefuse itself.
  cmd->callback([opts, status] {
    RunToc(opts->dir, opts->json, opts->wait);
    *status = 0;
  });
});

}  // namespace
}  // namespace tesk
