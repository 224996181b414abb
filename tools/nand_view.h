// What `tesk toc` and `tesk map` read from a device folder: the TOC as the shell reads it, with
// the shell's own calls on the installed device, and the reason when it refuses the page.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/platform.h"
#include "sim/sim.h"
#include "toc/toc_types.h"

namespace tesk {

// A device folder to read: Failure (status 3) when it cannot be opened.
std::unique_ptr<sim::Device> OpenDeviceToRead(const std::string& dir);

// "DSK1:" opened as the shell's stages open it, on the installed device; closed with the scope.
class FlashHandle {
 public:
  FlashHandle();  // Failure (status 3) when the driver is absent
  ~FlashHandle();
  FlashHandle(const FlashHandle&) = delete;
  FlashHandle& operator=(const FlashHandle&) = delete;
  HANDLE get() const { return h_; }

 private:
  HANDLE h_;
};

// TOC_Read's checks, in its order; the first that fails stops it.
enum class TocCheck { None, Read, Signature, SectorInfo, BootLoaderVersion };
const char* TocCheckName(TocCheck check);  // "read", "signature", "sector_info", "boot_loader_version"

struct TocVerdict {
  bool accepted = false;
  TocCheck failed = TocCheck::None;
  uint32_t found = 0, expected = 0;  // what the failed check saw and wants (not for Read)
  std::string message;               // one line; empty when accepted
};

// Runs TOC_Read on the installed device (then TOC_Print when `dump` and it accepts): g_TOC holds
// the page as read. The shell's state is reset first.
TocVerdict ReadTocAsShell(HANDLE hFlash, const sim::Device& device, bool dump);

// The ten serial digits as the shell names its backup file: 0-9, A-F for 10 to 15 (which a
// name with hex letters gives), "?" for a byte no name gives.
std::string SerialText(const BootCfg& cfg);

}  // namespace tesk
