// The TOC page put straight into the simulated chip, as an earlier boot would have left it.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "flash/flash.h"
#include "sim/nand.h"
#include "sim/sim.h"
#include "toc/toc_types.h"

namespace testing_support {

// A TOC that TOC_Read accepts, carrying this identity. TOC_Write refuses to store it again when
// slot 3's signature is not one it knows.
inline void PutToc(sim::Device& dev, const std::array<uint8_t, 16>& serial, const std::vector<uint8_t>& mac,
                   DWORD nkSignature = IMAGE_RAM_SIG) {
  TOC toc{};
  toc.dwSignature = TOC_SIGNATURE;
  toc.id[0].dwVersion = 0x20005;
  toc.id[0].dwSignature = IMAGE_EBOOT_SIG;
  toc.id[3].dwSignature = nkSignature;
  toc.id[3].dwImageType = 8;
  std::memcpy(toc.BootCfg.SerialNumber, serial.data(), serial.size());
  std::memcpy(toc.BootCfg.MacAddress, mac.data(), std::min(mac.size(), sizeof toc.BootCfg.MacAddress));
  uint8_t* page = dev.nand().page(TOC_PAGE);
  std::memcpy(page, &toc, sizeof toc);
  const uint8_t spare[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF};
  std::memcpy(page + sizeof toc, spare, sizeof spare);
}

inline TOC StoredToc(sim::Device& dev) {
  TOC toc{};
  std::memcpy(&toc, dev.nand().page(TOC_PAGE), sizeof toc);
  return toc;
}

}  // namespace testing_support
