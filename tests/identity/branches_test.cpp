// Branches of the identity check that only a failing open, read, write or search reaches, and the
// serial digits of a file name at the ends of their ranges.
#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "common/common.h"
#include "flash/flash.h"
#include "identity/identity.h"
#include "support/support.h"
#include "support/toc_page.h"
#include "toc/toc_types.h"

namespace {

using Mac = std::vector<uint8_t>;
using Serial = std::array<uint8_t, 16>;

constexpr Serial kNoSerial = {};
constexpr Serial kSerial = {0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0};
const Mac kMac = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
const Mac kOtherMac = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};

constexpr char16_t kMacFile[] = u"\\flashdisk\\K3_SysInfo\\K3MacAddr";
constexpr char16_t kMacFolder[] = u"\\flashdisk\\K3_SysInfo";
const std::u16string kSysFile = u"\\NAND\\K3_1234567890.sys";

class IdentityBranchTest : public testing_support::DeviceTest {
 protected:
  // A fresh device whose page 320 holds a TOC that TOC_Read accepts, with this identity.
  void Prepare(const Serial& serial, const Mac& mac) {
    std::filesystem::remove_all(root());
    Reset(DefaultConfig());
    MakeDir(u"\\NAND");
    MakeDir(u"\\flashdisk");
    testing_support::PutToc(dev(), serial, mac);
  }

  void Run() {
    writesBefore_ = dev().nand().page_writes();
    CheckSystemInfo();
    EXPECT_TRUE(dev().balance().clean()) << dev().balance().Describe();
  }
  bool TocWritten() { return dev().nand().page_writes() != writesBefore_; }

  TOC StoredToc() { return testing_support::StoredToc(dev()); }
  Mac StoredMac() {
    const TOC t = StoredToc();
    Mac m(6);
    std::memcpy(m.data(), t.BootCfg.MacAddress, m.size());
    return m;
  }
  std::string LastLine() const {
    const auto lines = Log();
    return lines.empty() ? std::string() : lines.back();
  }
  bool Logged(const std::string& line) const {
    for (const auto& l : Log())
      if (l == line) return true;
    return false;
  }

 private:
  uint64_t writesBefore_ = 0;
};

// Digits are taken from '0'-'9', 'a'-'f' and 'A'-'F'; the characters just past those ranges
// leave their bytes as they were (zero: no serial in the TOC).
TEST_F(IdentityBranchTest, SerialFromName_DigitsAtRangeEnds_TakenOrLeft) {
  const std::u16string file = u"\\NAND\\K3_9FfAa0GgZz.sys";
  Prepare(kNoSerial, kMac);
  WriteFile(file, kMac);
  Run();
  const TOC stored = StoredToc();
  const std::vector<uint8_t> digits(stored.BootCfg.SerialNumber + 6, stored.BootCfg.SerialNumber + 16);
  EXPECT_EQ(digits, (std::vector<uint8_t>{9, 15, 15, 10, 10, 0, 0, 0, 0, 0}));
  EXPECT_NE(LogText().find("Serial Number from Sys Info File \r\n0000009ffaa00000\r\n"), std::string::npos)
      << LogText();
  EXPECT_TRUE(TocWritten());
}

// The MAC address file step ends its own way and the check goes on with the reports.
TEST_F(IdentityBranchTest, MacAddressFile_OpenOrReadFails_CheckGoesOn) {
  struct Case {
    const char* label;
    sim::Fault fault;
    std::string line;
    bool fileKept;  // open failed: nothing consumed
  };
  const std::vector<Case> cases = {
      {"open fails: file and folder stay", sim::Fault::FileOpen, "CreateFile K3MacAddr fail \r\n", true},
      {"read fails: file and folder go", sim::Fault::FileRead, "ReadFile K3MacAddr File fail \r\n", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.label);
    Prepare(kSerial, kMac);
    WriteFile(kSysFile, kMac);
    WriteFile(kMacFile, kOtherMac);
    dev().faults().FailNth(tc.fault, 1);

    Run();

    const auto log = Log();
    const auto at = std::find(log.begin(), log.end(), tc.line);
    ASSERT_NE(at, log.end()) << LogText();
    ASSERT_NE(at + 1, log.end());
    EXPECT_EQ(*(at + 1), "Device Serial \r\n");
    EXPECT_FALSE(Logged("MAC Change: 0:1a:2b:3c:4d:5e => ")) << "the TOC's address is not replaced";
    EXPECT_FALSE(TocWritten());
    EXPECT_EQ(StoredMac(), kMac);
    EXPECT_EQ(Exists(kMacFile), tc.fileKept);
    EXPECT_EQ(Exists(kMacFolder), tc.fileKept);
    EXPECT_EQ(ReadFile(kSysFile), kMac);
  }
}

// A failing open, read, write or search of the system-information file ends the check with its
// line; nothing reaches the TOC, and the file is left as the failure found it.
TEST_F(IdentityBranchTest, SysInfoFile_OperationFails_EndsWithItsLine) {
  const std::string kSearchFail = "[TeskShell]CheckSystemInfo: FindFirstFile \\NAND\\K3_*.sys fail \r\n";
  struct Case {
    const char* label;
    Serial serial;
    bool fileBefore;    // kSysFile holds kOtherMac
    sim::Fault fault;
    uint64_t nth;
    std::string line;   // the last line of the check
    bool fileAfter;
    Mac bytesAfter;
  };
  const std::vector<Case> cases = {
      {"create: open fails", kSerial, false, sim::Fault::FileOpen, 1, "CreateFile Sys Info File fail \r\n", false, {}},
      {"create: write fails", kSerial, false, sim::Fault::FileWrite, 1, "WriteFile Sys Info File fail \r\n", true, {}},
      {"compare: open fails", kSerial, true, sim::Fault::FileOpen, 1, "CreateFile Sys Info File fail \r\n", true,
       kOtherMac},
      {"compare: read fails", kSerial, true, sim::Fault::FileRead, 1, "ReadFile Sys Info File fail \r\n", true,
       kOtherMac},
      {"compare: write fails", kSerial, true, sim::Fault::FileWrite, 1, "WriteFile Sys Info File fail \r\n", true,
       kOtherMac},
      // Searches: the MAC address file, the presence test, then the action's own.
      {"compare: search fails", kSerial, true, sim::Fault::Find, 3, kSearchFail, true, kOtherMac},
      {"found: search fails", kNoSerial, true, sim::Fault::Find, 3, kSearchFail, true, kOtherMac},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.label);
    Prepare(tc.serial, kMac);
    if (tc.fileBefore) WriteFile(kSysFile, kOtherMac);
    dev().faults().FailNth(tc.fault, tc.nth);

    Run();

    EXPECT_EQ(LastLine(), tc.line) << LogText();
    EXPECT_FALSE(TocWritten());
    ASSERT_EQ(Exists(kSysFile), tc.fileAfter);
    if (tc.fileAfter) {
      EXPECT_EQ(ReadFile(kSysFile), tc.bytesAfter);
    }
  }
}

}  // namespace
