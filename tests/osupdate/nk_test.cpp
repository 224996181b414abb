// OS image writer: block counts, bad blocks, page 0 of the first block, the TOC record.
#include "osupdate/osupdate_fixture.h"

namespace osupdate_test {
namespace {

// Goes to WriteNK as the jump address and must come back from the TOC as dwJumpAddress. It differs
// from the load address used in Run, so a mix-up of the two would show.
constexpr uint32_t kLaunch = 0x80021000;

class WriteNKTest : public OsUpdateTest {
 protected:
  WriteNKTest() { Prepare(); }
  // WriteNK works on the TOC in g_State, so TOC_Init has to fill that in first. The journal is
  // cleared afterwards because the tests compare whole lists of erases and log lines.
  void Prepare() {
    (void)TOC_Init();
    dev().ClearJournal();
  }
  // Flash() caches its handle, so it is closed before Reset; otherwise later calls would go on
  // using the handle opened on the earlier device.
  void Reconfigure(sim::DeviceConfig config) {
    CloseFlash();
    Reset(std::move(config));
    Prepare();
  }
  // The image, followed in the buffer by bytes no record set.
  void FillImage(uint32_t length) {
    image_ = Pattern(length, length);
    // 0x77 differs from the 0xFF of padding, so a test can tell buffer bytes past the image from
    // padding. The length must not exceed IMAGE_BUFFER_SIZE, or the copy below runs off the
    // buffer.
    std::memset(buffer_.get(), 0x77, IMAGE_BUFFER_SIZE);
    std::copy(image_.begin(), image_.end(), buffer_.get());
  }
  BOOL Run(uint32_t length) {
    return WriteNK(Flash(), buffer_.get(), sectorInfo_, IMAGE_RAM_BASE + 0x40, length, kLaunch);
  }
  // The image as the blocks hold it: pages 1-63 of the first, all 64 of the others.
  Bytes OnFlash(const std::vector<uint32_t>& blocks) {
    // The list must not be empty, since blocks[0] is read unchecked. With 0x800-byte pages the
    // first block gives 63 * 0x800 = 0x1F800 bytes and a full one 0x20000.
    Bytes out = BlockData(blocks[0], 1, PAGES_PER_BLOCK - 1);
    for (size_t i = 1; i < blocks.size(); ++i) {
      const Bytes b = BlockData(blocks[i]);
      out.insert(out.end(), b.begin(), b.end());
    }
    return out;
  }
  Bytes Expected(uint32_t length, size_t followingBlocks) {
    // The first block is taken whole from the buffer: for length 0x800, the image is followed by
    // 0x1F000 bytes of 0x77. Later blocks are padded with 0xFF instead: for 0x1F801, the next
    // block holds one image byte and then 0x1FFFF bytes of 0xFF.
    Bytes out(buffer_.get(), buffer_.get() + NK_FIRST_BLOCK_BYTES);
    out.resize(NK_FIRST_BLOCK_BYTES + followingBlocks * BLOCK_SIZE, 0xFF);
    // A shorter image has no tail, and the start iterator would lie past its end.
    if (length > NK_FIRST_BLOCK_BYTES) std::copy(image_.begin() + NK_FIRST_BLOCK_BYTES, image_.end(), out.begin() + NK_FIRST_BLOCK_BYTES);
    return out;
  }

  ImageBuffer buffer_;
  BYTE sectorInfo_[BLOCK_SECTORINFO_SIZE] = {};
  Bytes image_;
};

struct CountCase {
  uint32_t length;
  // Blocks after the first. It is 1 even where the first block holds the whole image.
  uint32_t following;
  // Image length in pages, rounded up and without padding: 0x1F801 bytes are 63 pages and one
  // byte, so 64.
  uint32_t ttlSectors;
};

void PrintTo(const CountCase& c, std::ostream* os) { *os << "length " << c.length; }

// Test names may not hold spaces or punctuation, so the length becomes a word such as Len0x1F800.
// The longest takes 14 bytes with its terminator.
std::string LengthName(const ::testing::TestParamInfo<CountCase>& p) {
  char b[24];
  std::snprintf(b, sizeof b, "Len0x%X", p.param.length);
  return b;
}

class WriteNKCountTest : public WriteNKTest, public ::testing::WithParamInterface<CountCase> {};

TEST_P(WriteNKCountTest, ImageLength_GivesBlocksPaddingAndToc) {
  const CountCase c = GetParam();
  FillImage(c.length);
  ASSERT_EQ(Run(c.length), 1) << LogText();

  std::vector<uint32_t> blocks;
  // The bound is inclusive because block 6 comes on top of the following ones: a count of 2 gives
  // 6, 7 and 8.
  for (uint32_t b = 6; b <= 6 + c.following; ++b) blocks.push_back(b);
  std::vector<uint32_t> erases = blocks;
  // The TOC block has to be erased last. If it went earlier, a power cut could leave a TOC that
  // names an image not yet complete.
  erases.push_back(TOC_BLOCK);
  EXPECT_EQ(Erases(), erases);
  EXPECT_EQ(CountIf(Log(), "[TeskShell] WriteNK NumBlocks " + std::to_string(c.following) + " block from 7 block \r\n"), 1u);
  EXPECT_EQ(NKFollowingBlocks(c.length), c.following);
  EXPECT_TRUE(OnFlash(blocks) == Expected(c.length, c.following));

  const TOC toc = NandToc();
  const ImageDescriptor& nk = toc.id[3];
  EXPECT_EQ(nk.dwVersion, 1u);
  EXPECT_EQ(nk.dwSignature, IMAGE_RAM_SIG);
  EXPECT_EQ(nk.dwImageType, 8u);
  EXPECT_EQ(nk.dwTtlSectors, c.ttlSectors);
  EXPECT_EQ(nk.dwLoadAddress, IMAGE_RAM_BASE + 0x40);
  EXPECT_EQ(nk.dwJumpAddress, kLaunch);
  EXPECT_EQ(nk.dwStoreOffset, 0u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(nk.String)), "nk.bin");
  EXPECT_EQ(dev().nand().nk_flag(), 0u);
  EXPECT_EQ(Log().back(), "[TeskShell] WriteNK -- \r\n");
  EXPECT_EQ(dev().heap_in_use(), 0u);
}

// The lengths sit on both sides of the limits. 0x1F800 just fills the first block; 0x40000 more
// fills two further blocks, 63 + 128 = 191 pages. One byte beyond that takes a third following
// block and page 192.
INSTANTIATE_TEST_SUITE_P(Lengths, WriteNKCountTest,
                         ::testing::Values(CountCase{0x800, 1, 1},  // shorter than the first block: R = 0
                                           CountCase{0x1F800, 1, 63}, CountCase{0x1F801, 1, 64},
                                           CountCase{0x1F800 + 0x40000, 2, 191},
                                           CountCase{0x1F800 + 0x40001, 3, 192}),
                         LengthName);

TEST_F(WriteNKTest, StatusBadBlocks_SkippedCountStays) {
  sim::DeviceConfig config = DefaultConfig();
  config.nand.reserved = {6};  // status 0x8
  config.nand.bad = {8};       // status 0x2
  Reconfigure(config);
  const uint32_t length = 0x1F800 + 0x40000;
  FillImage(length);
  ASSERT_EQ(Run(length), 1);
  // With 6 skipped, 7 becomes the first block and the following ones are counted from 8. Block 8
  // is skipped in turn, so the two following blocks land in 9 and 10.
  EXPECT_EQ(Erases(), (std::vector<uint32_t>{7, 9, 10, TOC_BLOCK}));
  EXPECT_TRUE(InOrder(Log(), {"[TeskShell] WriteNK: 6 block is bad block. So skip it \r\n",
                              "[TeskShell] WriteNK NumBlocks 2 block from 8 block \r\n",
                              "[TeskShell] WriteNK: 8 block is bad block. So skip it \r\n"}));
  EXPECT_TRUE(OnFlash({7, 9, 10}) == Expected(length, 2));
}

// A block taken for good on a refused query may be one the boot loader skips when it reads the
// image back: the write is refused before anything is erased, whichever query it was.
TEST_F(WriteNKTest, StatusQueryRefused_NothingErasedAndFailed) {
  constexpr DWORD kImage = 0x1F800 + 3 * 0x20000;  // blocks 6, 7, 9, 10 around the reserved 8
  // The search starts at block 6, so query n asks about block 5 + n. Query 3 falls on the reserved
  // block: an answer would merely skip it, but a refusal stops the write. Query 5 fails after 6, 7
  // and 9 were accepted, and still nothing may be erased.
  for (const uint64_t query : {1u, 2u, 3u, 4u, 5u}) {
    SCOPED_TRACE(query);
    sim::DeviceConfig config = DefaultConfig();
    config.nand.reserved = {8};
    Reconfigure(config);
    dev().faults().FailNth(sim::Fault::NandStatus, query);
    FillImage(kImage);
    const TOC before = NandToc();
    EXPECT_EQ(Run(kImage), 0);
    EXPECT_TRUE(Erases().empty());
    const std::string line = "[TeskShell] WriteNK: NandGetBlockStatus " + std::to_string(5 + query) +
                             " block fail. So nothing is written \r\n";
    EXPECT_EQ(CountIf(Log(), line), 1u) << LogText();
    EXPECT_EQ(std::memcmp(&before, Page(TOC_PAGE), sizeof before), 0);
  }
}

TEST_F(WriteNKTest, FirstBlockPage0_KeptByteForByte) {
  // SECTOR_TRANSFER_SIZE covers the data and the spare area, so both must survive the erase of the
  // block.
  const Bytes page0 = Pattern(SECTOR_TRANSFER_SIZE, 8);
  std::memcpy(dev().nand().page(6 * PAGES_PER_BLOCK), page0.data(), page0.size());
  // Each page gets its own number in the spare area, so a lost or swapped spare area would show
  // after the rewrite.
  for (uint32_t p = 1; p < PAGES_PER_BLOCK; ++p) SetSpareByte(6 * PAGES_PER_BLOCK + p, 6, uint8_t(p));
  FillImage(0x1F800);
  ASSERT_EQ(Run(0x1F800), 1);
  const uint8_t* after = Page(6 * PAGES_PER_BLOCK);
  EXPECT_TRUE(std::equal(page0.begin(), page0.end(), after));
  for (uint32_t p = 1; p < PAGES_PER_BLOCK; ++p) EXPECT_EQ(Spare(6 * PAGES_PER_BLOCK + p)[6], p);
}

TEST_F(WriteNKTest, TocWriteFails_ReportsFailure) {
  StoreToc(0x10);
  (void)TOC_Read(Flash());
  dev().ClearJournal();
  const TOC before = NandToc();
  FillImage(0x1F800);
  // Set after TOC_Read, because no driver call on this block succeeds from here on. The image
  // blocks are still written; it is the missing record that makes the result 0.
  dev().faults().FailBlock(TOC_BLOCK);
  EXPECT_EQ(Run(0x1F800), 0);
  EXPECT_EQ(CountIf(Log(), "[TeskShell] WriteNK: TOC_Write fail, the new image is not recorded \r\n"), 1u);
  EXPECT_EQ(std::memcmp(&before, Page(TOC_PAGE), sizeof before), 0);
  EXPECT_EQ(dev().nand().nk_flag(), 0u);
}

TEST_F(WriteNKTest, BlockWriteFails_TocUnchanged) {
  StoreToc(0x10);
  (void)TOC_Read(Flash());
  dev().ClearJournal();
  // TOC_Read has just loaded this from NAND, so one copy serves to check both the RAM record and
  // the stored one.
  const TOC before = g_State.g_TOC;
  FillImage(0x1F800 + 0x40000);
  // The count includes the page StoreToc wrote, so write 70 is the fifth page of block 7.
  dev().faults().FailNth(sim::Fault::NandWrite, 1 + 64 + 5);  // after the TOC page and block 6
  EXPECT_EQ(Run(0x1F800 + 0x40000), 0);
  EXPECT_EQ(CountIf(Log(), "[TeskShell] WriteNK: NandWriteBlock fail \r\n"), 1u);
  EXPECT_EQ(std::memcmp(&before, &g_State.g_TOC, sizeof before), 0);
  EXPECT_EQ(std::memcmp(&before, Page(TOC_PAGE), sizeof before), 0);
  EXPECT_EQ(Log().back(), "[TeskShell] WriteNK -- \r\n");
  EXPECT_EQ(dev().heap_in_use(), 0u);
}

struct NKFaultCase {
  const char* name;
  sim::Fault kind;
  uint64_t n;
  std::string line;
  // Erases that succeeded before the stop; Erases() leaves out a failed one.
  std::vector<uint32_t> erased;
};
void PrintTo(const NKFaultCase& c, std::ostream* os) { *os << c.name; }

// A block is read whole, 64 page reads, before it is erased. Read 1 therefore fails with nothing
// erased, and read 65 is the first page of block 7, when block 6 is already done. Erase 2 is that
// of block 7.
const NKFaultCase kNKFaults[] = {
    {"FirstBlockReadFails", sim::Fault::NandRead, 1, "[TeskShell] WriteNK: NandReadBlock fail \r\n", {}},
    {"FollowingBlockReadFails", sim::Fault::NandRead, 65, "[TeskShell] WriteNK: NandReadBlock fail \r\n", {6}},
    {"FollowingBlockEraseFails", sim::Fault::NandErase, 2, "[TeskShell] WriteNK: NandEraseBlock fail \r\n", {6}},
};

class WriteNKFaultTest : public WriteNKTest, public ::testing::WithParamInterface<NKFaultCase> {};

TEST_P(WriteNKFaultTest, DriverFails_StopsWithLineTocUnchanged) {
  const NKFaultCase& c = GetParam();
  const TOC before = g_State.g_TOC;
  FillImage(0x1F800 + 0x40000);
  dev().faults().FailNth(c.kind, c.n);
  EXPECT_EQ(Run(0x1F800 + 0x40000), 0);
  EXPECT_EQ(CountIf(Log(), c.line), 1u) << LogText();
  EXPECT_EQ(Erases(), c.erased);
  EXPECT_EQ(std::memcmp(&before, &g_State.g_TOC, sizeof before), 0);
  EXPECT_EQ(Log().back(), "[TeskShell] WriteNK -- \r\n");
  EXPECT_EQ(dev().nand().nk_flag(), 0u);
  EXPECT_EQ(dev().heap_in_use(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, WriteNKFaultTest, ::testing::ValuesIn(kNKFaults), CaseName<NKFaultCase>);

// The test chip has 64 blocks: 58 from block 6 to its end.
struct CapacityCase {
  const char* name;
  uint32_t blocks;                 // the image takes this many blocks in all
  std::vector<uint32_t> bad;       // status 0x2
  std::vector<uint32_t> unusable;  // no driver call on them succeeds
  uint32_t found;                  // good blocks found before the search ends; 0: enough
};
void PrintTo(const CapacityCase& c, std::ostream* os) { *os << c.name; }

// Blocks 6-63 make 58, so 58 fits and 59 does not. A bad block is skipped and costs one. An
// unusable block ends the search even with good blocks behind it: 6-29 gives 24.
const CapacityCase kCapacityCases[] = {
    {"FillsChipToLastBlock", 58, {}, {}, 0},
    {"OneBlockPastChipEnd", 59, {}, {}, 58},
    {"BadBlockLeavesOneShort", 58, {20}, {}, 57},
    {"UnusableBlockEndsSearch", 30, {}, {30}, 24},
};

class WriteNKCapacityTest : public WriteNKTest, public ::testing::WithParamInterface<CapacityCase> {};

// An image the chip cannot hold is refused before the first erase: the old one stays bootable.
TEST_P(WriteNKCapacityTest, TooFewGoodBlocks_NothingErasedOrWritten) {
  const CapacityCase& c = GetParam();
  sim::DeviceConfig config = DefaultConfig();
  config.nand.bad = c.bad;
  Reconfigure(config);
  StoreToc(0x10);
  (void)TOC_Read(Flash());
  dev().ClearJournal();
  for (uint32_t b : c.unusable) dev().faults().FailBlock(b);
  const TOC tocBefore = g_State.g_TOC;
  const Bytes nandBefore = dev().nand().Snapshot();
  // One block of 63 pages and the rest full, so the image ends exactly at the end of its last
  // block.
  const uint32_t length = NK_FIRST_BLOCK_BYTES + (c.blocks - 1) * BLOCK_SIZE;
  FillImage(length);

  const BOOL result = Run(length);

  if (c.found == 0) {
    EXPECT_EQ(result, 1) << LogText();
    EXPECT_EQ(Erases().size(), c.blocks + 1);  // and the TOC block
    // For 58 blocks this is index 57, the last image block, which must be the last block of the
    // chip.
    EXPECT_EQ(Erases()[c.blocks - 1], 63u);
    return;
  }
  EXPECT_EQ(result, 0);
  const std::string line = "[TeskShell] WriteNK: only " + std::to_string(c.found) +
                           " good blocks from block 6, the image needs " + std::to_string(c.blocks) + " \r\n";
  EXPECT_EQ(CountIf(Log(), line), 1u) << LogText();
  // The closing line of WriteNK comes last, so the reason stands just before it.
  EXPECT_EQ(Log().end()[-2], line);
  EXPECT_TRUE(Erases().empty());
  EXPECT_EQ(PageWrites(), 0u);
  EXPECT_TRUE(dev().nand().Snapshot() == nandBefore) << "the old image must stay whole";
  EXPECT_EQ(std::memcmp(&tocBefore, &g_State.g_TOC, sizeof tocBefore), 0);
  EXPECT_EQ(dev().nand().nk_flag(), 0u);
  EXPECT_EQ(dev().heap_in_use(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, WriteNKCapacityTest, ::testing::ValuesIn(kCapacityCases),
                         CaseName<CapacityCase>);

TEST_F(WriteNKTest, ImageLongerThanBuffer_RefusedWithoutDriverCall) {
  // FillImage is left out because it would copy past the buffer. The length alone must lead to the
  // refusal.
  EXPECT_EQ(Run(IMAGE_BUFFER_SIZE + 1), 0);
  EXPECT_EQ(Log(), (std::vector<std::string>{"[TeskShell] WriteNK ++ ImageStart:0x80020040 ImageLen:0x2AE0001 \r\n",
                                             "[TeskShell] WriteNK: ImageLen 0x2AE0001 is larger than the image buffer \r\n",
                                             "[TeskShell] WriteNK -- \r\n"}));
  // BlockArgs decodes any four-byte input, so these are flag values, not blocks: one call,
  // switching the flag off.
  EXPECT_EQ(BlockArgs(IOCTL_FMD_SET_NK_FLAG), std::vector<uint32_t>{0});
  EXPECT_EQ(dev().heap_in_use(), 0u);
}

TEST_F(WriteNKTest, NoWorkBuffer_OnlyFlagOff) {
  dev().faults().FailNth(sim::Fault::Alloc, 1);
  FillImage(0x1F800);
  EXPECT_EQ(Run(0x1F800), 0);
  EXPECT_EQ(Log(), (std::vector<std::string>{"[TeskShell] WriteNK ++ ImageStart:0x80020040 ImageLen:0x1F800 \r\n",
                                             "[TeskShell] WriteNK malloc fail \r\n", "[TeskShell] WriteNK -- \r\n"}));
  EXPECT_EQ(BlockArgs(IOCTL_FMD_SET_NK_FLAG), std::vector<uint32_t>{0});
  EXPECT_EQ(Ioctls(IOCTL_FMD_READ_SECTOR) + Ioctls(IOCTL_FMD_ERASE_BLOCK) + Ioctls(IOCTL_FMD_GET_BLOCK_STATUS), 0u);
}

}  // namespace
}  // namespace osupdate_test
