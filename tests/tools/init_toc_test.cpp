// `tesk init` and `tesk toc`, run as a person would: exit status, output, the folder they leave.
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/support.h"
#include "support/tool_files.h"

namespace {

namespace fs = std::filesystem;
using testing_support::ToolRun;
using testing_support::Slurp;

// Runs init, toc and the commands around them through a shell and reads the device folder
// directly, so what a command prints can be held against the bytes it wrote. Dev() is only a path
// until a test makes the folder.
class InitTocTest : public ::testing::Test {
 protected:
  ToolRun Tesk(const std::string& args) {
    const char* tool = std::getenv("TESK_TOOL");
    // Without the variable the failure is recorded and an empty result returned; the test body
    // goes on, and its own checks may fail after it.
    if (tool == nullptr) {
      ADD_FAILURE() << "TESK_TOOL is not set (CTest sets it to the built tesk)";
      return {};
    }
    const fs::path out = tmp_.path() / "stdout", err = tmp_.path() / "stderr";
    // Only the program and the two output files are quoted here. Paths inside args must come
    // through Q.
    const std::string cmd = std::string("'") + tool + "' " + args + " >'" + out.string() + "' 2>'" + err.string() + "'";
    const int rc = std::system(cmd.c_str());
    ToolRun r;
    // -1 stands for a shell that did not exit by itself and differs from every status the tests
    // ask for.
    r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    r.out = Slurp(out);
    r.err = Slurp(err);
    return r;
  }
  fs::path Dev(const char* name = "dev") const { return tmp_.path() / name; }
  std::string Q(const fs::path& p) const { return "'" + p.string() + "'"; }

  testing_support::TempDir tmp_;
};

// A stored page is 2048 data bytes followed by 8 spare bytes, and a block has 64 pages, so an
// image of 16 blocks is 16 * 64 * 2056 = 2105344 bytes.
constexpr size_t kPageRaw = 2056;
// Page 320 is 5 * 64, the first page of block 5, which is the 5 in the "TOC_Read: 5" line.
constexpr size_t kTocPage = 320;

TEST_F(InitTocTest, InitThenToc_FreshDevice_FactoryFolderAndErasedToc) {
  const ToolRun init = Tesk("init " + Q(Dev()) + " --blocks 16 --bad 9");
  ASSERT_EQ(init.status, 0) << init.err;

  EXPECT_TRUE(fs::is_regular_file(Dev() / "device.toml"));
  EXPECT_TRUE(fs::is_directory(Dev() / "fs" / "flashdisk"));
  EXPECT_TRUE(fs::is_empty(Dev() / "fs" / "flashdisk"));
  EXPECT_TRUE(fs::is_regular_file(Dev() / "fs" / "NAND" / "APPS" / "LumTask.exe"));
  for (const char* sound : {"update_start.wav", "updatefail.wav", "success.wav", "reboot.wav", "firmware.wav"}) {
    SCOPED_TRACE(sound);
    const std::string wav = Slurp(Dev() / "fs" / "windows" / sound);
    // A header of 44 bytes comes before the sound data, so a longer file has some sound in it, and
    // the offsets read below are sure to exist.
    ASSERT_GT(wav.size(), 44u);
    EXPECT_EQ(wav.substr(0, 4), "RIFF");
    EXPECT_EQ(wav.substr(8, 8), "WAVEfmt ");
    EXPECT_EQ(wav.substr(36, 4), "data");
    // The size field is little-endian and leaves out the first eight bytes of the file: a file of
    // 1044 bytes stores 1036. The casts keep bytes from 0x80 up from turning negative where char
    // is signed.
    const uint32_t riff = uint8_t(wav[4]) | uint8_t(wav[5]) << 8 | uint8_t(wav[6]) << 16 | uint32_t(uint8_t(wav[7])) << 24;
    EXPECT_EQ(riff, wav.size() - 8);
  }
  const std::string image = Slurp(Dev() / "nand.img");
  ASSERT_EQ(image.size(), 16u * 64 * kPageRaw);
  EXPECT_EQ(uint8_t(image[9 * 64 * kPageRaw + 2048 + 5]), 0x00) << "factory-bad mark of block 9";
  // The first byte that is not 0xFF is the mark itself, at 9 * 64 * 2056 + 2053 = 1186309. So
  // everything before it is erased, the TOC page included: without a serial or MAC, init writes no
  // TOC.
  EXPECT_EQ(image.find_first_not_of('\xFF'), 9 * 64 * kPageRaw + 2048 + 5);

  const ToolRun toc = Tesk("toc " + Q(Dev()));
  // The device's own lines go to stdout and the tool's explanation to stderr, and the unusable TOC
  // counts as a refusal, status 1.
  EXPECT_EQ(toc.status, 1);
  EXPECT_EQ(toc.out, "TOC_Read: 5 \nTOC_Read ERROR: INVALID_TOC Signature: 0xffffffff\n");
  EXPECT_EQ(toc.err, "tesk: TOC page is erased or not a TOC: signature 0xFFFFFFFF\n");
}

TEST_F(InitTocTest, InitThenToc_SerialAndMac_IdentityInTocAndSummary) {
  const ToolRun init = Tesk("init " + Q(Dev()) + " --blocks 8 --serial 0123456789 --mac 00:1a:2B:3C:4D:fe");
  ASSERT_EQ(init.status, 0) << init.err;
  const std::string image = Slurp(Dev() / "nand.img");
  ASSERT_EQ(image.size(), 8u * 64 * kPageRaw);
  const std::string toc = image.substr(kTocPage * kPageRaw, kPageRaw);
  EXPECT_EQ(toc.substr(0, 4), "NTOC");
  // The length is given because the first byte is zero and would otherwise end the string at once.
  EXPECT_EQ(toc.substr(36, 6), std::string("\x00\x1A\x2B\x3C\x4D\xFE", 6));
  // The serial takes 16 bytes, one digit value in each, filled from the right: six zero bytes of
  // padding, then 0 to 9, with the last digit at byte 63 of the page.
  EXPECT_EQ(toc.substr(48, 16), std::string("\0\0\0\0\0\0\0\1\2\3\4\5\6\7\x08\x09", 16));
  // Of the eight spare bytes only byte 4 differs from 0xFF: its bit 0 is clear. The damaged-page
  // test sets that bit again and expects the SectorInfo check to fail.
  EXPECT_EQ(toc.substr(2048), std::string("\xFF\xFF\xFF\xFF\xFE\xFF\xFF\xFF", 8));

  const ToolRun shown = Tesk("toc " + Q(Dev()));
  ASSERT_EQ(shown.status, 0) << shown.err;
  for (const char* line : {"TOC_Read: 5 \n", " - TOC_Read \nTOC {\n", "  MAC Address: 00:1A:2B:3C:4D:FE\n",
                           "Serial number: 0123456789\n", "MAC address: 00:1A:2B:3C:4D:FE\n",
                           "Boot loader (slot 0): eboot.bin, type 0x1, 256 pages, load 0x87700000, jump 0x87700000\n",
                           "OS image (slot 3): nk.bin, type 0x8, 24576 pages, load 0x80020000, jump 0x80020000\n"})
    EXPECT_NE(shown.out.find(line), std::string::npos) << line << "\n---\n" << shown.out;
}

// Changes one byte of a good TOC page at a time. X for N at byte 0 turns NTOC into XTOC, which
// read little-endian is 0x434F5458; 04 at byte 244 turns the version 0x20005 into 0x20004.
TEST_F(InitTocTest, Toc_DamagedTocPage_NamesTheFailingCheck) {
  struct Case {
    size_t offset;  // in the TOC page as stored
    char byte;
    const char* message;
  };
  const std::vector<Case> cases = {
      {0, 'X', "tesk: TOC page is erased or not a TOC: signature 0x434F5458\n"},
      {2048 + 4, '\xFF', "tesk: TOC page fails the SectorInfo check: byte 4 is 0xFF (bit 0 set)\n"},
      {244, '\x04', "tesk: TOC boot loader version is 0x20004, expected 0x20005\n"},
  };
  ASSERT_EQ(Tesk("init " + Q(Dev()) + " --blocks 7 --serial 0123456789 --mac 00:11:22:33:44:55").status, 0);
  const std::string good = Slurp(Dev() / "nand.img");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // Each row starts again from the good image, so the damage of one row cannot hide that of the
    // next.
    std::string image = good;
    image[kTocPage * kPageRaw + c.offset] = c.byte;
    // The unnamed stream closes at the end of this statement, so the whole image is in the file
    // before toc reads it.
    std::ofstream(Dev() / "nand.img", std::ios::binary | std::ios::trunc) << image;
    const ToolRun r = Tesk("toc " + Q(Dev()));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.message);
  }
}

TEST_F(InitTocTest, Init_ExistingFolder_RefusedAndLeftAlone) {
  fs::create_directories(Dev());
  std::ofstream(Dev() / "keep.txt") << "mine";
  const ToolRun r = Tesk("init " + Q(Dev()));
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("already exists"), std::string::npos) << r.err;
  EXPECT_EQ(Slurp(Dev() / "keep.txt"), "mine");
  EXPECT_FALSE(fs::exists(Dev() / "device.toml"));
}

TEST_F(InitTocTest, Init_BadOptions_RefusedNamingTheOptionAndNothingMade) {
  struct Case {
    const char* args;
    const char* option;
  };
  // Besides malformed values there are pairs that only clash together: a serial or MAC needs a
  // TOC, so with block 5 bad the message names the identity option. A chip of 16 blocks numbers
  // them 0 to 15, so 16 is refused.
  const std::vector<Case> cases = {
      {"--serial 0123456789 --mac 00:1A:2B:3C:4D", "--mac"},
      {"--serial 0123456789 --mac 00-1A-2B-3C-4D-5E", "--mac"},
      {"--serial 0123456789 --mac 00:1A:2B:3C:4D:5G", "--mac"},
      {"--serial 012345678 --mac 00:1A:2B:3C:4D:5E", "--serial"},
      {"--serial 01234567890 --mac 00:1A:2B:3C:4D:5E", "--serial"},
      {"--serial 01234S6789 --mac 00:1A:2B:3C:4D:5E", "--serial"},
      {"--serial 0000000000", "--serial"},
      {"--mac 00:00:00:00:00:00", "--mac"},
      {"--serial 0123456789 --bad 5", "--serial"},
      {"--mac 00:1A:2B:3C:4D:5E --blocks 8 --bad 5,7", "--mac"},
      {"--blocks 6", "--blocks"},
      {"--blocks 16 --bad 3,16", "--bad"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const ToolRun r = Tesk("init " + Q(Dev()) + " " + c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find(c.option), std::string::npos) << r.err;
    // The first newline is also the last character, so the message is a single finished line.
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
    EXPECT_FALSE(fs::exists(Dev()));
  }
}

// Each half of the identity on its own sets up a row of the identity stage's table: with a
// system-information file, the boot takes the missing half from it.
TEST_F(InitTocTest, Init_SerialOrMacAlone_TocHoldsThatHalfAndTheBootTakesTheOtherFromTheFile) {
  struct Case {
    const char* args;
    std::string serialBytes, macBytes;  // in the TOC page as init writes it
    // The file's name carries the serial and its contents the MAC. Where init already gave one
    // half, that half must win: in the --mac rows the MAC in the file differs and must not show up
    // afterwards.
    const char* sysFile;                // in fs/NAND, holding the MAC 00:11:22:33:44:55
    const char* bootLine;
    const char* serialAfter;  // `tesk toc` after the boot
    const char* macAfter;
  };
  const std::vector<Case> cases = {
      {"--serial 0123456789", std::string("\0\0\0\0\0\0\0\1\2\3\4\5\6\7\x08\x09", 16), std::string(6, '\0'),
       "K3_0123456789.sys", "MAC address from Sys Info File: 0:11:22:33:44:55", "Serial number: 0123456789\n",
       "MAC address: 00:11:22:33:44:55\n"},
      {"--mac 00:1A:2B:3C:4D:FE", std::string(16, '\0'), std::string("\x00\x1A\x2B\x3C\x4D\xFE", 6),
       "K3_9876543210.sys", "Serial Number from Sys Info File", "Serial number: 9876543210\n",
       "MAC address: 00:1A:2B:3C:4D:FE\n"},
      // Hex letters give bytes 10 to 15, shown as the shell names the backup.
      {"--mac 00:1A:2B:3C:4D:FE", std::string(16, '\0'), std::string("\x00\x1A\x2B\x3C\x4D\xFE", 6),
       "K3_00A1b2C3d4.sys", "Serial Number from Sys Info File", "Serial number: 00A1B2C3D4\n",
       "MAC address: 00:1A:2B:3C:4D:FE\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    // init refuses a folder that exists, so the device of the row before has to go.
    fs::remove_all(Dev());
    const ToolRun init = Tesk("init " + Q(Dev()) + " --blocks 8 " + c.args);
    ASSERT_EQ(init.status, 0) << init.err;
    EXPECT_EQ(init.err, "");
    const std::string toc = Slurp(Dev() / "nand.img").substr(kTocPage * kPageRaw, kPageRaw);
    EXPECT_EQ(toc.substr(0, 4), "NTOC");
    EXPECT_EQ(toc.substr(48, 16), c.serialBytes);
    EXPECT_EQ(toc.substr(36, 6), c.macBytes);

    // Must come after init, which makes the folder, and before the boot, which reads the file.
    std::ofstream(Dev() / "fs" / "NAND" / c.sysFile, std::ios::binary) << std::string("\x00\x11\x22\x33\x44\x55", 6);
    const ToolRun boot = Tesk("boot " + Q(Dev()) + " --virtual-sleep");
    ASSERT_EQ(boot.status, 0) << boot.err;
    EXPECT_NE(boot.out.find(c.bootLine), std::string::npos) << boot.out;
    // toc runs as a separate command after the boot, so the half taken from the file must have
    // been stored in the image and not only printed.
    const ToolRun shown = Tesk("toc " + Q(Dev()));
    EXPECT_NE(shown.out.find(c.serialAfter), std::string::npos) << shown.out;
    EXPECT_NE(shown.out.find(c.macAfter), std::string::npos) << shown.out;
  }
}

// A bad block where the shell keeps its images is allowed with one line saying what it breaks,
// and the boot of an update shows it does.
TEST_F(InitTocTest, Init_BadSystemBlocks_OneWarningEachThatAnUpdateBootBearsOut) {
  struct Case {
    const char* bad;
    const char* warning;
    const char* bootLine;
  };
  // The warnings name only the blocks that matter: 3,1,9 gives blocks 1 and 3, in rising order,
  // and nothing about 9. The last row has bad blocks that break nothing, so its warning is empty
  // and its update goes through.
  const std::vector<Case> cases = {
      {"0", "tesk: warning: block 0 is bad: every boot loader update fails at its first erase (the OS image "
            "still goes in)\n",
       "WriteEBootImage: failed to erase block (0x0)."},
      {"3,1,9", "tesk: warning: blocks 1, 3 are bad: the device refuses every boot loader update (it needs "
                "blocks 1 to 4 good)\n",
       "WriteEBootImage: 1 block is bad block"},
      {"5", "tesk: warning: block 5 is bad: the device cannot keep a TOC, so an OS image update is written "
            "but never recorded\n",
       "WriteNK: TOC_Write fail, the new image is not recorded"},
      {"6,15", "", "UpdateSystemImage -- 1"},
  };
  std::ofstream(tmp_.path() / "image.raw", std::ios::binary) << std::string(5000, 'i');
  std::ofstream(tmp_.path() / "boot.raw", std::ios::binary) << std::string(5000, 'b');
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bad);
    fs::remove_all(Dev());
    // No serial or MAC is given, since init would refuse an identity in the row where block 5 is
    // bad.
    const ToolRun init = Tesk("init " + Q(Dev()) + " --blocks 16 --bad " + c.bad);
    ASSERT_EQ(init.status, 0) << init.err;
    EXPECT_EQ(init.err, c.warning);
    const fs::path update = Dev() / "fs" / "flashdisk" / "R718C-Update";
    // Both images are packed in every row, because the device does not write a boot loader without
    // an OS image beside it, and the boot loader rows would then fail for the wrong reason.
    ASSERT_EQ(Tesk("pack os " + Q(tmp_.path() / "image.raw") + " " + Q(update) + " --version 1").status, 0);
    ASSERT_EQ(Tesk("pack boot " + Q(tmp_.path() / "boot.raw") + " " + Q(update) + " --version 1").status, 0);
    const ToolRun boot = Tesk("boot " + Q(Dev()) + " --virtual-sleep");
    // The boot ends with 0 even in the rows where part of the update fails; the failure shows only
    // in the device's output.
    ASSERT_EQ(boot.status, 0) << boot.err;
    EXPECT_NE(boot.out.find(c.bootLine), std::string::npos) << boot.out;
  }
}

TEST_F(InitTocTest, Commands_HelpAndMissingDevice_StatusAndMessage) {
  for (const char* cmd : {"init --help", "toc --help"}) {
    SCOPED_TRACE(cmd);
    const ToolRun r = Tesk(cmd);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("DEVICE"), std::string::npos);
  }
  const ToolRun r = Tesk("toc " + Q(Dev("absent")));
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("absent"), std::string::npos) << r.err;
}

}  // namespace
