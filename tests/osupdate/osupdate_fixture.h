// A simulated device with an update folder, image buffers and the flash driver at hand, and
// helpers to look at the journal and at NAND.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/common.h"
#include "flash/flash.h"
#include "osupdate/osupdate.h"
#include "support/support.h"
#include "toc/toc.h"
#include "tools/package.h"

namespace osupdate_test {

using tesk::Bytes;

inline const std::u16string kDir = u"\\flashdisk\\R718C-Update";
inline std::u16string InDir(const std::u16string& name) { return kDir + u"\\" + name; }

inline std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }
inline std::string Narrow(const char16_t* s) {
  std::string out;
  for (; *s != 0; ++s) out += char(*s);
  return out;
}
inline const std::string kCompany = Narrow(TESK_COMPANY_TAG);
inline const std::string kProduct = Narrow(TESK_PRODUCT_TAG);

inline Bytes Pattern(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& x : b) x = uint8_t(rng());
  return b;
}

inline size_t CountIf(const std::vector<std::string>& lines, const std::string& line) {
  return size_t(std::count(lines.begin(), lines.end(), line));
}
// True when `want` appear in `lines` in this order (other lines may come between).
inline bool InOrder(const std::vector<std::string>& lines, const std::vector<std::string>& want) {
  size_t i = 0;
  for (const auto& l : lines)
    if (i < want.size() && l == want[i]) ++i;
  return i == want.size();
}

// Test names from the case tables.
template <class T>
std::string CaseName(const ::testing::TestParamInfo<T>& p) {
  return p.param.name;
}

class OsUpdateTest : public testing_support::DeviceTest {
 protected:
  ~OsUpdateTest() override { CloseFlash(); }

  HANDLE Flash() {
    if (flash_ == INVALID_HANDLE_VALUE)
      flash_ = CreateFile(FLASH_DEVICE_NAME, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    return flash_;
  }
  void CloseFlash() {
    if (flash_ != INVALID_HANDLE_VALUE) CloseHandle(flash_);
    flash_ = INVALID_HANDLE_VALUE;
  }

  void PutOsImage(const std::u16string& name, const Bytes& raw, const tesk::BinLayout& layout = {},
                  const tesk::TrailerFields& tags = tesk::BuildTags("140416")) {
    WriteFile(InDir(name), tesk::BuildOsImageFile(raw, layout, tags));
  }
  void PutBootImage(const std::u16string& name, const Bytes& image) {
    WriteFile(InDir(name), image);
    const auto crc = tesk::BuildCrcCompanion(image.data(), image.size());
    WriteFile(InDir(name + u".crc"), Bytes(crc.begin(), crc.end()));
  }
  void Select(const std::u16string& path) { ASSERT_TRUE(PathSet(g_State.g_szImagePath, path.c_str())); }

  // NAND seen directly.
  const uint8_t* Page(uint32_t page) { return dev().nand().page(page); }
  Bytes PageData(uint32_t page) { return Bytes(Page(page), Page(page) + PAGE_SIZE); }
  Bytes Spare(uint32_t page) { return Bytes(Page(page) + PAGE_SIZE, Page(page) + SECTOR_TRANSFER_SIZE); }
  Bytes BlockData(uint32_t block, uint32_t firstPage = 0, uint32_t pages = PAGES_PER_BLOCK) {
    Bytes out;
    for (uint32_t p = firstPage; p < firstPage + pages; ++p) {
      const Bytes d = PageData(block * PAGES_PER_BLOCK + p);
      out.insert(out.end(), d.begin(), d.end());
    }
    return out;
  }
  void SetSpareByte(uint32_t page, uint32_t index, uint8_t value) {
    dev().nand().page(page)[PAGE_SIZE + index] = value;
  }

  // Blocks erased, in order, as the driver saw them (successful calls).
  std::vector<uint32_t> Erases() { return BlockArgs(IOCTL_FMD_ERASE_BLOCK); }
  std::vector<uint32_t> BlockArgs(DWORD code) {
    std::vector<uint32_t> out;
    for (const auto& e : dev().journal())
      if (e.kind == sim::EventKind::Ioctl && e.code == code && e.ok && e.input.size() == 4)
        out.push_back(uint32_t(e.input[0]) | uint32_t(e.input[1]) << 8 | uint32_t(e.input[2]) << 16 |
                      uint32_t(e.input[3]) << 24);
    return out;
  }
  size_t Ioctls(DWORD code) {
    return size_t(std::count_if(dev().journal().begin(), dev().journal().end(), [&](const sim::Event& e) {
      return e.kind == sim::EventKind::Ioctl && e.code == code;
    }));
  }
  size_t PageWrites() { return Ioctls(IOCTL_FMD_WRITE_SECTOR); }
  // Rules of the chip broken (a page programmed twice without an erase, ...).
  size_t FlashErrors() {
    return size_t(std::count_if(dev().journal().begin(), dev().journal().end(),
                                [](const sim::Event& e) { return e.kind == sim::EventKind::FlashError; }));
  }

  // A TOC in NAND that describes an earlier image, as a previous update would have left it.
  void StoreToc(uint32_t ttlSectors = 0x10, uint32_t load = IMAGE_RAM_BASE, uint32_t jump = IMAGE_RAM_BASE) {
    (void)TOC_Init();
    g_State.g_TOC.id[3].dwTtlSectors = ttlSectors;
    g_State.g_TOC.id[3].dwLoadAddress = load;
    g_State.g_TOC.id[3].dwJumpAddress = jump;
    ASSERT_EQ(TOC_Write(Flash()), 1);
    CloseFlash();
    ResetShellState();
    dev().ClearJournal();
  }
  TOC NandToc() {
    TOC t;
    std::memcpy(&t, Page(TOC_PAGE), sizeof t);
    return t;
  }

 private:
  HANDLE flash_ = INVALID_HANDLE_VALUE;
};

// The image buffer of an update: exactly IMAGE_BUFFER_SIZE bytes on the heap, so that the
// sanitizer sees any access past it, zero-filled as the update driver leaves it.
struct ImageBuffer {
  std::unique_ptr<BYTE[]> bytes{new BYTE[IMAGE_BUFFER_SIZE]()};
  BYTE* get() { return bytes.get(); }
  BYTE& operator[](size_t i) { return bytes[i]; }
};

}  // namespace osupdate_test
