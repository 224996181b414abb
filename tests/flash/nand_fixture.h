// A device with "DSK1:" open, and the controls the driver received, taken from the journal.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "common/common.h"
#include "flash/flash.h"
#include "support/support.h"

namespace nand_testing {

// Gives the flash tests a simulated device whose "DSK1:" handle is opened on construction and
// closed on destruction. Tests send controls through that handle, then look at the journal, which
// Calls, Codes and FlashErrors filter, or at the chip's memory, which RawPage reaches without the
// driver. Journal entries add up until cleared.
struct FmdCall {
  DWORD code;
  std::vector<uint8_t> input;
  bool ok;
};

// The four bytes of a control's value, lowest first: 320 is 0x140 and gives 0x40, 0x01, 0x00,
// 0x00.
inline std::vector<uint8_t> Word(DWORD v) {
  return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
}

class NandTest : public testing_support::DeviceTest {
 protected:
  NandTest() { Open(); }
  ~NandTest() override { Close(); }

  HANDLE flash() const { return hFlash_; }

  // A new device with another chip; the handle is opened again.
  void Reopen(const sim::DeviceConfig& config) {
    // The handle was opened on the old device, so it is closed before Reset replaces that device.
    Close();
    Reset(config);
    Open();
  }
  // edit is a plain function pointer, so only a lambda without captures fits.
  sim::DeviceConfig ConfigWith(void (*edit)(sim::NandConfig&)) const {
    sim::DeviceConfig c = DefaultConfig();
    edit(c.nand);
    return c;
  }

  // Every region writable, then a clean journal.
  void FlagsOn() {
    SetEBootFlag(flash(), 1);
    SetNKFlag(flash(), 1);
    SetTOCFlag(flash(), 1);
    dev().ClearJournal();
  }

  std::vector<FmdCall> Calls() const {
    std::vector<FmdCall> out;
    for (const auto& e : device().journal())
      if (e.kind == sim::EventKind::Ioctl && e.device == "DSK1:") out.push_back({e.code, e.input, e.ok});
    return out;
  }
  std::vector<DWORD> Codes() const {
    std::vector<DWORD> out;
    for (const auto& c : Calls()) out.push_back(c.code);
    return out;
  }
  std::vector<sim::Event> FlashErrors() const {
    std::vector<sim::Event> out;
    for (const auto& e : device().journal())
      if (e.kind == sim::EventKind::FlashError) out.push_back(e);
    return out;
  }

  uint8_t* RawPage(DWORD page) { return dev().nand().page(page); }
  void FillRawPage(DWORD page, uint8_t data, uint8_t spare) {
    std::memset(RawPage(page), data, PAGE_SIZE);
    std::memset(RawPage(page) + PAGE_SIZE, spare, sizeof(SectorInfo));
  }
  bool PageErased(DWORD page) {
    const uint8_t* p = RawPage(page);
    for (DWORD i = 0; i < SECTOR_TRANSFER_SIZE; ++i)
      if (p[i] != 0xFF) return false;
    return true;
  }

 private:
  const sim::Device& device() const { return const_cast<NandTest*>(this)->dev(); }
  void Open() {
    hFlash_ = CreateFile(FLASH_DEVICE_NAME, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    // ASSERT_NE needs a function that returns void, so it cannot stand in the constructor itself.
    ASSERT_NE(hFlash_, INVALID_HANDLE_VALUE);
  }
  void Close() {
    if (hFlash_ != INVALID_HANDLE_VALUE) CloseHandle(hFlash_);
    // Marked invalid so that a second Close does nothing.
    hFlash_ = INVALID_HANDLE_VALUE;
  }
  HANDLE hFlash_ = INVALID_HANDLE_VALUE;
};

}  // namespace nand_testing
