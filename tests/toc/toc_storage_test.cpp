// The TOC page in NAND: TOC_Read's checks in order, TOC_Write with its proof and its exits.
#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "flash/nand_fixture.h"
#include "teskshell_config.h"
#include "toc/toc.h"

namespace {

using nand_testing::NandTest;
using nand_testing::Word;

// The log prints these as a 32-bit word, two single bytes and a 16-bit word, low byte first: 01 02
// 03 04 FF 5A CD AB comes out as 4030201 ff 5a abcd. Byte 4 is 0xFE here, with bit 0 clear;
// TOC_Read rejects a page where that bit is set.
constexpr std::array<BYTE, 8> kTocSpare{0xFF, 0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF};

// Puts TOC pages straight into the simulated chip and hands out default TOCs, so a test can choose
// what the driver will find without making driver calls first.
class TocStorageTest : public NandTest {
 protected:
  // Page 320 as the given TOC and spare bytes.
  void PutTocPage(const TOC& toc, const std::array<BYTE, 8>& spare) {
    std::memcpy(RawPage(TOC_PAGE), &toc, sizeof(TOC));
    // The spare bytes follow directly after the page's data.
    std::memcpy(RawPage(TOC_PAGE) + PAGE_SIZE, spare.data(), spare.size());
  }
  TOC DefaultToc() {
    TOC_Init();
    // Copied before ResetShellState takes the global back to its start values. A test that needs
    // this TOC in g_TOC has to assign it again. Clearing the journal removes what TOC_Init logged.
    const TOC t = g_State.g_TOC;
    ResetShellState();
    dev().ClearJournal();
    return t;
  }
};

TEST_F(TocStorageTest, TOC_Read_BadPages_FirstFailingCheckLoggedInOrder) {
  struct Case {
    const char* name;
    void (*edit)(TOC&, std::array<BYTE, 8>&);
    std::vector<std::string> lines;  // after "TOC_Read: 5 \r\n"
  };
  // Each page passes the checks before the one it fails: signature, then spare bytes, then boot
  // loader version. The second case breaks two of them, and only the signature may be reported.
  // The version 0x20004 is just one below the expected 0x20005 and is still turned down.
  const std::vector<Case> cases = {
      {"erased page",
       [](TOC& t, std::array<BYTE, 8>& s) {
         std::memset(&t, 0xFF, sizeof t);
         s.fill(0xFF);
       },
       {"TOC_Read ERROR: INVALID_TOC Signature: 0xffffffff\r\n"}},
      {"wrong signature and bad spare: only the signature",
       [](TOC& t, std::array<BYTE, 8>& s) {
         t.dwSignature = 0x12345678;
         s[4] = 0xFF;
       },
       {"TOC_Read ERROR: INVALID_TOC Signature: 0x12345678\r\n"}},
      {"spare byte 4 bit 0 set",
       [](TOC&, std::array<BYTE, 8>& s) { s = {0x01, 0x02, 0x03, 0x04, 0xFF, 0x5A, 0xCD, 0xAB}; },
       {"TOC_Read ERROR: SectorInfo verify failed: 4030201 ff 5a abcd\r\n"}},
      {"boot loader version 0x20004",
       [](TOC& t, std::array<BYTE, 8>&) { t.id[0].dwVersion = 0x20004; },
       {"TOC_Read WARN: Eboot version mismatch: TOC->dwVersion: 0x20004 , Expected: 0x20005\r\n",
        "Invalidating TOC for re-initializing.\r\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TOC toc = DefaultToc();
    std::array<BYTE, 8> spare = kTocSpare;
    c.edit(toc, spare);
    PutTocPage(toc, spare);
    BootCfg before{};
    // Markers that a successful read would replace. A rejected page may overwrite g_TOC, but the
    // pointer and the image type have to stay as they were.
    g_State.g_pBootCfg = &before;
    g_State.g_ImageType = 0x77;
    EXPECT_EQ(TOC_Read(flash()), 0);
    std::vector<std::string> expected{"TOC_Read: 5 \r\n"};
    expected.insert(expected.end(), c.lines.begin(), c.lines.end());
    EXPECT_EQ(Log(), expected);
    const std::vector<DWORD> codes = Codes();
    EXPECT_EQ(std::count(codes.begin(), codes.end(), DWORD(IOCTL_FMD_READ_SECTOR)), 1) << "a page read is not retried";
    EXPECT_EQ(std::memcmp(&g_State.g_TOC, &toc, sizeof(TOC)), 0) << "g_TOC holds the page as read";
    EXPECT_EQ(g_State.g_pBootCfg, &before);
    EXPECT_EQ(g_State.g_ImageType, 0x77u);
    // The local it points to ends with this pass, so the global must not keep its address.
    g_State.g_pBootCfg = nullptr;
  }
}

// One failed driver read must not pass for a missing TOC: the default one would be written over
// the identity. A second failure counts.
TEST_F(TocStorageTest, TOC_Read_DriverReadFails_TriedOnceMore) {
  const std::string driverLine = "[TeskShell]FMD DeviceIoControl IOCTL_FMD_READ_SECTOR fail \r\n";
  const std::string againLine = "TOC_Read: Unable to read TOC. So read it again \r\n";
  struct Case {
    const char* label;
    std::vector<uint64_t> failingReads;
    BOOL result;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"once: the second read takes it", {1}, 1,
       {"TOC_Read: 5 \r\n", driverLine, againLine, " [TeskShell] g_ImageType: 0x8 \r\n", " - TOC_Read \r\n"}},
      {"twice: unreadable, g_TOC unchanged", {1, 2}, 0,
       {"TOC_Read: 5 \r\n", driverLine, againLine, driverLine, "TOC_Read ERROR: Unable to read TOC\r\n"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.label);
    // Each case begins with the device reopened, so that faults of the case before play no part.
    Reopen(DefaultConfig());
    const TOC stored = DefaultToc();
    PutTocPage(stored, kTocSpare);
    // A fill unlike the stored TOC tells the two outcomes apart: success must replace every byte,
    // failure none.
    std::memset(&g_State.g_TOC, 0x3C, sizeof(TOC));
    // Read 1 is the first attempt and read 2 the repeat. With {1} the repeat succeeds; with {1, 2}
    // both fail and the driver's line appears twice.
    for (uint64_t n : tc.failingReads) dev().faults().FailNth(sim::Fault::NandRead, n);
    EXPECT_EQ(TOC_Read(flash()), tc.result);
    EXPECT_EQ(Log(), tc.lines);
    if (tc.result == 1) {
      EXPECT_EQ(std::memcmp(&g_State.g_TOC, &stored, sizeof(TOC)), 0);
    } else {
      // Unlike a page that was read and then rejected, one that could not be read leaves g_TOC
      // alone.
      for (size_t i = 0; i < sizeof(TOC); ++i) ASSERT_EQ(reinterpret_cast<BYTE*>(&g_State.g_TOC)[i], 0x3C) << i;
    }
  }
}

TEST_F(TocStorageTest, TOC_WriteThenRead_DefaultToc_StoredProvedAndAccepted) {
  EXPECT_EQ(TOC_Init(), 1);
  const TOC written = g_State.g_TOC;
  dev().ClearJournal();
  EXPECT_EQ(TOC_Write(flash()), 1);
  EXPECT_EQ(Log(), (std::vector<std::string>{"+ TOC_Write\r\n", "- TOC_Write\r\n"}));
  // In order: flag on, a look at the page (address, read), erase, program (address, write), proof
  // (address, read), flag off. The look comes before the erase because an identical page needs
  // neither erase nor program.
  EXPECT_EQ(Codes(), (std::vector<DWORD>{IOCTL_FMD_SET_TOC_FLAG, IOCTL_FMD_SET_SECTOR_ADDR, IOCTL_FMD_READ_SECTOR,
                                         IOCTL_FMD_ERASE_BLOCK, IOCTL_FMD_SET_SECTOR_ADDR, IOCTL_FMD_WRITE_SECTOR,
                                         IOCTL_FMD_SET_SECTOR_ADDR, IOCTL_FMD_READ_SECTOR, IOCTL_FMD_SET_TOC_FLAG}));
  EXPECT_EQ(Calls().front().input, Word(FLAG_ON));
  EXPECT_EQ(Calls().back().input, Word(0));
  EXPECT_EQ(dev().nand().toc_flag(), 0u);
  EXPECT_EQ(std::memcmp(RawPage(TOC_PAGE), &written, sizeof(TOC)), 0);
  EXPECT_EQ(std::memcmp(RawPage(TOC_PAGE) + PAGE_SIZE, kTocSpare.data(), 8), 0);
  EXPECT_TRUE(FlashErrors().empty());

  // Clears the TOC, the pointer and the image type, so that what is checked below can only come
  // from the page in NAND.
  ResetShellState();
  dev().ClearJournal();
  EXPECT_EQ(TOC_Read(flash()), 1);
  // Taken from the image type of slot 3, which is 8 in the default TOC.
  EXPECT_EQ(g_State.g_ImageType, 8u);
  EXPECT_EQ(g_State.g_pBootCfg, &g_State.g_TOC.BootCfg);
  EXPECT_EQ(std::memcmp(&g_State.g_TOC, &written, sizeof(TOC)), 0);
  EXPECT_EQ(Log(), (std::vector<std::string>{"TOC_Read: 5 \r\n", " [TeskShell] g_ImageType: 0x8 \r\n",
                                             " - TOC_Read \r\n"}));
}

// Erasing block 5 to write the bytes it holds would open a window in which a cut leaves no TOC.
TEST_F(TocStorageTest, TOC_Write_PageAlreadyHoldsIt_NoEraseNoProgramProofStillRuns) {
  const std::string skipLine = "TOC_Write: NAND holds this TOC already. So skip the erase \r\n";
  struct Case {
    const char* label;
    void (*edit)(TOC&, std::array<BYTE, 8>&);  // the page in NAND, from the TOC to be written
    bool skipped;
  };
  // Each edit leaves the page almost right. The change in the last byte shows that the comparison
  // reaches the end of the TOC. The spare byte 0xFC has bit 0 clear just as 0xFE does, yet the
  // page still has to be written again.
  const std::vector<Case> cases = {
      {"same bytes, same spare", [](TOC&, std::array<BYTE, 8>&) {}, true},
      {"one byte of the boot configuration differs", [](TOC& t, std::array<BYTE, 8>&) { t.BootCfg.MacAddress[2] ^= 1; },
       false},
      {"the last byte differs", [](TOC& t, std::array<BYTE, 8>&) { reinterpret_cast<BYTE*>(&t)[sizeof(TOC) - 1] ^= 0x80; },
       false},
      {"same bytes, the spare not the TOC's", [](TOC&, std::array<BYTE, 8>& s) { s[4] = 0xFC; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Reopen(DefaultConfig());
    const TOC wanted = DefaultToc();
    TOC inNand = wanted;
    std::array<BYTE, 8> spare = kTocSpare;
    c.edit(inNand, spare);
    PutTocPage(inNand, spare);
    // Needed because DefaultToc has reset the global after taking its copy.
    g_State.g_TOC = wanted;
    dev().ClearJournal();

    EXPECT_EQ(TOC_Write(flash()), 1);

    const std::vector<DWORD> codes = Codes();
    // A skipped write has neither erase nor program; any difference costs exactly one of each.
    EXPECT_EQ(std::count(codes.begin(), codes.end(), DWORD(IOCTL_FMD_ERASE_BLOCK)), c.skipped ? 0 : 1);
    EXPECT_EQ(std::count(codes.begin(), codes.end(), DWORD(IOCTL_FMD_WRITE_SECTOR)), c.skipped ? 0 : 1);
    // The count is the same on both paths, since skipping the erase does not skip the proof.
    EXPECT_EQ(std::count(codes.begin(), codes.end(), DWORD(IOCTL_FMD_READ_SECTOR)), 2) << "the look and the proof";
    const std::vector<std::string> log = Log();
    EXPECT_EQ(std::count(log.begin(), log.end(), skipLine), c.skipped ? 1 : 0);
    EXPECT_EQ(log.back(), "- TOC_Write\r\n");
    // Skipped or not, the page must end up with the wanted TOC and its spare bytes.
    EXPECT_EQ(std::memcmp(RawPage(TOC_PAGE), &wanted, sizeof(TOC)), 0);
    EXPECT_EQ(std::memcmp(RawPage(TOC_PAGE) + PAGE_SIZE, kTocSpare.data(), 8), 0);
  }
}

// The proof runs on a skipped write too: a page that reads back otherwise fails the write.
TEST_F(TocStorageTest, TOC_Write_SkippedButProofFails_Fails) {
  const TOC wanted = DefaultToc();
  PutTocPage(wanted, kTocSpare);
  g_State.g_TOC = wanted;
  // Read 1 is the look, which finds the page identical, so the erase is skipped; read 2 is the
  // proof. A failed proof read is not tried again, in contrast to TOC_Read.
  dev().faults().FailNth(sim::Fault::NandRead, 2);
  EXPECT_EQ(TOC_Write(flash()), 0);
  EXPECT_EQ(Log().back(), "- TOC_Write fail \r\n");
}

TEST_F(TocStorageTest, TOC_Write_BadSignatures_RefusedBeforeAnyDriverCall) {
  struct Case {
    const char* name;
    void (*edit)(TOC&);
    const char* line;  // "" when accepted
  };
  // Only the TOC's own signature and that of slot 3 decide. Slot 0 may hold 0 and the write still
  // goes through. Letter case matters: cfsh, 0x68736663 read low byte first, is refused.
  const std::vector<Case> cases = {
      {"TOC signature", [](TOC& t) { t.dwSignature = 0xFFFFFFFF; },
       "TOC_Write ERROR: INVALID_TOC Signature: 0xffffffff\r\n"},
      {"slot 3 signature 0", [](TOC& t) { t.id[3].dwSignature = 0; }, "TOC_Write ERROR: INVALID_IMAGE[3] Signature: 0x0\r\n"},
      {"slot 3 lower case", [](TOC& t) { t.id[3].dwSignature = MakeSignature('c', 'f', 's', 'h'); },
       "TOC_Write ERROR: INVALID_IMAGE[3] Signature: 0x68736663\r\n"},
      {"slot 0 is not checked", [](TOC& t) { t.id[0].dwSignature = 0; }, ""},
      {"MXIP accepted", [](TOC& t) { t.id[3].dwSignature = IMAGE_XIP_SIG; }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    g_State.g_TOC = DefaultToc();
    c.edit(g_State.g_TOC);
    // An empty line text marks the accepted cases, so the table needs no separate flag.
    const bool accepted = c.line[0] == 0;
    EXPECT_EQ(TOC_Write(flash()), accepted ? 1 : 0);
    if (accepted) {
      EXPECT_EQ(Log().back(), "- TOC_Write\r\n");
    } else {
      // A refusal ends after its own line, without the closing fail line that a failed driver step
      // logs.
      EXPECT_EQ(Log(), (std::vector<std::string>{"+ TOC_Write\r\n", c.line}));
      // No call at all means that the flag was not switched on either, so there is nothing to
      // switch back.
      EXPECT_TRUE(Calls().empty());
    }
  }
}

TEST_F(TocStorageTest, TOC_Write_StepFails_FlagOffAndClosingFailLine) {
  struct Case {
    const char* name;
    void (*inject)(sim::Device&);
    std::vector<std::string> lines;  // between "+ TOC_Write" and "- TOC_Write fail "
  };
  // A bit that flips in the page after it was programmed: seen only by the read-back.
  static auto flipAfterWrite = [](sim::Device& d, uint32_t offset) {
    // Acts when the write call is reported and changes one bit in the chip itself, past the TOC
    // buffer in memory. The write therefore succeeds and the difference exists only in NAND. The
    // observer keeps a reference to the device, so it must be taken off before the device is
    // replaced.
    d.SetObserver([&d, offset](const sim::Event& e) {
      if (e.kind == sim::EventKind::Ioctl && e.code == IOCTL_FMD_WRITE_SECTOR) d.nand().page(TOC_PAGE)[offset] ^= 0x01;
    });
  };
  // Offset 4 lies just behind the TOC signature, so that flip is caught by the data comparison,
  // while PAGE_SIZE + 7 hits the last spare byte. The line expected for the spare shows the values
  // that were written: it ends in ffff although the chip then holds FE in that byte.
  const std::vector<Case> cases = {
      {"erase", [](sim::Device& d) { d.faults().FailNth(sim::Fault::NandErase, 1); },
       {"[TeskShell]FMD DeviceIoControl IOCTL_FMD_ERASE_BLOCK fail \r\n", "TOC_Write ERROR: EraseBlock[5] \r\n"}},
      {"erase of a bad block 5", [](sim::Device& d) { d.nand().MarkFactoryBad(5); },
       {"[TeskShell]FMD DeviceIoControl IOCTL_FMD_ERASE_BLOCK fail \r\n", "TOC_Write ERROR: EraseBlock[5] \r\n"}},
      {"write", [](sim::Device& d) { d.faults().FailNth(sim::Fault::NandWrite, 1); },
       {"[TeskShell]FMD DeviceIoControl IOCTL_FMD_WRITE_SECTOR fail \r\n", "TOC_Write ERROR: Unable to save TOC\r\n"}},
      {"write after a failed look at the page", [](sim::Device& d) {
         // A failed look is not fatal: TOC_Write goes on to erase and program as if the page
         // differed. The second fault then stops it at the program step.
         d.faults().FailNth(sim::Fault::NandRead, 1);
         d.faults().FailNth(sim::Fault::NandWrite, 1);
       },
       {"[TeskShell]FMD DeviceIoControl IOCTL_FMD_READ_SECTOR fail \r\n",
        "[TeskShell]FMD DeviceIoControl IOCTL_FMD_WRITE_SECTOR fail \r\n", "TOC_Write ERROR: Unable to save TOC\r\n"}},
      {"read-back", [](sim::Device& d) { d.faults().FailNth(sim::Fault::NandRead, 2); },
       {"[TeskShell]FMD DeviceIoControl IOCTL_FMD_READ_SECTOR fail \r\n",
        "TOC_Write ERROR: Unable to read/verify TOC\r\n"}},
      {"data differs", [](sim::Device& d) { flipAfterWrite(d, 4); }, {"TOC_Write ERROR: TOC verify failed\r\n"}},
      {"spare differs", [](sim::Device& d) { flipAfterWrite(d, PAGE_SIZE + 7); },
       {"TOC_Write ERROR: SectorInfo verify failed: ffffffff fe ff ffff\r\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The bad block mark and unused faults of one case must not reach the next.
    Reopen(DefaultConfig());
    EXPECT_EQ(TOC_Init(), 1);
    // Removes the lines of TOC_Init, so that the log compared below starts with TOC_Write's own.
    dev().ClearJournal();
    c.inject(dev());
    EXPECT_EQ(TOC_Write(flash()), 0);
    dev().SetObserver(nullptr);
    std::vector<std::string> expected{"+ TOC_Write\r\n"};
    expected.insert(expected.end(), c.lines.begin(), c.lines.end());
    expected.push_back("- TOC_Write fail \r\n");
    EXPECT_EQ(Log(), expected);
    ASSERT_FALSE(Calls().empty());
    // Whichever step failed, the last driver call has to switch the flag off; left on, it would
    // let later erases of the TOC block through.
    EXPECT_EQ(Calls().back().code, IOCTL_FMD_SET_TOC_FLAG);
    EXPECT_EQ(Calls().back().input, Word(0));
    EXPECT_EQ(dev().nand().toc_flag(), 0u);
  }
}

TEST_F(TocStorageTest, TOC_Write_StrictDriver_FlagBracketsTheErase) {
  // Without the flag switch the strict driver would refuse the erase; with it nothing is journalled.
  EXPECT_EQ(TOC_Init(), 1);
  EXPECT_EQ(TOC_Write(flash()), 1);
  EXPECT_TRUE(FlashErrors().empty());
  // Erasing the TOC block without the flag has to be refused, and the 0 returned shows that. This
  // comes after the check for flash errors, because the refusal is itself such an error.
  EXPECT_EQ(NandEraseBlock(flash(), TOC_BLOCK), 0) << "the flag is off again";
}

}  // namespace
