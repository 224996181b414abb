// The simulated "DSK1:" driver: payload sizes, chip rules, bad blocks, region flags, faults, image file.
#include <sys/stat.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "flash/nand_fixture.h"
#include "teskshell_config.h"

namespace {

using nand_testing::NandTest;
using nand_testing::Word;

// Drives the simulated flash chip through DeviceIoControl and compares each result with what the
// chip's memory, the journal or the image file then holds. Ctl carries a control's payload both
// ways, and the other helpers build on it. The driver keeps a current page between calls, so a
// transfer acts on the page set by the last SetAddr or reached by the transfers since. With strict
// flags, a region's flag must be on before an erase or write there; FlagsOn sets them.
class NandDriverTest : public NandTest {
 protected:
  // Sends one control and returns its success. The output is copied whole even after a failed
  // call: bytes the driver did not fill stay zero.
  BOOL Ctl(DWORD code, std::vector<uint8_t> in, DWORD outSize, std::vector<uint8_t>* out = nullptr) {
    std::vector<uint8_t> buf(outSize);
    DWORD returned = 0;
    const BOOL ok = DeviceIoControl(flash(), code, in.empty() ? nullptr : in.data(), DWORD(in.size()),
                                    buf.empty() ? nullptr : buf.data(), outSize, &returned, nullptr);
    if (out != nullptr) *out = buf;
    return ok;
  }
  BOOL SetAddr(DWORD page) { return Ctl(IOCTL_FMD_SET_SECTOR_ADDR, Word(page), 0); }
  // Programs the current page with PAGE_SIZE data bytes, then spare bytes up to
  // SECTOR_TRANSFER_SIZE. The whole buffer is filled with data first, and the tail is then
  // overwritten.
  BOOL WriteCurrent(uint8_t data, uint8_t spare) {
    std::vector<uint8_t> in(SECTOR_TRANSFER_SIZE, data);
    std::fill(in.begin() + PAGE_SIZE, in.end(), spare);
    return Ctl(IOCTL_FMD_WRITE_SECTOR, in, 0);
  }
  BOOL Erase(DWORD block) { return Ctl(IOCTL_FMD_ERASE_BLOCK, Word(block), 0); }
  BOOL ProgramPage(DWORD page, uint8_t data, uint8_t spare) { return SetAddr(page) && WriteCurrent(data, spare); }
};

// Each known control has one row with its exact sizes and at least one that misses: a sector read
// takes 0 in and 2056 out, so 2048 out or 4 in fails.
TEST_F(NandDriverTest, Control_PayloadSizes_OnlyExactSizesAccepted) {
  struct Case {
    DWORD code;
    DWORD in, out;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {IOCTL_FMD_SET_SECTOR_ADDR, 4, 0, true},   {IOCTL_FMD_SET_SECTOR_ADDR, 2, 0, false},
      {IOCTL_FMD_SET_SECTOR_ADDR, 4, 4, false},  {IOCTL_FMD_READ_SECTOR, 0, 2056, true},
      {IOCTL_FMD_READ_SECTOR, 0, 2048, false},   {IOCTL_FMD_READ_SECTOR, 4, 2056, false},
      {IOCTL_FMD_WRITE_SECTOR, 2056, 0, true},   {IOCTL_FMD_WRITE_SECTOR, 2048, 0, false},
      {IOCTL_FMD_ERASE_BLOCK, 4, 0, true},       {IOCTL_FMD_ERASE_BLOCK, 8, 0, false},
      {IOCTL_FMD_GET_BLOCK_STATUS, 4, 4, true},  {IOCTL_FMD_GET_BLOCK_STATUS, 4, 0, false},
      {IOCTL_FMD_GET_BLOCK_STATUS, 0, 4, false}, {IOCTL_FMD_GET_EBOOT_UPDATE, 0, 4, true},
      {IOCTL_FMD_GET_EBOOT_UPDATE, 0, 2, false}, {IOCTL_FMD_SET_EBOOT_FLAG, 4, 0, true},
      {IOCTL_FMD_SET_EBOOT_FLAG, 0, 0, false},   {IOCTL_FMD_SET_NK_FLAG, 4, 0, true},
      {IOCTL_FMD_SET_NK_FLAG, 1, 0, false},      {IOCTL_FMD_SET_TOC_FLAG, 4, 0, true},
      {IOCTL_FMD_SET_TOC_FLAG, 4, 4, false},     {0x71FD8, 0, 0, false},  // unknown code
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.code << " in " << std::dec << c.in << " out " << c.out);
    FlagsOn();
    ASSERT_TRUE(SetAddr(6 * 64 + 1));
    std::vector<uint8_t> in(c.in, 0);
    // An accepted four-byte row needs a valid value as well as the right size: page 384 for the
    // address, block 6 for erase and status, FLAG_ON for the flags.
    if (c.in == 4) {
      const bool block = c.code == IOCTL_FMD_ERASE_BLOCK || c.code == IOCTL_FMD_GET_BLOCK_STATUS;
      in = Word(c.code == IOCTL_FMD_SET_SECTOR_ADDR ? 6 * 64 : block ? 6 : FLAG_ON);
    }
    EXPECT_EQ(Ctl(c.code, in, c.out), c.accepted ? TRUE : FALSE);
    if (!c.accepted) {
      EXPECT_EQ(GetLastError(), c.code == 0x71FD8 ? ERROR_INVALID_FUNCTION : ERROR_INVALID_PARAMETER);
    }
  }
}

// A block listed as bad carries one 0x00 byte in the spare area of its first page and refuses an
// erase. A reserved block has no mark, only a status bit, and can be erased.
TEST_F(NandDriverTest, FreshChip_FactoryBadAndReserved_MarkedReportedNotErasable) {
  Reopen(ConfigWith([](sim::NandConfig& n) {
    n.bad = {9};
    n.reserved = {12};
    // No region flag is set in this test, so strict flags would make the erase of block 12 fail
    // for that reason.
    n.strict_flags = false;
  }));
  const auto raw = dev().nand().raw();
  ASSERT_EQ(raw.size(), size_t(64) * 64 * SECTOR_TRANSFER_SIZE);
  // Block 9 starts at page 576, so the mark lies at 576 * 2056 plus PAGE_SIZE plus 5, the sixth
  // spare byte.
  const size_t mark = size_t(9 * 64) * SECTOR_TRANSFER_SIZE + PAGE_SIZE + 5;
  for (size_t i = 0; i < raw.size(); ++i)
    if (raw[i] != (i == mark ? 0x00 : 0xFF)) FAIL() << "byte " << i << " is " << int(raw[i]);

  for (const auto& [block, bits] : std::array<std::pair<DWORD, DWORD>, 3>{{{9, 0x2}, {12, 0x8}, {10, 0}}}) {
    std::vector<uint8_t> out;
    ASSERT_TRUE(Ctl(IOCTL_FMD_GET_BLOCK_STATUS, Word(block), 4, &out));
    EXPECT_EQ(out, Word(bits)) << block;
  }
  EXPECT_FALSE(Erase(9));
  EXPECT_EQ(RawPage(9 * 64)[PAGE_SIZE + 5], 0x00) << "the mark survives";
  EXPECT_TRUE(Erase(12));
}

// Programming can only clear bits: 0xF0 & 0x3C leaves 0x30 in the data, and 0xFE & 0x7F leaves
// 0x7E in the spare. The second call still succeeds; the driver reports the misuse in the journal,
// not by failing.
TEST_F(NandDriverTest, Program_OverProgrammedPage_AndsBitsAndJournalsFlashError) {
  FlagsOn();
  const DWORD page = 7 * 64 + 3;
  ASSERT_TRUE(ProgramPage(page, 0xF0, 0xFE));
  EXPECT_TRUE(FlashErrors().empty()) << "a fresh page is erased";
  ASSERT_TRUE(ProgramPage(page, 0x3C, 0x7F));
  EXPECT_EQ(RawPage(page)[0], 0x30);
  EXPECT_EQ(RawPage(page)[PAGE_SIZE], 0x7E);
  const auto errors = FlashErrors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].note, "page programmed twice without an erase");
  EXPECT_EQ(errors[0].value, page);

  ASSERT_TRUE(Erase(7));
  for (DWORD p = 7 * 64; p < 8 * 64; ++p) ASSERT_TRUE(PageErased(p)) << p;
  // Drops the earlier error, so the last check sees only what follows the erase.
  dev().ClearJournal();
  ASSERT_TRUE(ProgramPage(page, 0x3C, 0x7F));
  EXPECT_EQ(RawPage(page)[0], 0x3C);
  EXPECT_TRUE(FlashErrors().empty());
}

// An erase fills only the pages that may hold other bytes than 0xFF: every way a page can change
// past the driver must count, or an erase would leave old bytes behind.
TEST_F(NandDriverTest, Erase_PagesChangedPastTheDriver_ErasedAndSeenAsNotErased) {
  auto& nand = dev().nand();
  const std::vector<std::pair<const char*, std::function<void(DWORD)>>> ways = {
      {"page()", [&](DWORD p) { nand.page(p)[9] = 0x00; }},
      {"raw()", [&](DWORD p) { nand.raw()[size_t(p) * SECTOR_TRANSFER_SIZE + 9] = 0x00; }},
      {"Restore", [&](DWORD p) {
         std::vector<uint8_t> image = nand.Snapshot();
         image[size_t(p) * SECTOR_TRANSFER_SIZE + 9] = 0x00;
         // ASSERT_TRUE returns from this lambda alone; the loop below goes on after a failed
         // Restore.
         ASSERT_TRUE(nand.Restore(image));
       }},
  };
  FlagsOn();
  for (const auto& [how, change] : ways) {
    SCOPED_TRACE(how);
    const DWORD page = 9 * 64 + 5;
    ASSERT_TRUE(Erase(9));
    change(page);
    dev().ClearJournal();
    // 0xFF clears no bits, so this program leaves the bytes alone. It tests only whether the
    // driver knows that page 581 is no longer erased.
    ASSERT_TRUE(ProgramPage(page, 0xFF, 0xFF));
    EXPECT_EQ(FlashErrors().size(), 1u) << "a page changed past the driver is not erased";
    ASSERT_TRUE(Erase(9));
    for (DWORD p = 9 * 64; p < 10 * 64; ++p) ASSERT_TRUE(PageErased(p)) << p;
  }
}

TEST_F(NandDriverTest, StrictFlags_RegionFlagOff_EraseAndWriteRefused) {
  struct Region {
    DWORD block;
    DWORD flagCode;  // the flag that opens it
  };
  // Blocks at the edges of the regions: 0 and 4 open with the EBOOT flag, 5 with the TOC flag, 6
  // and the last block, 63, with the NK flag.
  const std::array<Region, 5> regions{{{0, IOCTL_FMD_SET_EBOOT_FLAG},
                                       {4, IOCTL_FMD_SET_EBOOT_FLAG},
                                       {5, IOCTL_FMD_SET_TOC_FLAG},
                                       {6, IOCTL_FMD_SET_NK_FLAG},
                                       {63, IOCTL_FMD_SET_NK_FLAG}}};
  const std::array<DWORD, 3> flags{IOCTL_FMD_SET_EBOOT_FLAG, IOCTL_FMD_SET_TOC_FLAG, IOCTL_FMD_SET_NK_FLAG};
  for (const Region& r : regions) {
    for (DWORD flag : flags) {
      // Being nonzero is not enough: 1 must leave the region closed.
      for (DWORD value : {FLAG_ON, DWORD{1}}) {
        SCOPED_TRACE(testing::Message() << "block " << r.block << " flag " << std::hex << flag << " = " << value);
        // Flags stay set between rounds, so each round turns them all off and then sets one. Of
        // the 30 rounds 5 are open, one for each region.
        for (DWORD f : flags) ASSERT_TRUE(Ctl(f, Word(0), 0));
        ASSERT_TRUE(Ctl(flag, Word(value), 0));
        const DWORD page = r.block * 64;
        // Zeros put in past the driver make an erase visible: the first byte turns 0xFF or stays
        // 0x00.
        FillRawPage(page, 0x00, 0x00);
        dev().ClearJournal();
        const bool open = flag == r.flagCode && value == FLAG_ON;
        EXPECT_EQ(Erase(r.block), open ? TRUE : FALSE);
        // The write goes to the page after the zeroed one. That page holds 0xFF even when the
        // erase was refused, so its first byte shows whether the write took place.
        EXPECT_EQ(ProgramPage(page + 1, 0x12, 0xFF), open ? TRUE : FALSE);
        if (open) {
          EXPECT_EQ(RawPage(page)[0], 0xFF);
          EXPECT_EQ(RawPage(page + 1)[0], 0x12);
          EXPECT_TRUE(FlashErrors().empty());
        } else {
          EXPECT_EQ(GetLastError(), ERROR_WRITE_PROTECT);
          EXPECT_EQ(RawPage(page)[0], 0x00) << "erase refused";
          EXPECT_EQ(RawPage(page + 1)[0], 0xFF) << "write refused";
          const auto errors = FlashErrors();
          // One entry for the erase and one for the write; setting the address is not refused and
          // adds none.
          ASSERT_EQ(errors.size(), 2u);
          for (const auto& e : errors) EXPECT_EQ(e.note, "write with region flag off");
        }
        // An open round leaves 0x12 here, and a refused round after it expects 0xFF.
        FillRawPage(page + 1, 0xFF, 0xFF);
      }
    }
  }
}

TEST_F(NandDriverTest, StrictFlagsOff_AnyRegion_EraseAndWriteGoAhead) {
  Reopen(ConfigWith([](sim::NandConfig& n) { n.strict_flags = false; }));
  for (DWORD block : {0u, 5u, 6u}) {
    SCOPED_TRACE(block);
    EXPECT_TRUE(Erase(block));
    EXPECT_TRUE(ProgramPage(block * 64, 0x00, 0xFF));
  }
  EXPECT_TRUE(FlashErrors().empty());
}

// A read or write moves the current page on by one. From page 384 two writes fill 384 and 385 and
// leave 386 current; reading 385 also ends at 386.
TEST_F(NandDriverTest, Transfers_CurrentPage_AdvancesAndStopsAtChipEnd) {
  FlagsOn();
  const DWORD last = dev().nand().pages() - 1;
  ASSERT_TRUE(SetAddr(6 * 64));
  ASSERT_TRUE(WriteCurrent(0xA1, 0xFF));
  ASSERT_TRUE(WriteCurrent(0xA2, 0xFF));
  EXPECT_EQ(dev().nand().current_page(), 6u * 64 + 2);
  EXPECT_EQ(RawPage(6 * 64 + 1)[0], 0xA2);

  std::vector<uint8_t> out;
  ASSERT_TRUE(SetAddr(6 * 64 + 1));
  ASSERT_TRUE(Ctl(IOCTL_FMD_READ_SECTOR, {}, SECTOR_TRANSFER_SIZE, &out));
  EXPECT_EQ(out[0], 0xA2);
  EXPECT_EQ(dev().nand().current_page(), 6u * 64 + 2);

  // Reading the last page, 4095, succeeds and moves the current page past the end, so the read and
  // the write that follow without a new address must fail.
  ASSERT_TRUE(SetAddr(last));
  EXPECT_TRUE(Ctl(IOCTL_FMD_READ_SECTOR, {}, SECTOR_TRANSFER_SIZE, &out));
  EXPECT_FALSE(Ctl(IOCTL_FMD_READ_SECTOR, {}, SECTOR_TRANSFER_SIZE, &out));
  EXPECT_EQ(GetLastError(), ERROR_SECTOR_NOT_FOUND);
  EXPECT_FALSE(WriteCurrent(0, 0));
  EXPECT_FALSE(Erase(dev().nand().blocks()));
  EXPECT_FALSE(Ctl(IOCTL_FMD_GET_BLOCK_STATUS, Word(dev().nand().blocks()), 4));
}

TEST_F(NandDriverTest, GetEbootUpdate_Configured_AnswersIt) {
  for (uint32_t answer : {0u, 1u}) {
    SCOPED_TRACE(answer);
    // ConfigWith takes a plain function pointer, and a lambda that captures answer cannot become
    // one, so the configuration is edited here.
    sim::DeviceConfig c = DefaultConfig();
    c.nand.eboot_update = answer;
    Reopen(c);
    std::vector<uint8_t> out;
    ASSERT_TRUE(Ctl(IOCTL_FMD_GET_EBOOT_UPDATE, {}, 4, &out));
    EXPECT_EQ(out, Word(answer));
  }
}

TEST_F(NandDriverTest, Faults_FailingBlock_EveryOperationThereFails) {
  FlagsOn();
  // The fault is not used up by the first failure: erase, program, read and status must all fail
  // on block 10.
  dev().faults().FailBlock(10);
  std::vector<uint8_t> out;
  EXPECT_FALSE(Erase(10));
  EXPECT_FALSE(ProgramPage(10 * 64 + 5, 0, 0));
  EXPECT_TRUE(SetAddr(10 * 64));
  EXPECT_FALSE(Ctl(IOCTL_FMD_READ_SECTOR, {}, SECTOR_TRANSFER_SIZE, &out));
  EXPECT_FALSE(Ctl(IOCTL_FMD_GET_BLOCK_STATUS, Word(10), 4));
  EXPECT_TRUE(PageErased(10 * 64 + 5));
  EXPECT_TRUE(Erase(11));
  EXPECT_TRUE(ProgramPage(11 * 64, 0, 0));
  EXPECT_TRUE(Ctl(IOCTL_FMD_GET_BLOCK_STATUS, Word(11), 4));
}

TEST_F(NandDriverTest, Faults_PowerCut_OperationFailsAndChangesNothing) {
  FlagsOn();
  FillRawPage(8 * 64, 0x00, 0x00);
  // Of the two calls in ProgramPage only the write counts as an operation, not SetAddr. The cut
  // comes before the second operation, so the erase must leave block 8 with its zeros.
  dev().faults().CutPowerBeforeNandOp(2);
  EXPECT_TRUE(ProgramPage(7 * 64, 0x44, 0xFF));  // operation 1
  EXPECT_FALSE(Erase(8));                        // operation 2: the power goes
  EXPECT_TRUE(dev().power_is_cut());
  EXPECT_EQ(RawPage(8 * 64)[0], 0x00);
  EXPECT_FALSE(ProgramPage(7 * 64 + 1, 0x44, 0xFF));
  EXPECT_TRUE(PageErased(7 * 64 + 1));
}

TEST_F(NandDriverTest, Image_SaveThenOpen_SameBytesAndProgramHistory) {
  FlagsOn();
  ASSERT_TRUE(ProgramPage(6 * 64 + 2, 0x42, 0xFE));
  const std::filesystem::path file = root() / "nand.img";
  std::string error;
  ASSERT_TRUE(dev().nand().Save(file, &error)) << error;
  EXPECT_EQ(std::filesystem::file_size(file), uint64_t(64) * 64 * 2056);
  const std::vector<uint8_t> saved = dev().nand().Snapshot();

  Reopen(DefaultConfig());
  ASSERT_TRUE(dev().nand().Open(file, sim::ImageMode::CopyOnWrite, &error)) << error;
  EXPECT_EQ(dev().nand().Snapshot(), saved);
  FlagsOn();
  // The same bytes change nothing in the page, as 0x42 & 0x42 is 0x42, so only the journal shows
  // that Open took the page as programmed.
  ASSERT_TRUE(ProgramPage(6 * 64 + 2, 0x42, 0xFE));
  EXPECT_EQ(FlashErrors().size(), 1u) << "a page the file holds data in is not erased";
}

// What is in the file while the chip works on it: each program and erase as the call returns
// with WriteThrough (a stopped process leaves exactly that), nothing ever with CopyOnWrite.
TEST_F(NandDriverTest, Image_OpenedFile_WriteThroughReachesFileAtOnceCopyOnWriteNever) {
  const std::filesystem::path file = root() / "nand.img";
  std::string error;
  ASSERT_TRUE(dev().nand().Save(file, &error)) << error;
  // Reads one byte through a stream opened for this call, so content buffered earlier cannot hide
  // a change. Page 451, for example, starts at 451 * 2056 = 927256.
  auto fileByte = [&](DWORD page, size_t offset) {
    std::ifstream f(file, std::ios::binary);
    f.seekg(std::streamoff(page) * 2056 + std::streamoff(offset));
    return uint8_t(f.get());
  };
  for (const bool through : {true, false}) {
    SCOPED_TRACE(through ? "WriteThrough" : "CopyOnWrite");
    Reopen(DefaultConfig());
    ASSERT_TRUE(dev().nand().Open(file, through ? sim::ImageMode::WriteThrough : sim::ImageMode::CopyOnWrite, &error))
        << error;
    EXPECT_EQ(dev().nand().image_file(), file);
    FlagsOn();
    ASSERT_TRUE(Erase(7));
    ASSERT_TRUE(ProgramPage(7 * 64 + 3, 0x5A, 0xFE));
    EXPECT_EQ(RawPage(7 * 64 + 3)[0], 0x5A);
    EXPECT_EQ(fileByte(7 * 64 + 3, 0), through ? 0x5A : 0xFF);
    EXPECT_EQ(fileByte(7 * 64 + 3, PAGE_SIZE), through ? 0xFE : 0xFF);
    ASSERT_TRUE(Erase(7));
    EXPECT_EQ(fileByte(7 * 64 + 3, 0), 0xFF);
    ASSERT_TRUE(ProgramPage(7 * 64 + 3, 0x5A, 0xFE));
    // A save onto the file it works on must not put a new file in its place.
    const auto inode = [&] {
      struct stat st{};
      ::stat(file.c_str(), &st);
      return st.st_ino;
    };
    const auto before = inode();
    ASSERT_TRUE(dev().nand().Save(file, &error)) << error;
    EXPECT_EQ(fileByte(7 * 64 + 3, 0), 0x5A) << "saved either way";
    if (through) {
      EXPECT_EQ(inode(), before) << "synced in place";
      ASSERT_TRUE(Erase(7));
      EXPECT_EQ(fileByte(7 * 64 + 3, 0), 0xFF) << "still written through after the save";
    }
    ASSERT_TRUE(Erase(7));  // the file erased again for the next case
    // With CopyOnWrite the erase above stays in memory, and this save is what clears the file.
    ASSERT_TRUE(dev().nand().Save(file, &error)) << error;
  }
}

// A chip never touched is saved as it left the factory, without taking the whole chip in memory.
TEST_F(NandDriverTest, Image_SaveUntouchedChip_ErasedWithFactoryMarks) {
  sim::DeviceConfig config = DefaultConfig();
  config.nand.bad = {9, 63};
  Reopen(config);  // nothing has touched the chip yet
  const std::filesystem::path file = root() / "fresh.img";
  std::string error;
  ASSERT_TRUE(dev().nand().Save(file, &error)) << error;
  std::ifstream f(file, std::ios::binary);
  const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
  EXPECT_EQ(bytes, dev().nand().Snapshot()) << "the same chip as in memory";
  ASSERT_EQ(bytes.size(), size_t(64) * 64 * 2056);
  // The whole image may hold two zeros, one mark for each bad block. The last check finds the mark
  // of block 63, the end of the chip, in the spare area of its first page.
  size_t zeros = 0;
  for (size_t i = 0; i < bytes.size(); ++i) zeros += bytes[i] == 0x00;
  EXPECT_EQ(zeros, 2u);
  EXPECT_EQ(bytes[size_t(63 * 64) * 2056 + PAGE_SIZE + 5], 0x00);
}

TEST_F(NandDriverTest, Image_WrongSizeOrMissing_RefusedWithMessage) {
  const std::filesystem::path file = root() / "short.img";
  {
    // One block of 64 pages, 64 * 2056 = 131584 bytes, where the chip needs 8421376; the message
    // must give both sizes. The inner scope closes the stream, so the file is complete before
    // Open.
    std::ofstream f(file, std::ios::binary);
    f << std::string(2056 * 64, '\xFF');
  }
  FillRawPage(6 * 64, 0x12, 0x34);
  std::string error;
  for (const auto mode : {sim::ImageMode::WriteThrough, sim::ImageMode::CopyOnWrite}) {
    EXPECT_FALSE(dev().nand().Open(file, mode, &error));
    EXPECT_NE(error.find("131584 bytes"), std::string::npos) << error;
    EXPECT_NE(error.find("8421376"), std::string::npos) << error;
    EXPECT_EQ(RawPage(6 * 64)[0], 0x12) << "the chip keeps its content";
    error.clear();
    EXPECT_FALSE(dev().nand().Open(root() / "missing.img", mode, &error));
    EXPECT_NE(error.find("No such file"), std::string::npos) << error;
    EXPECT_FALSE(dev().nand().Open(root(), mode, &error)) << "a folder";
    EXPECT_FALSE(error.empty());
    EXPECT_TRUE(dev().nand().image_file().empty());
  }
}

TEST_F(NandDriverTest, Journal_ControlNameAndDescribe_NameTheValueSent) {
  struct Case {
    DWORD code;
    std::vector<uint8_t> in;
    const char* name;
    const char* describe;
  };
  // Values are described as sent, with no range check: block 77 is named although the chip has 64
  // blocks. Controls without input and the unknown code give an empty description.
  const std::vector<Case> cases = {
      {IOCTL_FMD_SET_SECTOR_ADDR, Word(320), "IOCTL_FMD_SET_SECTOR_ADDR", "page=320"},
      {IOCTL_FMD_READ_SECTOR, {}, "IOCTL_FMD_READ_SECTOR", ""},
      {IOCTL_FMD_ERASE_BLOCK, Word(5), "IOCTL_FMD_ERASE_BLOCK", "block=5"},
      {IOCTL_FMD_GET_BLOCK_STATUS, Word(77), "IOCTL_FMD_GET_BLOCK_STATUS", "block=77"},
      {IOCTL_FMD_GET_EBOOT_UPDATE, {}, "IOCTL_FMD_GET_EBOOT_UPDATE", ""},
      {IOCTL_FMD_SET_TOC_FLAG, Word(0), "IOCTL_FMD_SET_TOC_FLAG", "flag=0x0 (off)"},
      {IOCTL_FMD_SET_NK_FLAG, Word(7), "IOCTL_FMD_SET_NK_FLAG", "flag=0x7 (not FLAG_ON)"},
      {0x12345, {}, "", ""},
  };
  const sim::NandDriver& nand = dev().nand();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(nand.ControlName(c.code), c.name);
    EXPECT_EQ(nand.Describe(c.code, c.in.data(), DWORD(c.in.size())), c.describe);
  }
  // The expected text is built from FLAG_ON, so it follows the constant.
  char on[32];
  std::snprintf(on, sizeof on, "flag=0x%X (on)", FLAG_ON);
  const auto flagOn = Word(FLAG_ON);
  EXPECT_EQ(nand.Describe(IOCTL_FMD_SET_EBOOT_FLAG, flagOn.data(), 4), on);
}

}  // namespace
