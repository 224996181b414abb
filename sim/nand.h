// The simulated NAND flash driver "DSK1:": a chip of 64-page blocks, 2048 data bytes and an
// 8-byte spare record a page, that follows the rules of real NAND (erase to 0xFF, programming
// only clears bits), with a current page, a bad-block table and the three region write flags.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "sim/sim.h"

namespace sim {

constexpr uint32_t kPageData = 2048;
constexpr uint32_t kPageSpare = 8;
constexpr uint32_t kPageRaw = kPageData + kPageSpare;  // one page as stored and transferred
constexpr uint32_t kPagesPerBlock = 64;

class NandDriver : public Driver {
 public:
  // `device` receives journal events and supplies the fault plan and the power cut.
  NandDriver(Device& device, const NandConfig& config);

  bool Control(DWORD code, const uint8_t* in, DWORD inSize, uint8_t* out, DWORD outSize,
               DWORD* returned) override;
  std::string ControlName(DWORD code) const override;
  std::string Describe(DWORD code, const uint8_t* in, DWORD inSize) const override;

  uint32_t blocks() const;
  uint32_t pages() const;
  // Raw page: 2048 data bytes then 8 spare bytes; nullptr past the chip's end. Direct access
  // for tests and tools (bypasses the chip rules and the fault plan).
  uint8_t* page(uint32_t page);
  const uint8_t* page(uint32_t page) const;
  // The whole chip, page 0 first (pages() * kPageRaw bytes).
  std::vector<uint8_t>& raw();

  // Image file "nand.img": pages() * 2056 bytes. Load fails (false, message) on a wrong size.
  bool Load(const std::filesystem::path& file, std::string* error);
  bool Save(const std::filesystem::path& file, std::string* error) const;

  // Status bits the driver reports for a block (0x2 factory bad, 0x8 reserved, and the
  // further bits of NandConfig::status).
  uint32_t BlockStatus(uint32_t block) const;
  // Factory marking of a bad block: spare byte 5 of its first page is 0.
  void MarkFactoryBad(uint32_t block);

  uint32_t current_page() const;
  // Last value sent with each region flag; a region is open in strict mode only at FLAG_ON.
  uint32_t eboot_flag() const;
  uint32_t nk_flag() const;
  uint32_t toc_flag() const;
  // Pages programmed, blocks erased since construction (for tests).
  uint64_t page_writes() const;
  uint64_t block_erases() const;

  // NAND operations counted for the power cut: reads, writes, erases, status queries.
  uint64_t operations() const;

 private:
  struct State;
  std::shared_ptr<State> s_;
};

}  // namespace sim
