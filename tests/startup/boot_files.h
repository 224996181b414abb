// Files a boot works on, built the way the device's update tools build them.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "osupdate/osupdate.h"
#include "teskshell_config.h"

namespace boot_files {

using Bytes = std::vector<uint8_t>;

inline Bytes Le32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }

inline void Append(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }

// An OS image file: one BIN record at the RAM base, the terminating record, this build's trailer.
inline Bytes OsImageFile(bool goodChecksum) {
  Bytes raw(8192);
  for (size_t i = 0; i < raw.size(); ++i) raw[i] = uint8_t(i * 7 + 3);
  uint32_t sum = 0;
  for (uint8_t b : raw) sum += b;
  Bytes f(BIN_SIGNATURE, BIN_SIGNATURE + sizeof(BIN_SIGNATURE));
  Append(f, Le32(IMAGE_RAM_BASE));
  Append(f, Le32(uint32_t(raw.size())));
  Append(f, Le32(IMAGE_RAM_BASE));
  Append(f, Le32(uint32_t(raw.size())));
  Append(f, Le32(goodChecksum ? sum : sum + 1));
  Append(f, raw);
  Append(f, Le32(0));
  Append(f, Le32(IMAGE_RAM_BASE));
  Append(f, Le32(0));
  ImageSignature sig{};
  std::memset(&sig, ' ', sizeof sig);
  for (int i = 0; i < 4; ++i) sig.Company[i] = char(TESK_COMPANY_TAG[i]);
  std::memset(sig.Product, 0, sizeof sig.Product);
  for (int i = 0; TESK_PRODUCT_TAG[i] != 0; ++i) sig.Product[i] = char(TESK_PRODUCT_TAG[i]);
  std::memcpy(sig.Version, "140416", 6);
  std::memcpy(sig.Language, "ENU", 4);
  const auto* p = reinterpret_cast<const uint8_t*>(&sig);
  f.insert(f.end(), p, p + sizeof sig);
  return f;
}

}  // namespace boot_files
