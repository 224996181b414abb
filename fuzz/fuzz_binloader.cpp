// The OS image file as the BIN loader and the trailer check read it. Besides the sanitizers,
// both answers are held against a plain reading of the same bytes, so that a file the shell
// should refuse cannot pass as loaded, and a loaded image holds exactly the records' bytes.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "fuzz_device.h"
#include "osupdate/osupdate.h"
#include "teskshell_config.h"

namespace {

// In the root: each folder on the path costs the simulator a host call at every open.
const std::u16string kImage = u"\\R7nk_000001.bin";

uint32_t Le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

struct Record {
  uint32_t offset;      // in the buffer
  const uint8_t* data;  // in the input
  uint32_t length;
};

struct Expected {
  bool loaded = false;
  uint32_t start = 0, length = 0, launch = 0;
  std::vector<Record> records;  // in file order: a later record wins where two overlap
};

Expected ReadBin(const uint8_t* data, size_t size) {
  Expected e;
  if (size < BIN_HEADER_SIZE || std::memcmp(data, BIN_SIGNATURE, sizeof(BIN_SIGNATURE)) != 0) return e;
  e.start = Le32(data + 7);
  e.length = Le32(data + 11);
  if (e.length == 0 || e.length > IMAGE_BUFFER_SIZE) return e;  // nothing to write, or more than the buffer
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
    e.records.push_back({address - IMAGE_RAM_BASE, data + pos, length});
    pos += length;
  }
  return e;
}

// The buffer holds, at every byte a record wrote, the last such record's byte. The bytes so
// checked are then inverted, so that a later input cannot pass on bytes this one left behind.
bool BufferHoldsRecords(BYTE* buffer, const std::vector<Record>& records) {
  using Span = std::pair<uint32_t, uint32_t>;  // [from, to)
  std::vector<Span> later;                     // written by later records: sorted, apart
  std::vector<Span> merged;
  bool same = true;
  for (auto r = records.rbegin(); r != records.rend(); ++r) {
    const uint32_t from = r->offset, to = r->offset + r->length;
    auto check = [&](uint32_t a, uint32_t b) {
      if (std::memcmp(buffer + a, r->data + (a - from), b - a) != 0) same = false;
      for (uint32_t i = a; i < b; ++i) buffer[i] = BYTE(~buffer[i]);
    };
    uint32_t at = from;
    for (const auto& [lo, hi] : later) {
      if (hi <= at) continue;
      if (lo >= to) break;
      if (lo > at) check(at, lo);
      at = hi;
    }
    if (at < to) check(at, to);
    if (from == to) continue;
    merged.clear();
    size_t i = 0;
    while (i < later.size() && later[i].second < from) merged.push_back(later[i++]);
    Span joined{from, to};
    for (; i < later.size() && later[i].first <= joined.second; ++i)
      joined = {std::min(joined.first, later[i].first), std::max(joined.second, later[i].second)};
    merged.push_back(joined);
    while (i < later.size()) merged.push_back(later[i++]);
    later.swap(merged);
  }
  return same;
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
  auto& fd = fuzz_support::FuzzDevice::Get({});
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
    if (!BufferHoldsRecords(buffer, want.records)) Wrong("a record's bytes are not in the buffer");
  }

  const BOOL signed_ok = CheckImageSignature(kImage.c_str());
  if ((signed_ok == 1) != SignatureOk(data, size))
    Wrong(signed_ok ? "accepted a trailer with other tags" : "refused a trailer with this build's tags");

  fd.EndRun("LoadBinImage/CheckImageSignature");
  return 0;
}
