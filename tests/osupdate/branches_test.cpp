// Failure branches of the image checks, the file readers and the OS image writer that only a
// fault, a short read or a block status bit reaches.
#include <functional>

#include "osupdate/osupdate_fixture.h"

namespace osupdate_test {
namespace {

// Pushes the image checks, the file readers and the OS image writer into exits that need a broken
// read, a failed open or a marked block. The table tests start each case from a fresh device, put
// the files down, arm a fault by kind and count where one is needed, make one call, and compare
// its result and log. That order matters: the counts in the tables start at the call under test,
// and a log line left by an earlier case would spoil the comparison.
const std::u16string kBootFile = InDir(u"R7boot_140416.nb0");
const std::u16string kOsFile = InDir(u"R7nk_140416.bin");

// Low byte first, so 0x01020304 becomes 04 03 02 01.
Bytes Le32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }

std::string U8(const std::u16string& s) { return sim::ToUtf8(s); }

// ---- CheckCRCFile ------------------------------------------------------------------------

// An 8-byte image whose check value has zero high-order bytes, so a 2-byte companion holds all of it.
Bytes ImageWithShortCheckValue() {
  // About one check value in 65536 has its upper 16 bits zero, so 2^24 candidates leave ample room
  // to find one.
  for (uint32_t i = 0; i < (1u << 24); ++i) {
    Bytes image = Le32(i);
    // The fixed tail brings the image to 8 bytes, because CheckCRCFile turns away a 4-byte image
    // before it compares anything.
    image.insert(image.end(), {'b', 'o', 'o', 't'});
    if (tesk::ChainedCheckValue(image.data(), image.size()) <= 0xFFFF) return image;
  }
  return {};
}

TEST_F(OsUpdateTest, CheckCRCFile_ShortCompanion_MissingHighBytesAreZero) {
  const Bytes image = ImageWithShortCheckValue();
  ASSERT_FALSE(image.empty());
  const uint32_t value = tesk::ChainedCheckValue(image.data(), image.size());
  struct Case {
    const char* label;
    Bytes companion;
    BOOL result;
    std::string line;
  };
  char mismatch[96];
  // The companion bytes EF CD are read low byte first with the missing upper half as zero, which
  // gives the 0xCDEF in this line.
  std::snprintf(mismatch, sizeof mismatch, "CheckCRCFile: CRC is not match. CAL: 0x%X READ: 0xCDEF \r\n", value);
  const std::vector<Case> cases = {
      {"two bytes holding the value", {uint8_t(value), uint8_t(value >> 8)}, 1,
       "CheckCRCFile: Check CRC of " + U8(kBootFile) + " success \r\n"},
      {"two other bytes", {0xEF, 0xCD}, 0, mismatch},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Reset(DefaultConfig());
    WriteFile(kBootFile, image);
    WriteFile(kBootFile + u".crc", c.companion);
    EXPECT_EQ(CheckCRCFile(kBootFile.c_str()), c.result);
    EXPECT_EQ(Log(), std::vector<std::string>{c.line});
  }
}

TEST_F(OsUpdateTest, CheckCRCFile_ReadFaults_FailWithTheirLinesAndCloseBoth) {
  struct Case {
    const char* label;
    size_t size;
    sim::Fault fault;
    uint64_t nth;
    std::string line;
  };
  // A 100-byte image is finished in one read, so read 2 belongs to the companion. With 32769 bytes
  // the image needs 32768 + 1, so read 2 is still the image's.
  const std::vector<Case> cases = {
      {"companion read fails", 100, sim::Fault::FileRead, 2, "CheckCRCFile: ReadFile " + U8(kBootFile) + ".crc fail \r\n"},
      // The second piece asks for one byte; a short read of it delivers none.
      {"image read delivers 0 bytes", 32769, sim::Fault::FileShortRead, 2,
       "CheckCRCFile: ReadFile " + U8(kBootFile) + " fail. dwRead is 0 \r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Reset(DefaultConfig());
    PutBootImage(u"R7boot_140416.nb0", Pattern(c.size, 9));
    dev().faults().FailNth(c.fault, c.nth);
    EXPECT_EQ(CheckCRCFile(kBootFile.c_str()), 0);
    EXPECT_EQ(Log(), std::vector<std::string>{c.line});
    EXPECT_TRUE(dev().balance().clean()) << dev().balance().Describe();
  }
}

// ---- the file readers --------------------------------------------------------------------

TEST_F(OsUpdateTest, FileReaders_OpenFails_TheirLineWithErrorAndNothingWritten) {
  struct Case {
    const char* label;
    std::u16string file;
    // One signature for three functions with different parameters: flash handle, image buffer,
    // sector info. Each lambda passes on what its function takes.
    std::function<BOOL(HANDLE, BYTE*, BYTE*)> read;
    std::string line;
  };
  // The 5 in two of these lines is the Windows code for access denied, which the injected open
  // failure leaves behind; a missing file would show 2.
  const std::vector<Case> cases = {
      {"CheckImageSignature", kOsFile, [](HANDLE, BYTE*, BYTE*) { return CheckImageSignature(kOsFile.c_str()); },
       "OSUPDATE: CheckImageSignature Open file handle fail \r\n"},
      {"LoadBinImage", kOsFile, [](HANDLE, BYTE* image, BYTE*) { return LoadBinImage(image); },
       "ERROR(5)- Cannot open OS update image file\r\n"},
      {"WriteEBootImage", kBootFile,
       [](HANDLE hFlash, BYTE* image, BYTE* sectorInfo) { return WriteEBootImage(hFlash, image, sectorInfo); },
       "ERROR(5)- Cannot open bootimage file\r\n"},
  };
  ImageBuffer image;
  BYTE sectorInfo[BLOCK_SECTORINFO_SIZE] = {};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Reset(DefaultConfig());
    if (c.file == kOsFile)
      PutOsImage(u"R7nk_140416.bin", Pattern(5000, 1));
    else
      PutBootImage(u"R7boot_140416.nb0", Pattern(5000, 1));
    // LoadBinImage and WriteEBootImage take no path argument, so the file has to be selected
    // before the call.
    Select(c.file);
    (void)Flash();
    // Armed after the flash has been opened just above, so that the first open to fail is the
    // image file's.
    dev().faults().FailNth(sim::Fault::FileOpen, 1);

    EXPECT_EQ(c.read(Flash(), image.get(), sectorInfo), 0);
    CloseFlash();

    EXPECT_EQ(CountIf(Log(), c.line), 1u) << LogText();
    // Both counts are unsigned, so a sum of zero proves that neither an erase nor a page write
    // took place.
    EXPECT_EQ(Ioctls(IOCTL_FMD_ERASE_BLOCK) + PageWrites(), 0u);
    EXPECT_EQ(dev().nand().eboot_flag(), 0u);
    EXPECT_TRUE(dev().balance().clean()) << dev().balance().Describe();
  }
}

TEST_F(OsUpdateTest, CheckImageSignature_TrailerReadFailsOrShort_Refused) {
  for (const sim::Fault fault : {sim::Fault::FileRead, sim::Fault::FileShortRead}) {
    SCOPED_TRACE(int(fault));
    Reset(DefaultConfig());
    PutOsImage(u"R7nk_140416.bin", Pattern(5000, 1));
    // The trailer is the first thing CheckImageSignature reads, so fault number 1 hits it.
    dev().faults().FailNth(fault, 1);
    EXPECT_EQ(CheckImageSignature(kOsFile.c_str()), 0);
    const auto log = Log();
    // An ASSERT, because the lines below index up to log[2]. Entry 0 is the opening line; the
    // closing line must come even after a failed read.
    ASSERT_EQ(log.size(), 3u) << LogText();
    EXPECT_EQ(log[1], "OSUPDATE: CheckImageSignature Getting Signature Data from image is fail \r\n");
    EXPECT_EQ(log[2], "OSUPDATE: CheckImageSignature -- " + U8(kOsFile) + " \r\n");
    EXPECT_TRUE(dev().balance().clean()) << dev().balance().Describe();
  }
}

// ---- block status ------------------------------------------------------------------------

// Only bits 0x2 and 0x8 make the OS image writer skip a block; the others mean nothing to it.
TEST_F(OsUpdateTest, WriteNK_BlockStatusBits_OnlyBadOrReservedSkipped) {
  struct Case {
    uint32_t bits;
    bool skipped;
  };
  // 0x5 joins the two harmless bits and 0xA the two that cause a skip, so combinations are covered
  // as well as single bits.
  const std::vector<Case> cases = {{0x1, false}, {0x4, false}, {0x5, false},
                                   {0x2, true},  {0x8, true},  {0xA, true}};
  ImageBuffer image;
  BYTE sectorInfo[BLOCK_SECTORINFO_SIZE] = {};
  const Bytes raw = Pattern(NK_FIRST_BLOCK_BYTES, 4);
  std::copy(raw.begin(), raw.end(), image.get());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bits);
    sim::DeviceConfig config = DefaultConfig();
    config.nand.status = {{NK_FIRST_BLOCK, c.bits}};
    // The flash handle belongs to the device that Reset replaces, so it is closed first and
    // Flash() opens a new one below.
    CloseFlash();
    Reset(config);
    (void)TOC_Init();

    EXPECT_EQ(WriteNK(Flash(), image.get(), sectorInfo, IMAGE_RAM_BASE, NK_FIRST_BLOCK_BYTES, IMAGE_RAM_BASE), 1)
        << LogText();

    const uint32_t first = c.skipped ? NK_FIRST_BLOCK + 1 : NK_FIRST_BLOCK;
    // The image fills one block, yet two are erased, and the TOC block comes last: 6, 7, TOC for a
    // usable block 6, and 7, 8, TOC when it is skipped.
    EXPECT_EQ(Erases(), (std::vector<uint32_t>{first, first + 1, TOC_BLOCK}));
    // Image data starts at page 1 of the first block, so the comparison leaves out page 0 and
    // covers the other 63 pages.
    EXPECT_TRUE(BlockData(first, 1, PAGES_PER_BLOCK - 1) == raw);
    EXPECT_EQ(CountIf(Log(), "[TeskShell] WriteNK: 6 block is bad block. So skip it \r\n") != 0, c.skipped);
    CloseFlash();
  }
}

}  // namespace
}  // namespace osupdate_test
