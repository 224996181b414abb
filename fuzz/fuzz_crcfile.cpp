// A boot loader file and its ".crc" companion, cut from one input (the first byte chooses where),
// through CheckCRCFile. The answer is held against a check value over the same pieces by other
// code (zlib's where the build has it).
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "fuzz_device.h"
#include "osupdate/osupdate.h"

#if TESK_FUZZ_ZLIB
#include <zlib.h>
#endif

namespace {

// In the root: each folder on the path costs the simulator a host call at every open.
const std::u16string kBoot = u"\\R7boot_000001.nb0";
const std::u16string kCompanion = kBoot + u".crc";

#if TESK_FUZZ_ZLIB
// zlib's CRC-32 complements before and after; a piece of the chained value does not
// complement at its end. Nothing shared with the code under test.
uint32_t Piece(const uint8_t* p, size_t n, uint32_t v) {
  return ~uint32_t(crc32(v, p, uInt(n)));
}
#else
// A byte at a time from a table built one bit at a time: nothing shared with the sliced code
// under test.
uint32_t Piece(const uint8_t* p, size_t n, uint32_t v) {
  static const auto table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t x = i;
      for (int b = 0; b < 8; ++b) x = (x & 1) ? (x >> 1) ^ 0xEDB88320u : x >> 1;
      t[i] = x;
    }
    return t;
  }();
  uint32_t x = ~v;
  for (size_t i = 0; i < n; ++i) x = table[(x ^ p[i]) & 0xFF] ^ (x >> 8);
  return x;
}
#endif

bool CheckValueMatches(const uint8_t* image, size_t size, const uint8_t* companion, size_t csize) {
  if (size < CRC_MIN_IMAGE_SIZE) return false;
  uint32_t v = 0;
  for (size_t off = 0; off < size; off += CRC_PIECE_SIZE)
    v = Piece(image + off, size - off < CRC_PIECE_SIZE ? size - off : CRC_PIECE_SIZE, v);
  uint32_t stored = 0;  // a companion shorter than 4 bytes: the missing high bytes are zero
  for (size_t i = 0; i < 4 && i < csize; ++i) stored |= uint32_t(companion[i]) << (8 * i);
  return stored == v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto& fd = fuzz_support::FuzzDevice::Get({});
  fd.BeginRun();
  const uint8_t* rest = size > 0 ? data + 1 : data;
  const size_t n = size > 0 ? size - 1 : 0;
  // Byte 255 gives the whole rest to the image; low values leave most to the companion.
  const size_t cut = size > 0 ? n * data[0] / 255 : 0;
  fd.WriteFile(kBoot, rest, cut);
  fd.WriteFile(kCompanion, rest + cut, n - cut);

  const BOOL ok = CheckCRCFile(kBoot.c_str());
  if ((ok == 1) != CheckValueMatches(rest, cut, rest + cut, n - cut)) {
    std::fprintf(stderr, "fuzz_crcfile: CheckCRCFile said %d for a %zu-byte image and a %zu-byte companion\n", ok,
                 cut, n - cut);
    std::abort();
  }
  fd.EndRun("CheckCRCFile");
  return 0;
}
