// The simulated NAND flash driver "DSK1:": a chip of 64-page blocks, 2048 data bytes and an
// 8-byte spare record a page, that follows the rules of real NAND (erase to 0xFF, programming
// only clears bits), with a current page, a bad-block table and the three region write flags.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "sim/sim.h"

namespace sim {

constexpr uint32_t kPageData = 2048;
constexpr uint32_t kPageSpare = 8;
constexpr uint32_t kPageRaw = kPageData + kPageSpare;  // one page as stored and transferred
constexpr uint32_t kPagesPerBlock = 64;

// How the chip works on an image file it opens.
enum class ImageMode {
  WriteThrough,  // mapped shared: every erase and program is in the file when the call returns
  CopyOnWrite,   // mapped private: the chip may change, the file never does (tools that read)
};

class NandDriver : public Driver {
 public:
  // `device` receives journal events and supplies the fault plan and the power cut. Until an
  // image file is opened the chip lives in anonymous memory, taken at its first use.
  NandDriver(Device& device, const NandConfig& config);

  bool Control(DWORD code, const uint8_t* in, DWORD inSize, uint8_t* out, DWORD outSize,
               DWORD* returned) override;
  std::string_view ControlName(DWORD code) const override;
  std::string Describe(DWORD code, const uint8_t* in, DWORD inSize) const override;

  uint32_t blocks() const;
  uint32_t pages() const;
  // Raw page: 2048 data bytes then 8 spare bytes; nullptr past the chip's end. Direct access
  // for tests and tools (bypasses the chip rules and the fault plan).
  uint8_t* page(uint32_t page);
  const uint8_t* page(uint32_t page) const;
  // The whole chip, page 0 first (pages() * kPageRaw bytes), where it lives.
  std::span<uint8_t> raw();
  std::span<const uint8_t> raw() const;
  // A copy of the whole chip, and the chip set back to one (false on a wrong size). Restore
  // writes through to an image file opened WriteThrough.
  std::vector<uint8_t> Snapshot() const;
  bool Restore(std::span<const uint8_t> image);

  // Works on the image file "nand.img" (pages() * 2056 bytes) in place from now on, mapped, not
  // read: a chip of any size costs only the pages the shell touches. What the file holds counts
  // as programmed at some time. False with a message on a wrong size or a file that cannot be
  // opened (for writing, with WriteThrough); the chip is unchanged then.
  bool Open(const std::filesystem::path& file, ImageMode mode, std::string* error);
  // Writes the chip to `file` beside it and renames it into place, so a failed save keeps the
  // old file. Every byte is written, erased pages as 0xFF: a sparse file would read as a chip
  // of zeros, and the space a chip needs is taken now, not at a later program through the
  // mapping. The file the chip works on WriteThrough already holds it: it is only synced.
  // `progress`, when given, is told now and then of the blocks written and the blocks in all.
  bool Save(const std::filesystem::path& file, std::string* error,
            const std::function<void(uint64_t, uint64_t)>& progress = {}) const;
  // The image file the chip works on, empty in memory.
  const std::filesystem::path& image_file() const;

  // For the test of a stopped host process: before the n-th NAND operation (1-based, counted
  // as operations() counts them) the process sends itself SIGKILL. 0 = never.
  void KillProcessBeforeOperation(uint64_t n);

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
