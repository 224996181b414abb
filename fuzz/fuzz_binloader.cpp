// The OS image file as the BIN loader and the trailer check read it. Besides the sanitizers,
// both answers are held against a plain reading of the same bytes, so that a file the shell
// should refuse cannot pass as loaded, and a loaded image holds exactly the records' bytes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "fuzz_device.h"
#include "osupdate/osupdate.h"
#include "teskshell_config.h"

namespace {

const std::u16string kImage = fuzz_support::kUpdateDir + u"\\R7nk_000001.bin";

uint32_t Le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

struct Expected {
  bool loaded = false;
  uint32_t start = 0, length = 0, launch = 0;
  std::map<uint32_t, uint8_t> bytes;  // buffer offset -> last record byte written there
};

Expected ReadBin(const uint8_t* data, size_t size) {
  Expected e;
  if (size < BIN_HEADER_SIZE || std::memcmp(data, BIN_SIGNATURE, sizeof(BIN_SIGNATURE)) != 0) return e;
  e.start = Le32(data + 7);
  e.length = Le32(data + 11);
  if (e.length > IMAGE_BUFFER_SIZE) return e;
  for (size_t pos = BIN_HEADER_SIZE; pos + 12 <= size;) {
    const uint32_t address = Le32(data + pos), length = Le32(data + pos + 4), sum = Le32(data + pos + 8);
    pos += 12;
    if (address == 0 && sum == 0) {
      e.launch = length;
      e.loaded = true;
      return e;
    }
    if (address < IMAGE_RAM_BASE || uint64_t{address} - IMAGE_RAM_BASE + length > IMAGE_BUFFER_SIZE) return e;
    if (size - pos < length) return e;
    uint32_t s = 0;
    for (uint32_t i = 0; i < length; ++i) s += data[pos + i];
    if (s != sum) return e;
    for (uint32_t i = 0; i < length; ++i) e.bytes[address - IMAGE_RAM_BASE + i] = data[pos + i];
    pos += length;
  }
  return e;
}

// Fields up to their first zero byte, as the device compares them.
bool TagMatches(const uint8_t* field, size_t n, const char16_t* tag) {
  size_t i = 0;
  for (; i < n && field[i] != 0; ++i)
    if (tag[i] == 0 || char16_t(field[i]) != tag[i]) return false;
  return tag[i] == 0;
}

bool SignatureOk(const uint8_t* data, size_t size) {
  if (size < SIGNATURE_TRAILER_SIZE) return false;
  const uint8_t* t = data + size - SIGNATURE_TRAILER_SIZE;
  return TagMatches(t + offsetof(ImageSignature, Company), sizeof(ImageSignature::Company), TESK_COMPANY_TAG) &&
         TagMatches(t + offsetof(ImageSignature, Product), sizeof(ImageSignature::Product), TESK_PRODUCT_TAG);
}

[[noreturn]] void Wrong(const char* what) {
  std::fprintf(stderr, "fuzz_binloader: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static BYTE* const buffer = new BYTE[IMAGE_BUFFER_SIZE]();
  auto& fd = fuzz_support::FuzzDevice::Get();
  fd.BeginRun();
  fd.WriteFile(kImage, data, size);
  if (!PathSet(g_State.g_szImagePath, kImage.c_str())) Wrong("image path does not fit");

  const BOOL loaded = LoadBinImage(buffer);
  const Expected want = ReadBin(data, size);
  if ((loaded == 1) != want.loaded) Wrong(loaded ? "loaded a file it should refuse" : "refused a good file");
  if (loaded != 0) {
    if (g_State.g_dwImageStart != want.start || g_State.g_dwImageLen != want.length ||
        g_State.g_dwLaunchAddr != want.launch)
      Wrong("header or launch address differ from the file");
    for (const auto& [offset, byte] : want.bytes)
      if (buffer[offset] != byte) Wrong("a record's bytes are not in the buffer");
  }

  const BOOL signed_ok = CheckImageSignature(kImage.c_str());
  if ((signed_ok == 1) != SignatureOk(data, size))
    Wrong(signed_ok ? "accepted a trailer with other tags" : "refused a trailer with this build's tags");

  fd.EndRun("LoadBinImage/CheckImageSignature");
  return 0;
}
