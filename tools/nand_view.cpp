/*
 * Opens a device folder and its NAND driver for reading, and tells whether the shell would accept
 * the TOC page held there. ReadTocAsShell leaves the decision to TOC_Read; only after a refusal
 * does WhyNotAToc look at the raw page and turn the first failing check into a verdict with one
 * line of text. Open failures leave as a thrown Failure, while a refused TOC is an ordinary return
 * value.
 */
#include "tools/nand_view.h"

#include <cstdio>
#include <cstring>

#include "common/common.h"
#include "flash/flash.h"
#include "identity/identity.h"
#include "sim/folder.h"
#include "sim/nand.h"
#include "toc/toc.h"
#include "tools/commands.h"

namespace tesk {
namespace {

// Text beyond 255 characters is cut off by snprintf.
std::string Format(const char* fmt, auto... args) {
  char b[256];
  std::snprintf(b, sizeof b, fmt, args...);
  return b;
}

// TOC_Read logs why it refused, but a person or a script wants the reason on its own: the
// page in the chip is looked at again with the same checks in the same order.
TocVerdict WhyNotAToc(const sim::NandDriver& nand) {
  TocVerdict v;
  const uint8_t* page = nand.page(TOC_PAGE);
  if (page == nullptr) {
    v.failed = TocCheck::Read;
    v.message = "the NAND has no page " + std::to_string(TOC_PAGE);
    return v;
  }
  TOC toc;
  SectorInfo si;
  // The page buffer holds the data first and the SectorInfo right behind it, hence the second copy
  // from PAGE_SIZE on.
  std::memcpy(&toc, page, sizeof toc);
  std::memcpy(&si, page + PAGE_SIZE, sizeof si);
  if (toc.dwSignature != TOC_SIGNATURE) {
    v = {false, TocCheck::Signature, toc.dwSignature, TOC_SIGNATURE,
         Format("TOC page is erased or not a TOC: signature 0x%08X", toc.dwSignature)};
  } else if ((si.bOEMReserved & 0x01) != 0) {
    // Only bit 0 is tested: 0xFE is shown as the expected value, but 0xFC would pass just as well.
    v = {false, TocCheck::SectorInfo, si.bOEMReserved, 0xFE,
         Format("TOC page fails the SectorInfo check: byte 4 is 0x%02X (bit 0 set)", si.bOEMReserved)};
  } else if (toc.id[EBOOT_SLOT].dwVersion != TOC_EBOOT_VERSION) {
    v = {false, TocCheck::BootLoaderVersion, toc.id[EBOOT_SLOT].dwVersion, TOC_EBOOT_VERSION,
         Format("TOC boot loader version is 0x%X, expected 0x%X", toc.id[EBOOT_SLOT].dwVersion, TOC_EBOOT_VERSION)};
  } else {
    // TOC_Read refused, yet the three content checks pass here, so the read is blamed; found and
    // expected stay 0.
    v.failed = TocCheck::Read;
    v.message = "TOC page could not be read through the flash driver (see the log)";
  }
  return v;
}

}  // namespace

std::unique_ptr<sim::Device> OpenDeviceToRead(const std::string& dir) {
  std::string error;
  std::unique_ptr<sim::Device> device = sim::OpenDeviceFolder(dir, &error);
  if (device == nullptr) throw Failure{error, kExitCannotAccess};
  return device;
}

FlashHandle::FlashHandle()
    : h_(CreateFile(FLASH_DEVICE_NAME, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr)) {
  // Throwing from the constructor means the destructor does not run, so an invalid handle is not
  // passed to CloseHandle.
  if (h_ == INVALID_HANDLE_VALUE)
    throw Failure{"the NAND driver DSK1: cannot be opened (absent in device.toml?)", kExitCannotAccess};
}

FlashHandle::~FlashHandle() { CloseHandle(h_); }

const char* TocCheckName(TocCheck check) {
  switch (check) {
    case TocCheck::None: return "none";
    case TocCheck::Read: return "read";
    case TocCheck::Signature: return "signature";
    case TocCheck::SectorInfo: return "sector_info";
    case TocCheck::BootLoaderVersion: return "boot_loader_version";
  }
  return "unknown";
}

TocVerdict ReadTocAsShell(HANDLE hFlash, const sim::Device& device, bool dump) {
  ResetShellState();
  if (!TOC_Read(hFlash)) return WhyNotAToc(device.nand());
  if (dump) TOC_Print();
  TocVerdict v;
  v.accepted = true;
  return v;
}

std::string SerialText(const BootCfg& cfg) {
  std::string s;
  for (DWORD i = SERIAL_DIGIT_FIRST; i < SERIAL_DIGIT_FIRST + SERIAL_DIGITS; ++i) {
    const BYTE b = cfg.SerialNumber[i];
    s += b <= 9 ? char('0' + b) : b <= 15 ? char('A' + (b - 10)) : '?';
  }
  return s;
}

}  // namespace tesk
