// The update driver: its failure paths, a full round trip, and power cuts at every NAND operation.
#include <cstdio>
#include <functional>

#include "osupdate/osupdate_fixture.h"

namespace osupdate_test {
namespace {

// The names fit the driver's search patterns R7nk_*.bin and R7boot_*.nb0. The part matched by the
// star is the key that decides between several images.
const std::u16string kOsName = u"R7nk_140416.bin";
const std::u16string kBootName = u"R7boot_140416.nb0";
// The last log line of an update carries its result, so the table test compares it with the end of
// the log.
const std::string kExit1 = "*********************[TeskShell]UpdateSystemImage -- 1 \r\n";
const std::string kExit0 = "*********************[TeskShell]UpdateSystemImage -- 0 \r\n";

// The setup functions in the case table are not members of the class, so the protected helpers
// they need are made public here.
class UpdateTest : public OsUpdateTest {
 public:
  // The case table below sets devices up through these.
  using OsUpdateTest::PutOsImage;
  using testing_support::DeviceTest::DefaultConfig;
  using testing_support::DeviceTest::dev;
  using testing_support::DeviceTest::MakeDir;
  using testing_support::DeviceTest::WriteFile;

  // Writes the files from osRaw_, bootRaw_ and layout_ as they are at the time of the call; a test
  // changes those members first. The boot image gets its .crc companion too.
  void PutUpdate(bool boot = true, bool os = true) {
    if (os) PutOsImage(kOsName, osRaw_, layout_);
    if (boot) PutBootImage(kBootName, bootRaw_);
  }
  // The cached handle is closed before the device is reset. TOC_Init is not called here, since the
  // update driver reads or initializes the TOC itself.
  void Reconfigure(sim::DeviceConfig config) {
    CloseFlash();
    Reset(std::move(config));
  }

  // 0x30000 bytes are 96 pages: 63 in the first block and 33 in the next.
  Bytes osRaw_ = Pattern(0x30000, 21);  // first block and one more
  Bytes bootRaw_ = Pattern(30000, 22);
  tesk::BinLayout layout_{IMAGE_RAM_BASE, 0x80021000, tesk::kDefaultRecordSize};

 protected:
  // The OS image as the TOC in NAND records it.
  Bytes Extract() {
    Bytes out;
    std::string error;
    // EXPECT is used because ASSERT cannot stand in a function that returns a value. On failure
    // the caller gets whatever was extracted so far.
    EXPECT_TRUE(tesk::ExtractOsImage(Flash(), out, error)) << error;
    // The update opens the flash driver itself, so the test keeps no handle of its own open.
    CloseFlash();
    return out;
  }
  Bytes BootRegion() {
    // Of block 0 just the STEPLOADER_PAGES belong to the boot loader; blocks 1-4 count in full.
    // Block 5 is the TOC and stays out.
    Bytes out = BlockData(0, 0, STEPLOADER_PAGES);
    for (uint32_t b = 1; b < 5; ++b) {
      const Bytes d = BlockData(b);
      out.insert(out.end(), d.begin(), d.end());
    }
    return out;
  }
  // The boot loader image as blocks 0-4 must hold it.
  Bytes BootExpected(const Bytes& file) {
    // A file shorter than the region is padded with zeros, unlike the OS image's following blocks,
    // which get 0xFF.
    Bytes out(EBOOT_IMAGE_BYTES, 0);
    std::copy(file.begin(), file.end(), out.begin());
    // The checksum is taken over the padded image before it is stored at offset 8. Flash therefore
    // differs from the file in those four bytes, and a plain comparison with the file would fail.
    const DWORD sum = StepLoaderChecksum(out.data());
    std::memcpy(out.data() + 8, &sum, 4);
    return out;
  }
  bool AnyEraseFrom(uint32_t block) {
    const auto e = Erases();
    return std::any_of(e.begin(), e.end(), [&](uint32_t b) { return b >= block; });
  }
  // Called with TOC_BLOCK, while AnyEraseFrom is called with NK_FIRST_BLOCK. The TOC block lies
  // between the two ranges, so its erase counts as neither a boot loader nor an OS write.
  bool AnyEraseBelow(uint32_t block) {
    const auto e = Erases();
    return std::any_of(e.begin(), e.end(), [&](uint32_t b) { return b < block; });
  }
  size_t Sounds(const std::u16string& path) {
    return size_t(std::count_if(dev().journal().begin(), dev().journal().end(), [&](const sim::Event& e) {
      return e.kind == sim::EventKind::Sound && e.text == path;
    }));
  }
};

// ---- failure table -------------------------------------------------------------------------

struct UpdateCase {
  const char* name;
  std::function<void(UpdateTest&)> setup;
  // Follows the OS image: a boot loader that is skipped or fails still gives 1, and a boot loader
  // written without an OS image gives 0.
  BOOL result;
  std::vector<std::string> lines;  // in this order
  // False means no erase at all below the TOC block, not just an unfinished write.
  bool bootWritten;
  bool osWritten;
  std::vector<std::string> absent = {};
};
void PrintTo(const UpdateCase& c, std::ostream* os) { *os << c.name; }

const UpdateCase kUpdateCases[] = {
    {"NoMedia", [](UpdateTest&) {}, 0, {"OSUPDATE: No Image Files \r\n"}, false, false},
    {"NoUpdateFolder", [](UpdateTest& t) { t.MakeDir(u"\\flashdisk"); }, 0,
     {"ERROR(2)- Cannot find Image Path \r\n"}, false, false},
    {"ImageBufferRefused",
     [](UpdateTest& t) {
       t.PutUpdate();
       // The image buffer is the first allocation of the update and the sector info buffer the
       // second. Both refusals give the same line and leave flash alone.
       t.dev().faults().FailNth(sim::Fault::Alloc, 1);
     },
     0, {"[TeskShell]UpdateSystemImage: malloc fail \r\n"}, false, false},
    {"SectorInfoBufferRefused",
     [](UpdateTest& t) {
       t.PutUpdate();
       t.dev().faults().FailNth(sim::Fault::Alloc, 2);
     },
     0, {"[TeskShell]UpdateSystemImage: malloc fail \r\n"}, false, false},
    {"FlashDriverAbsent",
     [](UpdateTest& t) {
       t.PutUpdate();
       t.dev().SetAbsent("DSK1:", true);
     },
     0, {"[TeskShell]UpdateSystemImage: CreateFile DSK1 fail \r\n"}, false, false},
    {"EbootQueryFails",
     [](UpdateTest& t) {
       t.PutUpdate();
       // A failed query counts as "not enabled": the boot image is not even searched for, which
       // the absent line proves, and the OS image is still written.
       t.dev().faults().FailIoctl("DSK1:", IOCTL_FMD_GET_EBOOT_UPDATE);
     },
     1, {"[TeskShell]FMD DeviceIoControl IOCTL_FMD_GET_EBOOT_UPDATE fail \r\n", "Found OS NK Image! \r\n"}, false, true,
     {"Find EBoot Image Path==\\flashdisk\\R718C-Update\\R7boot_*.nb0 \r\n"}},
    {"EbootDisabled",
     [](UpdateTest& t) {
       auto c = t.DefaultConfig();
       c.nand.eboot_update = 0;
       t.Reconfigure(c);
       t.PutUpdate();
     },
     1, {"Is eboot update enabled? 0 \r\n", "Found OS NK Image! \r\n"}, false, true,
     {"Find EBoot Image Path==\\flashdisk\\R718C-Update\\R7boot_*.nb0 \r\n"}},
    {"NoValidToc", [](UpdateTest& t) { t.PutUpdate(); }, 1,
     {"Is eboot update enabled? 1 \r\n", "[TeskShell]UpdateSystemImage: TOC_Read fail. So Initialize TOC \r\n",
      "Find EBoot Image Path==\\flashdisk\\R718C-Update\\R7boot_*.nb0 \r\n", "Found EBoot Image! \r\n",
      "Find NK Image Path==\\flashdisk\\R718C-Update\\R7nk_*.bin \r\n", "Found OS NK Image! \r\n", kExit1},
     true, true},
    {"BootCompanionWrong",
     [](UpdateTest& t) {
       t.PutUpdate();
       t.WriteFile(InDir(kBootName + u".crc"), Bytes{1, 2, 3, 4});
     },
     1, {"Check CRC for Eboot Image File fail \r\n", "Found OS NK Image! \r\n"}, false, true},
    {"NoBootFile", [](UpdateTest& t) { t.PutUpdate(false); }, 1,
     {"ERROR(2)- Cannot find EBoot image file \r\n", "Found OS NK Image! \r\n"}, false, true},
    {"BootBlockBad",
     [](UpdateTest& t) {
       // Blocks 0-2 are good, yet none of them may be erased: the whole boot region is checked
       // before the first erase.
       t.dev().nand().MarkFactoryBad(3);
       t.PutUpdate();
     },
     1, {"[TeskShell] WriteEBootImage: 3 block is bad block \r\n", "Write EBoot Image fail \r\n", kExit1}, false, true},
    {"TrailerForOtherDevice",
     [](UpdateTest& t) {
       t.PutUpdate(true, false);
       // The boot loader is handled before the OS image, so it is already written when the trailer
       // is refused.
       t.PutOsImage(kOsName, t.osRaw_, t.layout_, {"ACME", "X1", "140416", "ENU"});
     },
     0, {"OSUPDATE: CheckImageSignature Company Signature is not match. exp:" + kCompany + " real:ACME \r\n", kExit0},
     true, false},
    {"BinRecordCorrupt",
     [](UpdateTest& t) {
       Bytes file = tesk::BuildOsImageFile(t.osRaw_, t.layout_, tesk::BuildTags("140416"));
       // Flips one bit in the data of the first record. The trailer stays valid, so it is the
       // record check that must fail, before any OS block is erased.
       file[BIN_HEADER_SIZE + sizeof(BinRecord) + 100] ^= 1;
       t.WriteFile(InDir(kOsName), file);
     },
     0, {"**** ReadAndVerify fail \r\n", "OS NK Image upload fail!!!! \r\n", kExit0}, false, false},
    {"OsBlockUnreadable",
     [](UpdateTest& t) {
       t.PutUpdate(false);
       // The image needs two blocks and the search ends at 7, so block 6 alone is found and stays
       // untouched.
       t.dev().faults().FailBlock(7);
     },
     0, {"[TeskShell] WriteNK: only 1 good blocks from block 6, the image needs 2 \r\n", "Write NK Image fail !!!! \r\n", kExit0},
     false, false},
    {"TocWriteFails",
     [](UpdateTest& t) {
       t.PutUpdate(false);
       // The OS blocks are written before the TOC fails. The result is 0 and the image file stays,
       // so the update can run again.
       t.dev().faults().FailBlock(TOC_BLOCK);
     },
     0, {"TOC_Write ERROR: EraseBlock[5] \r\n", "Write NK Image fail !!!! \r\n", kExit0}, false, true},
    {"BootOnlyNoOsImage", [](UpdateTest& t) { t.PutUpdate(true, false); }, 0,
     {"WriteEBootImage -- return 1 \r\n", "ERROR(2)- Cannot find NK image file \r\n", kExit0}, true, false},
};

class UpdateCaseTest : public UpdateTest, public ::testing::WithParamInterface<UpdateCase> {};

TEST_P(UpdateCaseTest, Situation_GivesResultLinesAndFlash) {
  const UpdateCase& c = GetParam();
  c.setup(*this);
  // Clears what the setup left in the journal, since the first log line and the erases must be
  // those of the update. The region is read after the setup, so a block it marked bad is part of
  // the state before.
  dev().ClearJournal();
  const Bytes bootBefore = BootRegion();
  const bool osFileBefore = Exists(InDir(kOsName));

  EXPECT_EQ(UpdateSystemImage(MEDIA_FLASHDISK), c.result);
  const auto log = Log();
  EXPECT_EQ(log.front(), "*************** [TeskShell]UpdateSystemImage ++ \r\n");
  EXPECT_EQ(log.back(), c.result ? kExit1 : kExit0);
  EXPECT_TRUE(InOrder(log, c.lines)) << LogText();
  for (const auto& l : c.absent) EXPECT_EQ(CountIf(log, l), 0u) << l;

  // Compared for equality, so an unexpected erase fails the test just as a missing one does.
  EXPECT_EQ(AnyEraseBelow(TOC_BLOCK), c.bootWritten);
  EXPECT_TRUE(BootRegion() == (c.bootWritten ? BootExpected(bootRaw_) : bootBefore));
  EXPECT_EQ(AnyEraseFrom(NK_FIRST_BLOCK), c.osWritten);
  EXPECT_EQ(FlashErrors(), 0u);
  // Only the refused trailer plays this sound. The case is picked by its name, so renaming it in
  // the table means changing this line too.
  EXPECT_EQ(Sounds(FIRMWARE_SOUND), std::string(c.name) == "TrailerForOtherDevice" ? 1u : 0u);
  // The image file goes only with a recorded image.
  EXPECT_EQ(Exists(InDir(kOsName)), osFileBefore && c.result == 0);
  EXPECT_TRUE(dev().balance().clean()) << dev().balance().Describe();
}

INSTANTIATE_TEST_SUITE_P(Cases, UpdateCaseTest, ::testing::ValuesIn(kUpdateCases),
                         CaseName<UpdateCase>);

// ---- whole updates -------------------------------------------------------------------------

TEST_F(UpdateTest, TwoOsImages_GreaterKeyWrittenAndDeleted) {
  // Same size but other contents than osRaw_, so the extracted image shows which of the two files
  // was written.
  const Bytes older = Pattern(0x30000, 30);
  PutOsImage(u"R7nk_140101.bin", older, layout_);
  PutUpdate();
  ASSERT_EQ(UpdateSystemImage(MEDIA_FLASHDISK), 1) << LogText();
  EXPECT_FALSE(Exists(InDir(kOsName)));
  // Just the file that was written is deleted. The older image and the boot loader files stay.
  EXPECT_TRUE(Exists(InDir(u"R7nk_140101.bin")));
  EXPECT_TRUE(Exists(InDir(kBootName)));
  EXPECT_TRUE(Exists(InDir(kBootName + u".crc")));
  EXPECT_TRUE(Extract() == osRaw_);
  EXPECT_TRUE(BootRegion() == BootExpected(bootRaw_));
  const TOC toc = NandToc();
  EXPECT_EQ(toc.id[0].dwVersion, TOC_EBOOT_VERSION) << "slot 0 keeps its defaults";
  EXPECT_EQ(toc.id[3].dwJumpAddress, 0x80021000u);
  EXPECT_EQ(toc.id[3].dwTtlSectors, 0x30000u / PAGE_SIZE);
}

TEST_F(UpdateTest, RoundTrip_BadBlocksInBothRegions_ImageComesBackExact) {
  sim::DeviceConfig config = DefaultConfig();
  config.nand.bad = {2, 7, 9};
  Reconfigure(config);
  // Both lengths take four blocks: 6, 8, 10 and 11 once 7 and 9 are skipped. The second ends 1001
  // bytes into its last block, so its last page has 1047 bytes of padding. It is written over the
  // first image, on blocks already in use.
  for (uint32_t length : {uint32_t(0x1F800 + 3 * BLOCK_SIZE), uint32_t(0x1F800 + 2 * BLOCK_SIZE + 1001)}) {
    SCOPED_TRACE(length);
    osRaw_ = Pattern(length, length);
    layout_.record_size = 5000;  // records that straddle blocks and pages
    // Needed in each pass, because a successful update deletes the OS file.
    PutUpdate();
    ASSERT_EQ(UpdateSystemImage(MEDIA_FLASHDISK), 1) << LogText();
    // Bad block 2 lies in the boot region, so the boot loader is refused while the OS image goes
    // through.
    EXPECT_EQ(CountIf(Log(), "Write EBoot Image fail \r\n"), 1u);
    Bytes back = Extract();
    // The TOC records whole pages, so the image comes back rounded up to a page and not with its
    // exact length.
    ASSERT_EQ(back.size(), (length + PAGE_SIZE - 1) / PAGE_SIZE * PAGE_SIZE);
    EXPECT_TRUE(std::equal(osRaw_.begin(), osRaw_.end(), back.begin()));
    EXPECT_TRUE(std::all_of(back.begin() + length, back.end(), [](uint8_t b) { return b == 0xFF; }));
    for (uint32_t b : Erases()) EXPECT_TRUE(b != 2 && b != 7 && b != 9) << b;
    EXPECT_EQ(FlashErrors(), 0u);
    dev().ClearJournal();
  }
}

TEST_F(UpdateTest, ImageFillingBuffer_WrittenAndComesBackExact) {
  sim::DeviceConfig config = DefaultConfig();
  // Blocks 0-5, the first image block and 343 following ones make 350, so the image must reach the
  // last block with none to spare.
  config.nand.blocks = 6 + 1 + NKFollowingBlocks(IMAGE_BUFFER_SIZE);
  config.nand.eboot_update = 0;
  Reconfigure(config);
  osRaw_ = Pattern(IMAGE_BUFFER_SIZE, 50);
  layout_.record_size = 1 << 20;
  PutUpdate(false);
  ASSERT_EQ(UpdateSystemImage(MEDIA_FLASHDISK), 1) << LogText();
  // 0x2AE0000 bytes are exactly 343 blocks, but the first block gives up a page. That leaves 342
  // full blocks and one page, which takes the 343rd.
  EXPECT_EQ(CountIf(Log(), "[TeskShell] WriteNK NumBlocks 343 block from 7 block \r\n"), 1u);
  EXPECT_EQ(NandToc().id[3].dwTtlSectors, IMAGE_BUFFER_SIZE / PAGE_SIZE);
  EXPECT_TRUE(Extract() == osRaw_);
}

// ---- power cut at every NAND operation -----------------------------------------------------

// Interrupts one small update (boot loader and OS image) before its n-th NAND operation, for
// every n, then boots the update again from what flash and files hold.
TEST_F(UpdateTest, PowerCutAtEveryNandOp_NextBootEndsWithNewImage) {
  sim::DeviceConfig config = DefaultConfig();
  config.nand.blocks = 16;
  Reconfigure(config);

  // The device before: an older boot loader and OS image, and a MAC address in the TOC.
  const Bytes newOs = osRaw_, newBoot = bootRaw_;
  osRaw_ = Pattern(0x30000, 40);
  bootRaw_ = Pattern(25000, 41);
  // The launch address marks the image: after a cut, the jump address in the TOC tells whether it
  // names the old image or the new one.
  layout_.launch = 0x80022000;
  PutUpdate();
  ASSERT_EQ(UpdateSystemImage(MEDIA_FLASHDISK), 1);
  ASSERT_EQ(TOC_Read(Flash()), 1);
  // A value the update does not set itself, so it shows later whether the boot settings were
  // carried over.
  g_State.g_TOC.BootCfg.MacAddress[0] = 0x1234;
  ASSERT_EQ(TOC_Write(Flash()), 1);
  CloseFlash();
  const Bytes oldOs = osRaw_, oldBoot = BootExpected(bootRaw_);
  const std::vector<uint8_t> before = dev().nand().Snapshot();
  osRaw_ = newOs;
  bootRaw_ = newBoot;
  layout_.launch = 0x80021000;

  struct {
    // These counts are printed and not checked. What must hold after a cut is asserted in the
    // loop.
    int tocOldDataOld = 0, tocOldDataMixed = 0, tocInvalid = 0, tocNew = 0;
    int bootMixed = 0, macLost = 0;
  } tally;
  uint64_t n = 1;
  // The number of operations is not known beforehand. The loop ends with the first n beyond the
  // last operation, when the update finishes without a cut.
  for (;; ++n) {
    SCOPED_TRACE("power cut before NAND operation " + std::to_string(n));
    Reconfigure(config);
    // Each pass starts from the same old contents, so the passes differ in n alone. The files are
    // written again because the pass before ended with the OS image deleted.
    ASSERT_TRUE(dev().nand().Restore(before));
    PutUpdate();
    dev().faults().CutPowerBeforeNandOp(n);
    (void)UpdateSystemImage(MEDIA_FLASHDISK);
    if (!dev().power_is_cut()) {
      ASSERT_FALSE(Exists(InDir(kOsName))) << "the clean run ends the loop";
      break;
    }
    // The image file is what lets the next boot repeat the update, so it may go only after the
    // last NAND operation.
    ASSERT_TRUE(Exists(InDir(kOsName))) << "a cut run never deletes the image file";

    // What the cut left: the TOC describes the old image, the new one, or nothing.
    const std::vector<uint8_t> cut = dev().nand().Snapshot();
    // Brings the device back with power on, and Restore gives it the flash contents as the cut
    // left them.
    Reconfigure(config);
    ASSERT_TRUE(dev().nand().Restore(cut));
    Bytes held;
    std::string error;
    // On success the TOC from NAND is in g_State, where the branches below read its jump address.
    const bool tocOk = tesk::ExtractOsImage(Flash(), held, error);
    CloseFlash();
    if (!tocOk) {
      // A cut after the TOC block is erased and before its page is written ends here.
      ++tally.tocInvalid;
    } else if (g_State.g_TOC.id[3].dwJumpAddress == 0x80021000) {
      ++tally.tocNew;
      ASSERT_TRUE(held == newOs) << "a TOC naming the new image is written only after all its blocks";
    } else {
      // No third address may turn up; the TOC names one image or the other.
      ASSERT_EQ(g_State.g_TOC.id[3].dwJumpAddress, 0x80022000u);
      // The condition picks the counter and ++ raises it. Mixed means the old TOC still stands
      // while its blocks already hold part of the new image.
      ++(held == oldOs ? tally.tocOldDataOld : tally.tocOldDataMixed);
    }
    const Bytes boot = BootRegion();
    // Neither the old nor the new boot loader is there in full.
    if (boot != oldBoot && boot != BootExpected(newBoot)) ++tally.bootMixed;

    // The next boot: the update runs again from flash and files as they are.
    ResetShellState();
    dev().ClearJournal();
    ASSERT_EQ(UpdateSystemImage(MEDIA_FLASHDISK), 1) << LogText();
    ASSERT_FALSE(Exists(InDir(kOsName)));
    // Holds for every cut, including those that left no valid TOC or a half-written boot loader.
    ASSERT_TRUE(Extract() == newOs);
    ASSERT_TRUE(BootRegion() == BootExpected(newBoot));
    // Looks at the TOC after the second run, which no longer has the value if the settings could
    // not be taken over from flash.
    if (NandToc().BootCfg.MacAddress[0] != 0x1234) ++tally.macLost;
    ASSERT_TRUE(dev().balance().clean()) << dev().balance().Describe();
  }
  std::printf("[ power cut ] %llu NAND operations; after the cut the TOC named: the old image intact %d, "
              "the old image over partly rewritten blocks %d, nothing valid %d, the new image %d; "
              "boot loader region half-written %d; MAC lost after the next boot %d\n",
              static_cast<unsigned long long>(n - 1), tally.tocOldDataOld, tally.tocOldDataMixed, tally.tocInvalid,
              tally.tocNew, tally.bootMixed, tally.macLost);
  // If the cut did not work, the first pass would already end the loop with n = 1 and nothing
  // would have been tested.
  EXPECT_GT(n, 100u);
}

}  // namespace
}  // namespace osupdate_test
