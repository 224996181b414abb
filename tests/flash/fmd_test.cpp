// The shell's flash operations: what the driver receives, the failure lines, the StepLoader rule.
#include <array>
#include <cstdio>
#include <functional>
#include <vector>

#include "flash/nand_fixture.h"
#include "teskshell_config.h"

namespace {

using nand_testing::FmdCall;
using nand_testing::NandTest;
using nand_testing::Word;

// ---- what each operation sends ----------------------------------------------------------

struct SendCase {
  // An operation and the exact driver traffic it should cause.
  const char* name;
  std::function<BOOL(HANDLE)> op;
  // The codes in order, and for each the payload it carries (empty: none).
  std::vector<std::pair<DWORD, std::vector<uint8_t>>> expected;
};

// The traffic of a page or block transfer: the page address is sent once, then the same code n
// times without a new address.
std::vector<std::pair<DWORD, std::vector<uint8_t>>> AddrThen(DWORD page, DWORD code, size_t n) {
  std::vector<std::pair<DWORD, std::vector<uint8_t>>> out{{IOCTL_FMD_SET_SECTOR_ADDR, Word(page)}};
  for (size_t i = 0; i < n; ++i) out.push_back({code, {}});
  return out;
}

TEST_F(NandTest, FmdOperations_EachCall_SendsItsCodesAndPayloads) {
  // Static, so that the lambdas without a capture can use the arrays; only the local status needs
  // one.
  static std::array<BYTE, BLOCK_SIZE> data{};
  static std::array<BYTE, BLOCK_SECTORINFO_SIZE> spare{};
  DWORD status = 0;
  // Page operations send the page number and block transfers send the first page of the block, 7 *
  // 64 = 448, while erase and status send the block number as it is. Block 0 stops after 8 pages.
  // An image of 5000 bytes still causes all 64 writes, and a flag of 2 goes out as FLAG_ON.
  const std::vector<SendCase> cases = {
      {"erase 5 sends the block, not the page", [](HANDLE h) { return NandEraseBlock(h, 5); },
       {{IOCTL_FMD_ERASE_BLOCK, Word(5)}}},
      {"block status", [&](HANDLE h) { return NandGetBlockStatus(h, 9, &status); },
       {{IOCTL_FMD_GET_BLOCK_STATUS, Word(9)}}},
      {"eboot flag on", [](HANDLE h) { return SetEBootFlag(h, 1); }, {{IOCTL_FMD_SET_EBOOT_FLAG, Word(FLAG_ON)}}},
      {"nk flag off", [](HANDLE h) { return SetNKFlag(h, 0); }, {{IOCTL_FMD_SET_NK_FLAG, Word(0)}}},
      {"toc flag 2 sends FLAG_ON", [](HANDLE h) { return SetTOCFlag(h, 2); }, {{IOCTL_FMD_SET_TOC_FLAG, Word(FLAG_ON)}}},
      {"toc flag 0 sends zero", [](HANDLE h) { return SetTOCFlag(h, 0); }, {{IOCTL_FMD_SET_TOC_FLAG, Word(0)}}},
      {"read page", [](HANDLE h) { return NandReadPage(h, 320, data.data(), spare.data()); },
       AddrThen(320, IOCTL_FMD_READ_SECTOR, 1)},
      {"read page, no destinations", [](HANDLE h) { return NandReadPage(h, 321, nullptr, nullptr); },
       AddrThen(321, IOCTL_FMD_READ_SECTOR, 1)},
      {"write page", [](HANDLE h) { return NandWritePage(h, 400, data.data(), spare.data()); },
       AddrThen(400, IOCTL_FMD_WRITE_SECTOR, 1)},
      {"read block 7", [](HANDLE h) { return NandReadBlock(h, 7, data.data(), spare.data()); },
       AddrThen(448, IOCTL_FMD_READ_SECTOR, 64)},
      {"write block 7", [](HANDLE h) { return NandWriteBlock(h, 7, data.data(), spare.data()); },
       AddrThen(448, IOCTL_FMD_WRITE_SECTOR, 64)},
      {"write block 0: StepLoader only", [](HANDLE h) { return NandWriteBlock(h, 0, data.data(), spare.data()); },
       AddrThen(0, IOCTL_FMD_WRITE_SECTOR, 8)},
      {"write image block 7", [](HANDLE h) { return NandWriteImageBlock(h, 7, nullptr, data.data(), 5000, spare.data()); },
       AddrThen(448, IOCTL_FMD_WRITE_SECTOR, 64)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Some cases switch flags off, so they are set again for each one. Calls is compared as a
    // whole below, so traffic from the case before must not be in it.
    FlagsOn();
    EXPECT_EQ(c.op(flash()), 1);
    const std::vector<FmdCall> calls = Calls();
    ASSERT_EQ(calls.size(), c.expected.size());
    for (size_t i = 0; i < calls.size(); ++i) {
      EXPECT_EQ(calls[i].code, c.expected[i].first) << "call " << i;
      // Writes do carry a payload, but only its size is checked here; the image block test
      // compares the bytes.
      if (calls[i].code == IOCTL_FMD_WRITE_SECTOR)
        EXPECT_EQ(calls[i].input.size(), SECTOR_TRANSFER_SIZE);
      else
        EXPECT_EQ(calls[i].input, c.expected[i].second) << "call " << i;
    }
  }
}

TEST_F(NandTest, NandGetBlockStatus_NullStatus_NoCallNoLine) {
  // The null pointer is refused before the driver is asked, so neither a call nor a failure line
  // appears.
  EXPECT_EQ(NandGetBlockStatus(flash(), 6, nullptr), 0);
  EXPECT_TRUE(Calls().empty());
  EXPECT_TRUE(Log().empty());
}

TEST_F(NandTest, NandGetBlockStatus_MarkedBlocks_ReportsDriverBits) {
  Reopen(ConfigWith([](sim::NandConfig& n) {
    n.bad = {7};
    n.reserved = {8};
    n.status = {{8, 0x1}, {9, 0x1}, {10, 0x4}};
  }));
  // Block 6 is unmarked and reads 0. Block 8 is both reserved and given status 0x1, and the two
  // are combined with OR.
  const std::array<std::pair<DWORD, DWORD>, 5> expected{
      {{6, 0}, {7, BLOCK_STATUS_BAD}, {8, BLOCK_STATUS_RESERVED | 0x1}, {9, 0x1}, {10, 0x4}}};
  for (const auto& [block, bits] : expected) {
    SCOPED_TRACE(block);
    // Preset to a value that no block here reports, so that the 0 of block 6 must really have been
    // written by the call.
    DWORD status = 0xDEAD;
    EXPECT_EQ(NandGetBlockStatus(flash(), block, &status), 1);
    EXPECT_EQ(status, bits);
  }
}

// The driver may have written its output before refusing: the caller's word must not be it.
TEST_F(NandTest, NandGetBlockStatus_Refused_CallerValueKept) {
  const std::vector<std::pair<const char*, std::function<void(sim::FaultPlan&)>>> refusals = {
      {"fault plan, in the driver", [](sim::FaultPlan& f) { f.FailNth(sim::Fault::NandStatus, 1, true); }},
      {"control refused", [](sim::FaultPlan& f) { f.FailIoctl("DSK1:", IOCTL_FMD_GET_BLOCK_STATUS); }},
  };
  for (const auto& [label, refuse] : refusals) {
    SCOPED_TRACE(label);
    // Removes the first refusal, so that the second is tested by itself.
    dev().faults().Clear();
    refuse(dev().faults());
    DWORD status = 0x1234;
    EXPECT_EQ(NandGetBlockStatus(flash(), 6, &status), 0);
    EXPECT_EQ(status, 0x1234u);
  }
}

// ---- failure lines ----------------------------------------------------------------------

struct FailCase {
  // The driver code to refuse, an operation that sends it, and the single line expected in the
  // log.
  DWORD code;
  std::function<BOOL(HANDLE)> op;
  const char* line;
};

TEST_F(NandTest, FmdOperations_DriverRefuses_OneFailureLineAndZero) {
  static std::array<BYTE, BLOCK_SIZE> data{};
  static std::array<BYTE, BLOCK_SECTORINFO_SIZE> spare{};
  DWORD status = 0;
  // For the block read the address is still accepted and the first page read is refused. The one
  // expected line shows that the block operation stops there and adds no line of its own.
  const std::vector<FailCase> cases = {
      {IOCTL_FMD_SET_SECTOR_ADDR, [](HANDLE h) { return NandReadPage(h, 320, data.data(), spare.data()); },
       "[TeskShell]FMD DeviceIoControl IOCTL_FMD_SET_SECTOR_ADDR fail \r\n"},
      {IOCTL_FMD_READ_SECTOR, [](HANDLE h) { return NandReadBlock(h, 6, data.data(), spare.data()); },
       "[TeskShell]FMD DeviceIoControl IOCTL_FMD_READ_SECTOR fail \r\n"},
      {IOCTL_FMD_WRITE_SECTOR, [](HANDLE h) { return NandWritePage(h, 400, data.data(), spare.data()); },
       "[TeskShell]FMD DeviceIoControl IOCTL_FMD_WRITE_SECTOR fail \r\n"},
      {IOCTL_FMD_ERASE_BLOCK, [](HANDLE h) { return NandEraseBlock(h, 6); },
       "[TeskShell]FMD DeviceIoControl IOCTL_FMD_ERASE_BLOCK fail \r\n"},
      {IOCTL_FMD_GET_BLOCK_STATUS, [&](HANDLE h) { return NandGetBlockStatus(h, 6, &status); },
       "[TeskShell]FMD DeviceIoControl IOCTL_FMD_GET_BLOCK_STATUS fail \r\n"},
      {IOCTL_FMD_SET_EBOOT_FLAG, [](HANDLE h) { return SetEBootFlag(h, 1); },
       "[TeskShell]FMD DeviceIoControl IOCTL_FMD_SET_EBOOT_FLAG fail \r\n"},
      {IOCTL_FMD_SET_NK_FLAG, [](HANDLE h) { return SetNKFlag(h, 0); },
       "[TeskShell]FMD DeviceIoControl IOCTL_FMD_SET_NK_FLAG fail \r\n"},
      {IOCTL_FMD_SET_TOC_FLAG, [](HANDLE h) { return SetTOCFlag(h, 1); },
       "[TeskShell]FMD DeviceIoControl IOCTL_FMD_SET_TOC_FLAG fail \r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    FlagsOn();
    // Only the code of this case may be refused, so the one from the case before is removed.
    dev().faults().Clear();
    dev().faults().FailIoctl("DSK1:", c.code);
    EXPECT_EQ(c.op(flash()), 0);
    EXPECT_EQ(Log(), std::vector<std::string>{c.line});
  }
}

TEST_F(NandTest, NandWriteBlock_FourthPageFails_ThreePagesWrittenOneLine) {
  std::vector<BYTE> data(BLOCK_SIZE, 0x5A);
  std::vector<BYTE> spare(BLOCK_SECTORINFO_SIZE, 0xFF);
  FlagsOn();
  dev().faults().FailNth(sim::Fault::NandWrite, 4);
  EXPECT_EQ(NandWriteBlock(flash(), 7, data.data(), spare.data()), 0);
  EXPECT_EQ(Log(), std::vector<std::string>{"[TeskShell]FMD DeviceIoControl IOCTL_FMD_WRITE_SECTOR fail \r\n"});
  EXPECT_EQ(Calls().size(), 1u + 4u);  // address, three writes, the failing one; nothing after
  // Pages 448 to 450 keep the new data, because a failed block write does not undo the pages
  // before the failure. From 451 up to the end of the block at 511 the chip is untouched.
  for (DWORD page = 448; page < 451; ++page) EXPECT_EQ(RawPage(page)[0], 0x5A) << page;
  for (DWORD page = 451; page < 512; ++page) EXPECT_TRUE(PageErased(page)) << page;
}

// A block written from an image sends, page for page, what the same block staged in a buffer
// sends: page 0 given apart, a part page at the image's end, erased pages after it.
TEST_F(NandTest, NandWriteImageBlock_FirstPageAndPartTail_SameTransfersAsStagedBlock) {
  // Three whole pages and five bytes, so that the last page is only partly covered by the image.
  std::vector<BYTE> image(3 * PAGE_SIZE + 5);
  for (size_t i = 0; i < image.size(); ++i) image[i] = BYTE(i * 7 + 1);
  const std::vector<BYTE> first(PAGE_SIZE, 0x3C);
  std::vector<BYTE> spare(BLOCK_SECTORINFO_SIZE);
  // Each page has 8 spare bytes and the pattern repeats after 16, so neighbouring pages differ (F0
  // to F7, then F8 to FF) and a shift by one page would show.
  for (size_t i = 0; i < spare.size(); ++i) spare[i] = BYTE(0xF0 | (i & 0x0F));
  // A null firstPage means that the image bytes start at page 0 of the block.
  struct Case {
    const char* name;
    const BYTE* firstPage;
    DWORD bytes;
  };
  for (const Case c : {Case{"page 0 apart", first.data(), DWORD(image.size())},
                       Case{"from page 0", nullptr, DWORD(image.size())}, Case{"no image bytes", nullptr, 0}}) {
    SCOPED_TRACE(c.name);
    // Starts as erased flash, so whatever the image does not cover stays 0xFF, as the direct write
    // has to send it.
    std::vector<BYTE> staged(BLOCK_SIZE, 0xFF);
    BYTE* at = staged.data();
    // copy returns the position after the first page, so the image then starts at page 1 and its
    // five-byte tail falls in page 4 instead of page 3.
    if (c.firstPage != nullptr) at = std::copy(first.begin(), first.end(), at);
    std::copy(image.begin(), image.begin() + c.bytes, at);
    FlagsOn();
    ASSERT_EQ(NandEraseBlock(flash(), 7), 1);
    ASSERT_EQ(NandEraseBlock(flash(), 8), 1);
    // Drops the erase calls, so that the two recorded lists hold only the writes and can be
    // compared by index.
    dev().ClearJournal();
    ASSERT_EQ(NandWriteBlock(flash(), 7, staged.data(), spare.data()), 1);
    const auto staging = Calls();
    dev().ClearJournal();
    ASSERT_EQ(NandWriteImageBlock(flash(), 8, c.firstPage, image.data(), c.bytes, spare.data()), 1);
    const auto direct = Calls();
    ASSERT_EQ(direct.size(), staging.size());
    // The address is the one transfer that may differ: 8 * 64 = 512 here against 448 for the
    // staged block. The loop below therefore starts at 1.
    EXPECT_EQ(direct[0].input, Word(8 * PAGES_PER_BLOCK));
    for (size_t i = 1; i < direct.size(); ++i) {
      EXPECT_EQ(direct[i].code, IOCTL_FMD_WRITE_SECTOR);
      EXPECT_TRUE(direct[i].input == staging[i].input) << "page " << i - 1;
    }
    // Compares the stored pages too, data and spare together, and not just what was sent.
    for (DWORD page = 0; page < PAGES_PER_BLOCK; ++page)
      EXPECT_EQ(std::memcmp(RawPage(8 * 64 + page), RawPage(7 * 64 + page), SECTOR_TRANSFER_SIZE), 0) << page;
    EXPECT_TRUE(Log().empty());
  }
}

TEST_F(NandTest, NandWriteImageBlock_SecondPageFails_OnePageWrittenOneLine) {
  std::vector<BYTE> image(BLOCK_SIZE, 0x5A);
  std::vector<BYTE> spare(BLOCK_SECTORINFO_SIZE, 0xFF);
  FlagsOn();
  dev().faults().FailNth(sim::Fault::NandWrite, 2);
  EXPECT_EQ(NandWriteImageBlock(flash(), 7, nullptr, image.data(), BLOCK_SIZE, spare.data()), 0);
  EXPECT_EQ(Log(), std::vector<std::string>{"[TeskShell]FMD DeviceIoControl IOCTL_FMD_WRITE_SECTOR fail \r\n"});
  EXPECT_EQ(Calls().size(), 1u + 2u);  // address, one write, the failing one; nothing after
  EXPECT_EQ(RawPage(448)[0], 0x5A);
  for (DWORD page = 449; page < 512; ++page) EXPECT_TRUE(PageErased(page)) << page;
}

// ---- the StepLoader ---------------------------------------------------------------------

TEST_F(NandTest, NandWriteBlock_Block0_ChecksumInHeaderAndEightPages) {
  struct Case {
    BYTE fill;
    DWORD checksum;
  };
  // The sum runs over the bytes of the eight StepLoader pages without the first 16: 16384 - 16 =
  // 16368 bytes. Filled with 0x01 that gives 0x3FF0, and with 0xFF it gives 16368 * 255 =
  // 0x3FB010.
  for (const Case c : {Case{0x01, 0x3FF0}, Case{0xFF, 0x3FB010}}) {
    SCOPED_TRACE(c.fill);
    std::vector<BYTE> data(BLOCK_SIZE, c.fill);
    // The third word, at byte offset 8, is where the checksum goes. It starts with another value,
    // so a write that left it alone would be noticed.
    const std::array<DWORD, 4> header{0x11111111, 0x22222222, 0xABCDEF01, 0x44444444};
    std::memcpy(data.data(), header.data(), sizeof(header));
    std::vector<BYTE> spare(BLOCK_SECTORINFO_SIZE, 0xFF);
    FlagsOn();
    ASSERT_EQ(NandEraseBlock(flash(), 0), 1);
    // Without this the erase call would be counted among the calls below.
    dev().ClearJournal();
    EXPECT_EQ(NandWriteBlock(flash(), 0, data.data(), spare.data()), 1);

    DWORD stored = 0;
    std::memcpy(&stored, data.data() + 8, 4);
    EXPECT_EQ(stored, c.checksum) << "the caller's buffer carries it";
    // Summing again after the checksum was stored gives the same value, because the header that
    // holds it is left out of the sum.
    EXPECT_EQ(StepLoaderChecksum(data.data()), c.checksum) << "bytes 0-15 are not summed";
    std::memcpy(&stored, RawPage(0) + 8, 4);
    EXPECT_EQ(stored, c.checksum) << "page 0 as written";

    char checksumLine[96];
    // The third header word is printed after it was replaced, so the checksum appears twice in the
    // line.
    std::snprintf(checksumLine, sizeof checksumLine, "Checksum = %x,  header = 11111111 22222222 %x 44444444\r\n",
                  c.checksum, c.checksum);
    EXPECT_EQ(Log(), (std::vector<std::string>{checksumLine, "OSUPDATE NandWriteBlock StepLoader break \r\n"}));
    EXPECT_EQ(Calls().size(), 1u + STEPLOADER_PAGES);
    // Byte 16 is the first one after the header, so it shows the fill on page 0 as well.
    for (DWORD page = 0; page < STEPLOADER_PAGES; ++page) EXPECT_EQ(RawPage(page)[16], c.fill) << page;
    // The buffer held data for these pages too, but block 0 stops after the StepLoader.
    for (DWORD page = STEPLOADER_PAGES; page < PAGES_PER_BLOCK; ++page) EXPECT_TRUE(PageErased(page)) << page;
  }
}

TEST_F(NandTest, NandWriteBlock_Block0AddressFails_ChecksumStoredAnyway) {
  std::vector<BYTE> data(BLOCK_SIZE, 0x01);
  std::vector<BYTE> spare(BLOCK_SECTORINFO_SIZE, 0xFF);
  dev().faults().FailIoctl("DSK1:", IOCTL_FMD_SET_SECTOR_ADDR);
  // The checksum is stored before the first driver call. A failed write of block 0 therefore still
  // changes the caller's buffer.
  EXPECT_EQ(NandWriteBlock(flash(), 0, data.data(), spare.data()), 0);
  DWORD stored = 0;
  std::memcpy(&stored, data.data() + 8, 4);
  EXPECT_EQ(stored, 0x3FF0u);
}

// ---- block reads ------------------------------------------------------------------------

TEST_F(NandTest, NandReadBlock_DistinctPages_EachLandsAtItsOffset) {
  // The data bytes run from 1 to 64 and the spare bytes from 0x80 to 0xBF. The ranges do not meet
  // and neither contains the 0 of the empty buffers, so a page in the wrong place or a missing one
  // shows.
  for (DWORD i = 0; i < PAGES_PER_BLOCK; ++i) FillRawPage(7 * 64 + i, BYTE(i + 1), BYTE(0x80 + i));
  std::vector<BYTE> data(BLOCK_SIZE, 0);
  std::vector<BYTE> spare(BLOCK_SECTORINFO_SIZE, 0);
  ASSERT_EQ(NandReadBlock(flash(), 7, data.data(), spare.data()), 1);
  for (DWORD i = 0; i < PAGES_PER_BLOCK; ++i) {
    SCOPED_TRACE(i);
    // The first and last byte of a page together show that it is neither shifted nor cut short.
    EXPECT_EQ(data[i * PAGE_SIZE], BYTE(i + 1));
    EXPECT_EQ(data[i * PAGE_SIZE + PAGE_SIZE - 1], BYTE(i + 1));
    EXPECT_EQ(spare[i * 8], BYTE(0x80 + i));
    EXPECT_EQ(spare[i * 8 + 7], BYTE(0x80 + i));
  }
  std::vector<BYTE> spareOnly(BLOCK_SECTORINFO_SIZE, 0);
  // The data pointer may be null; the spare bytes are still delivered in full.
  ASSERT_EQ(NandReadBlock(flash(), 7, nullptr, spareOnly.data()), 1);
  EXPECT_EQ(spareOnly, spare);
}

TEST_F(NandTest, NandReadBlock_ReadFailsMidBlock_EarlierPagesOnlyCopied) {
  for (DWORD i = 0; i < PAGES_PER_BLOCK; ++i) FillRawPage(6 * 64 + i, 0x11, 0x22);
  std::vector<BYTE> data(BLOCK_SIZE, 0);
  std::vector<BYTE> spare(BLOCK_SECTORINFO_SIZE, 0);
  // Two pages are read before the failure. The checks below look at both sides of that border:
  // data up to 2 * PAGE_SIZE and spare up to 2 * 8 = 16 are filled, and what follows keeps the
  // caller's zeros.
  dev().faults().FailNth(sim::Fault::NandRead, 3);
  EXPECT_EQ(NandReadBlock(flash(), 6, data.data(), spare.data()), 0);
  EXPECT_EQ(data[2 * PAGE_SIZE - 1], 0x11);
  EXPECT_EQ(data[2 * PAGE_SIZE], 0x00);
  EXPECT_EQ(spare[15], 0x22);
  EXPECT_EQ(spare[16], 0x00);
  EXPECT_EQ(Log(), std::vector<std::string>{"[TeskShell]FMD DeviceIoControl IOCTL_FMD_READ_SECTOR fail \r\n"});
}

}  // namespace
