// Boot loader writer: blocks 0-4, the StepLoader, bad blocks, file sizes.
#include <functional>

#include "osupdate/osupdate_fixture.h"

namespace osupdate_test {
namespace {

// Runs WriteEBootImage on a simulated NAND and checks what it leaves in blocks 0-4, the order of
// its driver calls, and the conditions that must stop it before the first erase. The fixture's
// constructor fills in spare records and selects this file, Run makes the call, and
// ExpectBootBlocks derives the expected flash content from the image. A test that resets the
// device has to select the file again. Faults are armed by count, and the counts rest on the fixed
// order of reads, erases and writes that the driver sequence test pins down.
const std::u16string kBootFile = InDir(u"R7boot_140416.nb0");

class WriteEBootImageTest : public OsUpdateTest {
 protected:
  WriteEBootImageTest() {
    // Recognisable spare records in blocks 1-4, byte 4 with bit 0 set, byte 5 good.
    for (uint32_t p = PAGES_PER_BLOCK; p < 5 * PAGES_PER_BLOCK; ++p) {
      // The first two bytes are the page number, low byte first, so a record that ends up on the
      // wrong page is noticed.
      const uint8_t spare[8] = {uint8_t(p), uint8_t(p >> 8), 0x11, 0x22, 0xF3, 0xFF, 0x44, 0x55};
      // The spare bytes lie directly behind the page's data.
      std::memcpy(dev().nand().page(p) + PAGE_SIZE, spare, 8);
    }
    // The writer takes no path argument; it opens the selected file.
    Select(kBootFile);
  }
  BOOL Run() { return WriteEBootImage(Flash(), buffer_.get(), sectorInfo_); }
  // Flash content of blocks 0-4 as the writer must leave it for this buffer.
  void ExpectBootBlocks(const Bytes& image) {
    Bytes block0(image.begin(), image.begin() + STEPLOADER_SIZE);
    // The checksum is taken from the StepLoader as the file holds it and then stored in bytes 8 to
    // 11. These four bytes are the one place where block 0's data may differ from the file.
    const DWORD sum = StepLoaderChecksum(block0.data());
    std::memcpy(block0.data() + 8, &sum, 4);
    EXPECT_EQ(BlockData(0, 0, STEPLOADER_PAGES), block0);
    for (uint32_t p = 0; p < STEPLOADER_PAGES; ++p) EXPECT_EQ(Spare(p), Bytes(8, 0xFF)) << "page " << p;
    // The StepLoader takes 8 of the 64 pages; the other 56 must read as erased.
    EXPECT_EQ(BlockData(0, STEPLOADER_PAGES, PAGES_PER_BLOCK - STEPLOADER_PAGES),
              Bytes((PAGES_PER_BLOCK - STEPLOADER_PAGES) * PAGE_SIZE, 0xFF));
    for (uint32_t b = 1; b < 5; ++b) {
      // The file has no gap where block 0 has one: block 1 continues right after the StepLoader,
      // block 2 one BLOCK_SIZE later.
      const auto from = image.begin() + STEPLOADER_SIZE + (b - 1) * BLOCK_SIZE;
      EXPECT_TRUE(BlockData(b) == Bytes(from, from + BLOCK_SIZE)) << "block " << b;
      for (uint32_t i = 0; i < PAGES_PER_BLOCK; ++i) {
        const uint32_t p = b * PAGES_PER_BLOCK + i;
        // The writer keeps each page's spare record and clears bit 0 of byte 4 on the block's
        // first page. Page 64 therefore ends as 40 00 11 22 F2 FF 44 55, while page 65 keeps its
        // F3.
        const Bytes want = {uint8_t(p), uint8_t(p >> 8), 0x11, 0x22, uint8_t(i == 0 ? 0xF2 : 0xF3), 0xFF, 0x44, 0x55};
        ASSERT_EQ(Spare(p), want) << "page " << p;
      }
    }
  }

  ImageBuffer buffer_;
  BYTE sectorInfo_[BLOCK_SECTORINFO_SIZE] = {};
};

TEST_F(WriteEBootImageTest, NoBadBlock_WritesBlocks0To4InOrder) {
  const Bytes image = Pattern(EBOOT_IMAGE_BYTES, 1);
  WriteFile(kBootFile, image);
  // Taken before the run, to prove afterwards that the neighbours behind the boot loader were left
  // alone.
  const Bytes toc = BlockData(5), os = BlockData(6);
  ASSERT_EQ(Run(), 1);
  EXPECT_EQ(Erases(), (std::vector<uint32_t>{0, 1, 2, 3, 4}));
  // 8 StepLoader pages and 4 blocks of 64 pages make 264 writes.
  EXPECT_EQ(PageWrites(), STEPLOADER_PAGES + 4 * PAGES_PER_BLOCK);
  ExpectBootBlocks(image);
  EXPECT_EQ(BlockData(5), toc);
  EXPECT_EQ(BlockData(6), os);
  std::vector<std::string> lines = {"WriteEBootImage ++ \r\n",
                                    "Open EBoot image file... " + sim::ToUtf8(kBootFile) + " \r\n",
                                    "[TeskShell] dwBlock 0 NumBlocks 5 \r\n"};
  for (int b = 0; b < 5; ++b) {
    lines.push_back("[TeskShell] WriteEBootImage: Erase " + std::to_string(b) + " block \r\n");
    lines.push_back("[TeskShell] WriteEBootImage: Write " + std::to_string(b) + " block \r\n");
  }
  lines.push_back("WriteEBootImage -- return 1 \r\n");
  EXPECT_TRUE(InOrder(Log(), lines)) << LogText();
  // The flag goes on once and off once, with nothing in between.
  EXPECT_EQ(BlockArgs(IOCTL_FMD_SET_EBOOT_FLAG), (std::vector<uint32_t>{FLAG_ON, 0}));
  EXPECT_EQ(dev().nand().eboot_flag(), 0u);
}

// The driver calls of the run, flags aside: "r64" is one page read at page 64, "r64x64" a block
// read from there, "w0x8" eight page writes from page 0, "e1" an erase of block 1.
std::vector<std::string> DriverTrace(const sim::Device& d) {
  std::vector<std::string> out;
  std::string address;
  uint32_t transfers = 0;
  char kind = 0;
  // Ends the current run of transfers and writes it down, with a count if there was more than one.
  auto flush = [&] {
    if (transfers > 0) out.push_back(kind + address + (transfers > 1 ? "x" + std::to_string(transfers) : ""));
    transfers = 0;
  };
  for (const auto& e : d.journal()) {
    // Calls that failed are left out, so the trace shows what the driver really carried out.
    if (e.kind != sim::EventKind::Ioctl || !e.ok) continue;
    // A 4-byte input is a number, low byte first; inputs of other sizes count as 0.
    const uint32_t arg = e.input.size() == 4 ? uint32_t(e.input[0]) | uint32_t(e.input[1]) << 8 |
                                                   uint32_t(e.input[2]) << 16 | uint32_t(e.input[3]) << 24
                                             : 0;
    // A new address ends the run before it. Reads and writes are kept apart by this call too,
    // since a change of kind alone does not end a run.
    if (e.code == IOCTL_FMD_SET_SECTOR_ADDR) {
      flush();
      address = std::to_string(arg);
    } else if (e.code == IOCTL_FMD_READ_SECTOR || e.code == IOCTL_FMD_WRITE_SECTOR) {
      kind = e.code == IOCTL_FMD_READ_SECTOR ? 'r' : 'w';
      ++transfers;
    } else if (e.code == IOCTL_FMD_ERASE_BLOCK) {
      flush();
      out.push_back("e" + std::to_string(arg));
    }
  }
  // The last run has no later call to end it, so without this the final block write would be
  // missing.
  flush();
  return out;
}

// Every block, block 0 included, has its first page read before anything is erased; the
// block's own read, erase and write follow in that order.
TEST_F(WriteEBootImageTest, DriverSequence_FirstPagesThenEachBlockReadEraseWrite) {
  WriteFile(kBootFile, Pattern(EBOOT_IMAGE_BYTES, 1));
  ASSERT_EQ(Run(), 1);
  // Block 0 has no block read before its erase, because nothing of its old content is kept. The
  // other blocks are read in full first, since their spare records have to survive the erase.
  const std::vector<std::string> want = {"r0",      "r64", "r128",    "r192",    "r256",
                                         "e0",      "w0x8",
                                         "r64x64",  "e1",  "w64x64",
                                         "r128x64", "e2",  "w128x64",
                                         "r192x64", "e3",  "w192x64",
                                         "r256x64", "e4",  "w256x64"};
  EXPECT_EQ(DriverTrace(dev()), want);
}

struct BadBlockCase {
  const char* name;
  std::function<void(WriteEBootImageTest&, sim::Device&)> setup;
  BOOL result;
  int badBlock;  // -1: none logged
};
void PrintTo(const BadBlockCase& c, std::ostream* os) { *os << c.name; }

// Sets bytes 4 and 5 of the spare record on the block's first page, the page that decides whether
// a block counts as bad.
void MarkSpare(sim::Device& d, uint32_t block, uint8_t byte4, uint8_t byte5) {
  d.nand().page(block * PAGES_PER_BLOCK)[PAGE_SIZE + 4] = byte4;
  d.nand().page(block * PAGES_PER_BLOCK)[PAGE_SIZE + 5] = byte5;
}

// A zero in byte 5 marks a block as bad, unless byte 4 has its two low bits clear: 0xFC lets block
// 1 pass, while 0xF3 and 0xFF do not. Block 0 is written in spite of its mark, and a first page
// that cannot be read counts as bad.
const BadBlockCase kBadBlockCases[] = {
    {"Block2Marked", [](auto&, sim::Device& d) { MarkSpare(d, 2, 0xFF, 0); }, 0, 2},
    {"Block4MarkedLast", [](auto&, sim::Device& d) { MarkSpare(d, 4, 0xF3, 0); }, 0, 4},
    {"Block3FactoryBad", [](auto&, sim::Device& d) { d.nand().MarkFactoryBad(3); }, 0, 3},
    {"Block1FactoryOkMark", [](auto&, sim::Device& d) { MarkSpare(d, 1, 0xFC, 0); }, 1, -1},
    {"Block0MarkedStillWritten", [](auto&, sim::Device& d) { MarkSpare(d, 0, 0xFF, 0); }, 1, -1},
    {"Block4FirstPageUnreadable", [](auto&, sim::Device& d) { d.faults().FailBlock(4); }, 0, 4},
};

class EBootBadBlockTest : public WriteEBootImageTest, public ::testing::WithParamInterface<BadBlockCase> {};

TEST_P(EBootBadBlockTest, BlockMarks_DecideBeforeAnyErase) {
  const BadBlockCase& c = GetParam();
  WriteFile(kBootFile, Pattern(EBOOT_IMAGE_BYTES, 2));
  c.setup(*this, dev());
  // Taken after the setup, so that the marks themselves do not count as a change.
  const Bytes before = dev().nand().Snapshot();
  EXPECT_EQ(Run(), c.result);
  const auto log = Log();
  if (c.badBlock >= 0) {
    EXPECT_EQ(CountIf(log, "[TeskShell] WriteEBootImage: " + std::to_string(c.badBlock) + " block is bad block \r\n"), 1u);
    // Even when block 4, the last one, is bad, block 0 must not have been erased: the marks of all
    // five blocks are looked at first.
    EXPECT_TRUE(Erases().empty());
    EXPECT_EQ(PageWrites(), 0u);
    EXPECT_TRUE(dev().nand().Snapshot() == before) << "the old boot loader must stay whole";
    EXPECT_EQ(log.back(), "WriteEBootImage -- return 0 \r\n");
  } else {
    EXPECT_EQ(Erases(), (std::vector<uint32_t>{0, 1, 2, 3, 4}));
    EXPECT_TRUE(std::none_of(log.begin(), log.end(), [](const std::string& l) { return l.find("bad block") != std::string::npos; }));
  }
  EXPECT_EQ(dev().nand().eboot_flag(), 0u);
  for (uint32_t e : Erases()) EXPECT_LT(e, 5u);
}

INSTANTIATE_TEST_SUITE_P(Cases, EBootBadBlockTest, ::testing::ValuesIn(kBadBlockCases),
                         CaseName<BadBlockCase>);

TEST_F(WriteEBootImageTest, UnreadableFirstPage_LogsReadFailThenBadBlock) {
  WriteFile(kBootFile, Pattern(EBOOT_IMAGE_BYTES, 2));
  dev().faults().FailNth(sim::Fault::NandRead, 3);  // block 2's first page, after blocks 0 and 1
  EXPECT_EQ(Run(), 0);
  // One bad read shows up at three levels, in this order: the driver call, the page read and the
  // verdict on the block.
  EXPECT_TRUE(InOrder(Log(), {"[TeskShell]FMD DeviceIoControl IOCTL_FMD_READ_SECTOR fail \r\n",
                              "[TeskShell] WriteEBootImage: NandReadPage fail \r\n",
                              "[TeskShell] WriteEBootImage: 2 block is bad block \r\n",
                              "WriteEBootImage -- return 0 \r\n"}))
      << LogText();
}

TEST_F(WriteEBootImageTest, File20000Bytes_RestOfBlocksFromZeroedBuffer) {
  const Bytes file = Pattern(20000, 3);
  WriteFile(kBootFile, file);
  ASSERT_EQ(Run(), 1);
  // A file shorter than the flash part is accepted as long as it is delivered in full. The blocks
  // it does not reach take zeros from the buffer, so the expected image is zero from byte 20000
  // on.
  Bytes image(EBOOT_IMAGE_BYTES, 0);
  std::copy(file.begin(), file.end(), image.begin());
  ExpectBootBlocks(image);
}

TEST_F(WriteEBootImageTest, FileLargerThanBuffer_OnlyFlashPartRead) {
  Bytes file = Pattern(EBOOT_IMAGE_BYTES, 4);
  // The file is one byte larger than the buffer and filled with 0x5A behind the flash part, so
  // reading too far would leave 0x5A where the check below expects 0.
  file.resize(size_t(IMAGE_BUFFER_SIZE) + 1, 0x5A);
  WriteFile(kBootFile, file);
  ASSERT_EQ(Run(), 1);
  ExpectBootBlocks(Bytes(file.begin(), file.begin() + EBOOT_IMAGE_BYTES));
  EXPECT_EQ(buffer_[EBOOT_IMAGE_BYTES], 0) << "nothing past the flash part is read";
}

TEST_F(WriteEBootImageTest, EmptyFileOrShortRead_NoEraseFlagOff) {
  // A read that delivers part of the file would put half a boot loader into blocks 0-4.
  for (const bool shortRead : {false, true}) {
    SCOPED_TRACE(shortRead ? "short read" : "empty file");
    CloseFlash();
    Reset(DefaultConfig());
    // Reset undoes the selection made in the constructor, so it is repeated for each round.
    Select(kBootFile);
    WriteFile(kBootFile, shortRead ? Pattern(EBOOT_IMAGE_BYTES, 3) : Bytes{});
    if (shortRead) dev().faults().FailNth(sim::Fault::FileShortRead, 1);
    EXPECT_EQ(Run(), 0);
    const auto log = Log();
    // Matched by its beginning, because the error number in the line is left open.
    EXPECT_EQ(std::count_if(log.begin(), log.end(), [](const std::string& l) {
                return l.rfind("WriteEBootImage: ReadFile fail Error(", 0) == 0;
              }),
              1);
    EXPECT_TRUE(Erases().empty());
    // One single call, which switches the flag off: the run stops before the flag is ever switched
    // on.
    EXPECT_EQ(BlockArgs(IOCTL_FMD_SET_EBOOT_FLAG), std::vector<uint32_t>{0});
    EXPECT_EQ(log.back(), "WriteEBootImage -- return 0 \r\n");
  }
}

TEST_F(WriteEBootImageTest, MissingBuffer_InvalidParameterNoFlag) {
  EXPECT_EQ(WriteEBootImage(Flash(), nullptr, sectorInfo_), 0);
  EXPECT_EQ(WriteEBootImage(Flash(), buffer_.get(), nullptr), 0);
  EXPECT_EQ(CountIf(Log(), "[TeskShell] WriteEBootImage Invalid Parameter \r\n"), 2u);
  // The parameter check comes first, so the flag is not even switched off on this exit.
  EXPECT_EQ(Ioctls(IOCTL_FMD_SET_EBOOT_FLAG), 0u);
}

struct EBootFaultCase {
  const char* name;
  sim::Fault kind;
  uint64_t n;
  std::string line;
};
void PrintTo(const EBootFaultCase& c, std::ostream* os) { *os << c.name; }

// The counts follow the driver sequence. Read 6 is the first page of block 1's own read, as block
// 0 is not read back. Erase 3 is block 2, after blocks 0 and 1. Write 9 is the first page of block
// 1, after the 8 StepLoader pages.
const EBootFaultCase kEBootFaults[] = {
    // Reads 1-5 are the first pages of blocks 0-4.
    {"BlockReadFails", sim::Fault::NandRead, 6, "[TeskShell] WriteEBootImage: failed to read block (0x1).\r\n"},
    {"EraseFails", sim::Fault::NandErase, 3, "[TeskShell] WriteEBootImage: failed to erase block (0x2).\r\n"},
    {"WriteFails", sim::Fault::NandWrite, 9, "[TeskShell] WriteEBootImage: failed to write block (0x1).\r\n"},
};

class EBootFaultTest : public WriteEBootImageTest, public ::testing::WithParamInterface<EBootFaultCase> {};

TEST_P(EBootFaultTest, DriverFails_StopsWithLineFlagOff) {
  const auto& c = GetParam();
  WriteFile(kBootFile, Pattern(EBOOT_IMAGE_BYTES, 5));
  dev().faults().FailNth(c.kind, c.n);
  EXPECT_EQ(Run(), 0);
  const auto log = Log();
  EXPECT_EQ(CountIf(log, c.line), 1u) << LogText();
  EXPECT_EQ(log.back(), "WriteEBootImage -- return 0 \r\n");
  // These failures come after the flag has been switched on, so the error exit has to switch it
  // off again.
  EXPECT_EQ(dev().nand().eboot_flag(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, EBootFaultTest, ::testing::ValuesIn(kEBootFaults),
                         CaseName<EBootFaultCase>);

}  // namespace
}  // namespace osupdate_test
