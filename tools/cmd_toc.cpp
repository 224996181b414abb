// tesk toc: the TOC in a device's NAND, as the shell reads it, then a short readable summary.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "common/common.h"
#include "flash/flash.h"
#include "sim/folder.h"
#include "sim/nand.h"
#include "sim/sim.h"
#include "toc/toc.h"
#include "tools/commands.h"
#include "tools/terminal.h"

namespace tesk {
namespace {

std::string Format(const char* fmt, auto... args) {
  char b[256];
  std::snprintf(b, sizeof b, fmt, args...);
  return b;
}

// Runs TOC_Read (and, when it accepts the page, TOC_Print) on the device; the debug log
// lines they wrote are the device's log.
BOOL ReadToc(sim::Device& device) {
  sim::ScopedInstall installed(device);
  ResetShellState();
  device.ClearJournal();
  HANDLE hFlash = CreateFile(FLASH_DEVICE_NAME, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (hFlash == INVALID_HANDLE_VALUE) throw Failure{"the NAND driver DSK1: cannot be opened (absent in device.toml?)"};
  const BOOL accepted = TOC_Read(hFlash);
  if (accepted) TOC_Print();
  CloseHandle(hFlash);
  return accepted;
}

// Which of TOC_Read's checks the page in the chip fails, in TOC_Read's order.
std::string WhyNotAToc(const sim::NandDriver& nand) {
  const uint8_t* page = nand.page(TOC_PAGE);
  if (page == nullptr) return "the NAND has no page " + std::to_string(TOC_PAGE);
  TOC toc;
  SectorInfo si;
  std::memcpy(&toc, page, sizeof toc);
  std::memcpy(&si, page + PAGE_SIZE, sizeof si);
  if (toc.dwSignature != TOC_SIGNATURE)
    return Format("TOC page is erased or not a TOC: signature 0x%08X", toc.dwSignature);
  if ((si.bOEMReserved & 0x01) != 0)
    return Format("TOC page fails the SectorInfo check: byte 4 is 0x%02X (bit 0 set)", si.bOEMReserved);
  if (toc.id[EBOOT_SLOT].dwVersion != TOC_EBOOT_VERSION)
    return Format("TOC boot loader version is 0x%X, expected 0x%X", toc.id[EBOOT_SLOT].dwVersion, TOC_EBOOT_VERSION);
  return "TOC page could not be read through the flash driver (see the log above)";
}


void PrintSlot(const char* label, const ImageDescriptor& id) {
  std::printf("%s: %s, type 0x%X, %u pages, load 0x%08X, jump 0x%08X\n", label, ImageName(id).c_str(), id.dwImageType,
              id.dwTtlSectors, id.dwLoadAddress, id.dwJumpAddress);
}

void PrintSummary(const TOC& toc) {
  const BootCfg& cfg = toc.BootCfg;
  bool empty = true;
  for (BYTE b : cfg.SerialNumber) empty = empty && b == 0;
  std::string serial;
  for (size_t i = 6; i < sizeof cfg.SerialNumber; ++i)
    serial += cfg.SerialNumber[i] <= 9 ? char('0' + cfg.SerialNumber[i]) : '?';
  std::printf("\nSerial number: %s\n", empty ? "none (all zero)" : serial.c_str());
  BYTE mac[6];
  std::memcpy(mac, cfg.MacAddress, sizeof mac);
  std::printf("MAC address: %02X:%02X:%02X:%02X:%02X:%02X\n", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
  PrintSlot("Boot loader (slot 0)", toc.id[EBOOT_SLOT]);
  PrintSlot("OS image (slot 3)", toc.id[NK_SLOT]);
}

void RunToc(const std::string& dir) {
  std::string error;
  std::unique_ptr<sim::Device> device = sim::OpenDeviceFolder(dir, &error);
  if (device == nullptr) throw Failure{error};
  const BOOL accepted = ReadToc(*device);
  for (const auto& line : device->LogLines()) std::printf("%s\n", VisibleLine(sim::ToUtf8(line)).c_str());
  std::fflush(stdout);
  if (!accepted) throw Failure{WhyNotAToc(device->nand())};
  PrintSummary(g_State.g_TOC);
}

const Command kToc(20, [](CLI::App& app, int* status) {
  auto dir = std::make_shared<std::string>();
  CLI::App* cmd = app.add_subcommand(
      "toc", "Show the TOC in the device's NAND: the shell's TOC_Read and dump, then the serial number, MAC "
             "address, boot loader and OS image. Exit status 1 when the page is no valid TOC.");
  cmd->add_option("DEVICE", *dir, "device folder")->required();
  cmd->callback([dir, status] {
    RunToc(*dir);
    *status = 0;
  });
});

}  // namespace
}  // namespace tesk
