// Serial number and MAC reconciliation between the TOC in NAND, the system-information file and
// the one-time MAC address file.
#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "common/common.h"
#include "flash/flash.h"
#include "identity/identity.h"
#include "support/support.h"
#include "support/toc_page.h"
#include "toc/toc.h"
#include "toc/toc_types.h"

namespace {

using Mac = std::vector<uint8_t>;
using Serial = std::array<uint8_t, 16>;

constexpr Serial kNoSerial = {};
constexpr Serial kSerial = {0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0};
const Mac kNoMac = {0, 0, 0, 0, 0, 0};
const Mac kMac = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
const Mac kOtherMac = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};

constexpr char16_t kMacFile[] = u"\\flashdisk\\K3_SysInfo\\K3MacAddr";
constexpr char16_t kMacFolder[] = u"\\flashdisk\\K3_SysInfo";
const std::u16string kSysFile = u"\\NAND\\K3_1234567890.sys";

struct SysFile {
  std::u16string path;
  Mac bytes;
};

class CheckSystemInfoTest : public testing_support::DeviceTest {
 protected:
  void StoreToc(const Serial& serial, const Mac& mac, DWORD nkSignature = IMAGE_RAM_SIG) {
    testing_support::PutToc(dev(), serial, mac, nkSignature);
  }

  TOC StoredToc() { return testing_support::StoredToc(dev()); }

  static Serial SerialOf(const TOC& t) {
    Serial s{};
    std::memcpy(s.data(), t.BootCfg.SerialNumber, s.size());
    return s;
  }
  static Mac MacOf(const TOC& t) {
    Mac m(6);
    std::memcpy(m.data(), t.BootCfg.MacAddress, m.size());
    return m;
  }

  void Run() {
    MakeDir(u"\\NAND");
    MakeDir(u"\\flashdisk");
    writesBefore_ = dev().nand().page_writes();
    CheckSystemInfo();
    EXPECT_TRUE(dev().balance().clean()) << dev().balance().Describe();
  }
  bool TocWritten() { return dev().nand().page_writes() != writesBefore_; }
  std::string LastLine() {
    const auto lines = Log();
    return lines.empty() ? std::string() : lines.back();
  }

  // Each piece must appear in the log text, in this order.
  void ExpectInOrder(const std::vector<std::string>& pieces) {
    const std::string text = LogText();
    size_t at = 0;
    for (const auto& p : pieces) {
      const size_t found = text.find(p, at);
      ASSERT_NE(found, std::string::npos) << "missing in order: " << p << "\nlog:\n" << text;
      at = found + p.size();
    }
  }

 private:
  uint64_t writesBefore_ = 0;
};

const std::string kMissing = "SN or MAC is not exist in TOC. And sys info is not exist either \r\n";
const std::string kFound = "SN or MAC is not exist in TOC. But sys info is exist \r\n";
const std::string kEarlyFile = "[TeskShell] Sys info is not exist. So create it before TOC_Write \r\n";

struct DecisionCase {
  const char* label;
  Serial serial;
  Mac mac;
  std::optional<SysFile> fileBefore;
  std::vector<std::string> lines;  // in order, after the reports
  bool tocWritten;
  Serial serialAfter;
  Mac macAfter;
  DWORD markerAfter;
  std::optional<SysFile> fileAfter;
};

TEST_F(CheckSystemInfoTest, CheckSystemInfo_DecisionTable_ActsByPresenceOfSerialMacAndFile) {
  const std::vector<DecisionCase> cases = {
      {"serial, MAC, no file: created from the TOC", kSerial, kMac, std::nullopt,
       {"Sys info is not exist. But SN and MAC is exist in TOC \r\n",
        "Sys Info Path \\NAND\\K3_1234567890.sys \r\n"},
       false, kSerial, kMac, 0, SysFile{kSysFile, kMac}},
      {"serial, MAC, matching file: nothing written", kSerial, kMac, SysFile{kSysFile, kMac},
       {"Sys File Name: \\NAND\\K3_1234567890.sys \r\n"}, false, kSerial, kMac, 0,
       SysFile{kSysFile, kMac}},
      {"serial, MAC, differing file of another name: overwritten, name kept", kSerial, kMac,
       SysFile{u"\\NAND\\K3_5555555555.sys", kOtherMac},
       {"Sys File Name: \\NAND\\K3_5555555555.sys \r\n", "MAC address is not match!!! \r\n",
        "Sys Info Path \\NAND\\K3_1234567890.sys \r\n"},
       false, kSerial, kMac, 0, SysFile{u"\\NAND\\K3_5555555555.sys", kMac}},
      {"no serial: digits from a mixed-case hex name, stored, then compared", kNoSerial, kMac,
       SysFile{u"\\NAND\\K3_00A1b2C3d4.sys", kOtherMac},
       {kFound, "Serial Number from Sys Info File \r\n00000000a1b2c3d4\r\n",
        "Sys File Name: \\NAND\\K3_00A1b2C3d4.sys \r\n", "MAC address is not match!!! \r\n",
        "Sys Info Path \\NAND\\K3_00A1B2C3D4.sys \r\n", "+ TOC_Write\r\n"},
       true, Serial{0, 0, 0, 0, 0, 0, 0, 0, 10, 1, 11, 2, 12, 3, 13, 4}, kMac, 0,
       SysFile{u"\\NAND\\K3_00A1b2C3d4.sys", kMac}},
      {"no serial, short name: only the digits there are set", kNoSerial, kMac,
       SysFile{u"\\NAND\\K3_12345.sys", kMac},
       {kFound, "Serial Number from Sys Info File \r\n0000001234500000\r\n",
        "Sys File Name: \\NAND\\K3_12345.sys \r\n"},
       true, Serial{0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 0, 0, 0, 0, 0}, kMac, 0,
       SysFile{u"\\NAND\\K3_12345.sys", kMac}},
      {"no MAC: taken from the file, marker set", kSerial, kNoMac, SysFile{kSysFile, kOtherMac},
       {kFound, "Sys File Name: \\NAND\\K3_1234567890.sys \r\n",
        "MAC address from Sys Info File: 2:11:22:33:44:55\r\n"},
       true, kSerial, kOtherMac, FLAG_ON, SysFile{kSysFile, kOtherMac}},
      {"neither: both from the file", kNoSerial, kNoMac, SysFile{kSysFile, kMac},
       {kFound, "Serial Number from Sys Info File \r\n0000001234567890\r\n",
        "MAC address from Sys Info File: 0:1a:2b:3c:4d:5e\r\n"},
       true, kSerial, kMac, FLAG_ON, SysFile{kSysFile, kMac}},
      {"serial only, no file", kSerial, kNoMac, std::nullopt, {kMissing}, false, kSerial, kNoMac, 0,
       std::nullopt},
      {"MAC only, no file", kNoSerial, kMac, std::nullopt, {kMissing}, false, kNoSerial, kMac, 0,
       std::nullopt},
      {"nothing anywhere", kNoSerial, kNoMac, std::nullopt, {kMissing}, false, kNoSerial, kNoMac, 0,
       std::nullopt},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.label);
    std::filesystem::remove_all(root() / "NAND");
    Reset(DefaultConfig());
    StoreToc(tc.serial, tc.mac);
    if (tc.fileBefore) WriteFile(tc.fileBefore->path, tc.fileBefore->bytes);

    Run();

    ExpectInOrder({"Serial Number is", "MAC is"});
    ExpectInOrder(tc.lines);
    if (tc.lines == std::vector<std::string>{kMissing}) {
      EXPECT_EQ(LastLine(), kMissing);
    }
    EXPECT_EQ(TocWritten(), tc.tocWritten);
    const TOC stored = StoredToc();
    EXPECT_EQ(SerialOf(stored), tc.serialAfter);
    EXPECT_EQ(MacOf(stored), tc.macAfter);
    EXPECT_EQ(stored.BootCfg.SysInfoMarker, tc.markerAfter);
    if (tc.fileAfter) {
      EXPECT_EQ(ReadFile(tc.fileAfter->path), tc.fileAfter->bytes);
    } else {
      EXPECT_FALSE(Exists(kSysFile));
    }
  }
}

TEST_F(CheckSystemInfoTest, CheckSystemInfo_Reports_SerialBytesAndMacInOrder) {
  StoreToc(kSerial, kMac);
  WriteFile(kSysFile, kMac);
  Run();
  ExpectInOrder({"Device Serial \r\n0000001234567890\r\n", "Serial Number is exist in TOC \r\n",
                 "MAC address: 0:1a:2b:3c:4d:5e\r\n", "MAC is exist in TOC \r\n"});
}

TEST_F(CheckSystemInfoTest, CheckSystemInfo_UnreadableToc_DefaultTocFilledFromFileAndStored) {
  WriteFile(kSysFile, kMac);  // NAND is erased: no TOC
  Run();
  ExpectInOrder({"[TeskShell]CheckSystemInfo: TOC_Read fail. So Initialize TOC \r\n",
                 "Serial Number is not exist in TOC \r\n", "MAC is not exist in TOC \r\n", kFound});
  const TOC stored = StoredToc();
  EXPECT_EQ(stored.dwSignature, TOC_SIGNATURE);
  EXPECT_EQ(SerialOf(stored), kSerial);
  EXPECT_EQ(MacOf(stored), kMac);
  EXPECT_EQ(stored.BootCfg.SysInfoMarker, FLAG_ON);
}

// Bytes 10 to 15 are named "A" to "F" (48 + value would give ":" to "?", which FAT refuses), and
// a lost TOC takes them back from that name.
TEST_F(CheckSystemInfoTest, CheckSystemInfo_HexLetterSerial_BackupFileNamedAndReadBack) {
  const Serial hexSerial{0, 0, 0, 0, 0, 0, 10, 11, 12, 13, 14, 15, 7, 8, 9, 0};
  StoreToc(hexSerial, kMac);
  Run();
  EXPECT_EQ(ReadFile(u"\\NAND\\K3_ABCDEF7890.sys"), kMac);

  std::memset(dev().nand().page(TOC_PAGE), 0xFF, PAGE_SIZE + 8);  // the TOC is lost
  Run();
  const TOC stored = StoredToc();
  EXPECT_EQ(SerialOf(stored), hexSerial);
  EXPECT_EQ(MacOf(stored), kMac);
}

struct MacFileCase {
  const char* label;
  Mac fileBytes;
  Serial serial;
  Mac mac;
  Mac macAfter;
  std::string changeLine;
};

TEST_F(CheckSystemInfoTest, CheckSystemInfo_MacAddressFile_AppliedStoredAndConsumed) {
  const std::vector<MacFileCase> cases = {
      {"six bytes replace an absent MAC, which then counts as present", kOtherMac, kSerial, kNoMac,
       kOtherMac, "MAC Change: 0:0:0:0:0:0 => 2:11:22:33:44:55 \r\n"},
      {"three bytes leave the last three zero", {0xAA, 0xBB, 0xCC}, kSerial, kMac,
       {0xAA, 0xBB, 0xCC, 0, 0, 0}, "MAC Change: 0:1a:2b:3c:4d:5e => aa:bb:cc:0:0:0 \r\n"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.label);
    std::filesystem::remove_all(root() / "NAND");
    Reset(DefaultConfig());
    StoreToc(tc.serial, tc.mac);
    WriteFile(kMacFile, tc.fileBytes);

    Run();

    ExpectInOrder({"There is New Mac Address File. So update TOC \r\n", tc.changeLine, kEarlyFile,
                   "Sys Info Path \\NAND\\K3_1234567890.sys \r\n", "+ TOC_Write\r\n", "MAC is exist in TOC \r\n",
                   "Sys File Name: \\NAND\\K3_1234567890.sys \r\n"});
    const TOC stored = StoredToc();
    EXPECT_EQ(MacOf(stored), tc.macAfter);
    EXPECT_EQ(stored.BootCfg.SysInfoMarker, FLAG_ON);
    EXPECT_EQ(ReadFile(kSysFile), tc.macAfter);
    EXPECT_FALSE(Exists(kMacFile));
    EXPECT_FALSE(Exists(kMacFolder));
  }
}

// A group address (low bit of the first byte set, broadcast included) or all zero would replace
// the device's own address with one that is no device's: such a file goes as an unreadable one does.
TEST_F(CheckSystemInfoTest, CheckSystemInfo_MacFileNotADeviceAddress_ConsumedNotApplied) {
  struct Case {
    const char* label;
    Mac fileBytes;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"broadcast", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, "ff:ff:ff:ff:ff:ff"},
      {"multicast", {0x01, 0x00, 0x5E, 0x00, 0x00, 0x01}, "1:0:5e:0:0:1"},
      {"group bit beside the local bit", {0x03, 0x11, 0x22, 0x33, 0x44, 0x55}, "3:11:22:33:44:55"},
      {"all zero", kNoMac, "0:0:0:0:0:0"},
      {"empty file", {}, "0:0:0:0:0:0"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.label);
    std::filesystem::remove_all(root() / "NAND");
    Reset(DefaultConfig());
    StoreToc(kSerial, kMac);
    WriteFile(kSysFile, kMac);
    WriteFile(kMacFile, tc.fileBytes);

    Run();

    ExpectInOrder({"There is New Mac Address File. So update TOC \r\n",
                   "[TeskShell] K3MacAddr " + tc.shown + " is not a device address. So it is not applied \r\n",
                   "MAC address: 0:1a:2b:3c:4d:5e\r\n"});
    EXPECT_FALSE(TocWritten());
    EXPECT_EQ(MacOf(StoredToc()), kMac);
    EXPECT_EQ(StoredToc().BootCfg.SysInfoMarker, 0u);
    EXPECT_EQ(ReadFile(kSysFile), kMac);
    EXPECT_FALSE(Exists(kMacFile));
    EXPECT_FALSE(Exists(kMacFolder));
  }
}

// A name without one digit changes no serial byte: the store that follows writes the bytes NAND
// holds, and must not erase the TOC for them at every boot.
TEST_F(CheckSystemInfoTest, CheckSystemInfo_NameWithoutDigits_TocNeverErasedAgain) {
  StoreToc(kNoSerial, kMac);
  WriteFile(u"\\NAND\\K3_zzzzzzzzzz.sys", kMac);
  for (int boot = 0; boot < 3; ++boot) Run();
  EXPECT_EQ(dev().nand().block_erases(), 0u);
  EXPECT_EQ(SerialOf(StoredToc()), kNoSerial);
  EXPECT_EQ(MacOf(StoredToc()), kMac);
}

TEST_F(CheckSystemInfoTest, CheckSystemInfo_FlashDriverAbsent_SkipsWholeCheck) {
  sim::DeviceConfig c = DefaultConfig();
  c.absent = {"DSK1:"};
  Reset(c);
  WriteFile(kMacFile, kOtherMac);
  Run();
  EXPECT_EQ(Log(), std::vector<std::string>{"[TeskShell]CheckSystemInfo: CreateFile DSK1 fail \r\n"});
  EXPECT_EQ(ReadFile(kMacFile), kOtherMac);
}

// A TOC store that fails leaves block 5 erased; the identity must not be acted on after that, or
// the erased bytes would be copied over the system-information file, the last copy of the MAC.
TEST_F(CheckSystemInfoTest, CheckSystemInfo_TocStoreFails_FilesKeptForNextBoot) {
  struct Case {
    const char* label;
    Serial serial;
    bool macFile;
    SysFile sys;
    uint64_t failingWrite;  // page writes from this one on fail
    Mac sysAfter;           // the MAC address the TOC was to hold, written before the store
  };
  // The MAC address file goes only once every TOC write of the stage has gone in: the last one
  // failing after its erase leaves the file as the one holder of the new address.
  const std::vector<Case> cases = {
      {"store of the MAC address file", kSerial, true, SysFile{kSysFile, kMac}, 1, kOtherMac},
      {"store of the serial from the name: the stale address is mended first", kNoSerial, false,
       SysFile{u"\\NAND\\K3_00A1b2C3d4.sys", kOtherMac}, 1, kMac},
      {"store of the serial from the name after the MAC address file's", kNoSerial, true,
       SysFile{u"\\NAND\\K3_00A1b2C3d4.sys", kMac}, 2, kOtherMac},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.label);
    std::filesystem::remove_all(root() / "NAND");
    std::filesystem::remove_all(root() / "flashdisk");
    Reset(DefaultConfig());
    StoreToc(tc.serial, kMac);
    WriteFile(tc.sys.path, tc.sys.bytes);
    if (tc.macFile) WriteFile(kMacFile, kOtherMac);
    dev().faults().FailNth(sim::Fault::NandWrite, tc.failingWrite, true);

    Run();

    EXPECT_EQ(LastLine(), "[TeskShell]CheckSystemInfo: TOC store fail \r\n");
    EXPECT_EQ(ReadFile(tc.sys.path), tc.sysAfter);
    if (tc.macFile) {
      EXPECT_EQ(ReadFile(kMacFile), kOtherMac);
    }
  }
}

// A write refused before NAND is touched leaves the TOC there, read back: the stage goes on with
// it, and a MAC address file whose address it does not hold stays for a later boot.
TEST_F(CheckSystemInfoTest, CheckSystemInfo_TocWriteRefused_GoesOnWithTocReadBack) {
  const std::string refused = "TOC_Write ERROR: INVALID_IMAGE[3] Signature: 0x0\r\n";
  const std::string goOn = "[TeskShell]CheckSystemInfo: TOC_Write fail. So go on with the TOC read back \r\n";
  struct Case {
    const char* label;
    Serial serial;
    bool macFile;
    std::optional<SysFile> sysBefore;
    std::vector<std::string> lines;
    SysFile sysAfter;
  };
  const std::vector<Case> cases = {
      {"MAC address file: kept; the file made before the write is corrected from the TOC read back", kSerial,
       true, std::nullopt,
       {"There is New Mac Address File. So update TOC \r\n", kEarlyFile, refused, goOn,
        "MAC address: 0:1a:2b:3c:4d:5e\r\n", "MAC address is not match!!! \r\n"},
       SysFile{kSysFile, kMac}},
      {"serial from the name: not stored; the file is compared with the TOC read back", kNoSerial, false,
       SysFile{u"\\NAND\\K3_00A1b2C3d4.sys", kOtherMac},
       {kFound, "Sys File Name: \\NAND\\K3_00A1b2C3d4.sys \r\n", "MAC address is not match!!! \r\n", refused, goOn,
        "Sys File Name: \\NAND\\K3_00A1b2C3d4.sys \r\n"},
       SysFile{u"\\NAND\\K3_00A1b2C3d4.sys", kMac}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.label);
    std::filesystem::remove_all(root() / "NAND");
    std::filesystem::remove_all(root() / "flashdisk");
    Reset(DefaultConfig());
    StoreToc(tc.serial, kMac, 0);
    if (tc.sysBefore) WriteFile(tc.sysBefore->path, tc.sysBefore->bytes);
    if (tc.macFile) WriteFile(kMacFile, kOtherMac);
    const TOC before = StoredToc();

    Run();

    ExpectInOrder(tc.lines);
    EXPECT_FALSE(TocWritten());
    const TOC after = StoredToc();
    EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0);
    EXPECT_EQ(ReadFile(tc.sysAfter.path), tc.sysAfter.bytes);
    if (tc.macFile) {
      EXPECT_EQ(ReadFile(kMacFile), kOtherMac);
    }
  }
}

// The address is in NAND once TOC_Write has proved it; only the read-back failed after it, both
// of its tries. The file made before the write holds the new address.
TEST_F(CheckSystemInfoTest, CheckSystemInfo_TocReadBackFailsAfterStore_MacFileConsumedStageEnds) {
  StoreToc(kSerial, kMac);
  WriteFile(kMacFile, kOtherMac);
  // The stage's read, TOC_Write's look at the page and its proof, then these.
  dev().faults().FailNth(sim::Fault::NandRead, 4);
  dev().faults().FailNth(sim::Fault::NandRead, 5);

  Run();

  EXPECT_EQ(LastLine(), "[TeskShell]CheckSystemInfo: TOC store fail \r\n");
  EXPECT_EQ(MacOf(StoredToc()), kOtherMac);
  EXPECT_FALSE(Exists(kMacFile));
  EXPECT_EQ(ReadFile(kSysFile), kOtherMac);
}

TEST_F(CheckSystemInfoTest, CheckSystemInfo_SysFileCannotBeOpenedOrRead_NothingStored) {
  struct Case {
    const char* label;
    sim::Fault fault;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"open", sim::Fault::FileOpen, "CreateFile Sys Info File fail \r\n"},
      {"read", sim::Fault::FileRead, "ReadFile Sys Info File fail \r\n"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.label);
    std::filesystem::remove_all(root() / "NAND");
    Reset(DefaultConfig());
    StoreToc(kNoSerial, kNoMac);
    WriteFile(kSysFile, kMac);
    dev().faults().FailNth(tc.fault, 1);

    Run();

    EXPECT_EQ(LastLine(), tc.line);
    EXPECT_FALSE(TocWritten());
    EXPECT_EQ(SerialOf(StoredToc()), kNoSerial);
  }
}

// The TOC has its MAC address and the file names the serial number. The file takes the address
// before the store, so a cut store cannot give the next boot an old one; a file whose path is
// too long for any boot to open holds no address to give, and must not keep the serial number
// out of the TOC. One the shell cannot open now still could be read later: nothing is stored.
TEST_F(CheckSystemInfoTest, CheckSystemInfo_MacInTocFileUnreachable_StoredOnlyWhenNoBootCanOpenIt) {
  const Serial fromName = {0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0};
  struct Case {
    const char* label;
    std::string name;  // in \NAND, made on the host: no device path reaches the long one
    bool openFails;
    bool stored;
  };
  const std::vector<Case> cases = {
      // "\NAND\" and 254 units: 260, one past what a path holds.
      {"path too long", "K3_1234567890" + std::string(237, 'o') + ".sys", false, true},
      {"open fails", "K3_1234567890.sys", true, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.label);
    std::filesystem::remove_all(root() / "NAND");
    Reset(DefaultConfig());
    StoreToc(kNoSerial, kMac);
    const std::filesystem::path host = root() / "NAND" / tc.name;
    std::filesystem::create_directories(host.parent_path());
    std::ofstream(host, std::ios::binary).write(reinterpret_cast<const char*>(kOtherMac.data()), 6);
    if (tc.openFails) dev().faults().FailNth(sim::Fault::FileOpen, 1);

    Run();

    EXPECT_EQ(TocWritten(), tc.stored);
    EXPECT_EQ(SerialOf(StoredToc()), tc.stored ? fromName : kNoSerial);
    EXPECT_EQ(MacOf(StoredToc()), kMac);
    std::ifstream in(host, std::ios::binary);
    EXPECT_EQ(Mac(std::istreambuf_iterator<char>(in), {}), kOtherMac);
  }
}

// Before a TOC write, the system-information file must hold what the TOC holds of the identity,
// in the form the next boot reads back: a write cut between its erase and its program then
// gives back this identity, not none and not a stale one.
TEST_F(CheckSystemInfoTest, SaveIdentityBeforeTOCWrite_FileHoldsTheTocsIdentity_LostTocRestoredToIt) {
  const std::u16string kZeroName = u"\\NAND\\K3_0000000000.sys";
  const std::u16string kOtherName = u"\\NAND\\K3_5555555555.sys";
  struct Case {
    const char* label;
    Serial serial;
    Mac mac;
    std::vector<SysFile> before;
    std::vector<SysFile> after;  // every K3_*.sys after the save
    Serial serialRestored;       // what the next boot takes back from them after a lost TOC
    Mac macRestored;
  };
  const std::vector<Case> cases = {
      {"serial and MAC, no file: made", kSerial, kMac, {}, {{kSysFile, kMac}}, kSerial, kMac},
      {"serial only: named by it, six zero bytes", kSerial, kNoMac, {}, {{kSysFile, kNoMac}}, kSerial, kNoMac},
      {"MAC only: zero digits in the name", kNoSerial, kMac, {}, {{kZeroName, kMac}}, kNoSerial, kMac},
      {"neither: no file", kNoSerial, kNoMac, {}, {}, kNoSerial, kNoMac},
      {"stale MAC in the file: the TOC's written over it", kSerial, kMac, {{kSysFile, kOtherMac}}, {{kSysFile, kMac}},
       kSerial, kMac},
      {"MAC only, stale file of a serial: its MAC mended, its name kept", kNoSerial, kMac, {{kOtherName, kOtherMac}},
       {{kOtherName, kMac}}, Serial{0, 0, 0, 0, 0, 0, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5}, kMac},
      {"two files: the first the search finds is the one mended and read back", kSerial, kMac,
       {{kSysFile, kOtherMac}, {kOtherName, kOtherMac}}, {{kSysFile, kMac}, {kOtherName, kOtherMac}}, kSerial, kMac},
      {"serial only, a file with a MAC: the file's kept, the TOC lacks one", kSerial, kNoMac, {{kSysFile, kOtherMac}},
       {{kSysFile, kOtherMac}}, kSerial, kOtherMac},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.label);
    std::filesystem::remove_all(root() / "NAND");
    sim::DeviceConfig config = DefaultConfig();
    config.order = sim::Order::Sorted;  // K3_1234567890.sys is the first match
    Reset(config);
    MakeDir(u"\\NAND");
    for (const SysFile& f : tc.before) WriteFile(f.path, f.bytes);
    StoreToc(tc.serial, tc.mac);
    HANDLE hFlash = CreateFile(FLASH_DEVICE_NAME, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(hFlash, INVALID_HANDLE_VALUE);
    ASSERT_EQ(TOC_Read(hFlash), 1);
    SaveIdentityBeforeTOCWrite();
    CloseHandle(hFlash);

    std::vector<SysFile> after;
    for (const auto& entry : std::filesystem::directory_iterator(root() / "NAND"))
      after.push_back({u"\\NAND\\" + entry.path().filename().u16string(), ReadFile(u"\\NAND\\" + entry.path().filename().u16string())});
    std::sort(after.begin(), after.end(), [](const SysFile& a, const SysFile& b) { return a.path < b.path; });
    std::vector<SysFile> expected = tc.after;
    std::sort(expected.begin(), expected.end(), [](const SysFile& a, const SysFile& b) { return a.path < b.path; });
    ASSERT_EQ(after.size(), expected.size());
    for (size_t i = 0; i < after.size(); ++i) {
      EXPECT_EQ(after[i].path, expected[i].path);
      EXPECT_EQ(after[i].bytes, expected[i].bytes);
    }

    std::memset(dev().nand().page(TOC_PAGE), 0xFF, PAGE_SIZE + 8);  // the write was cut after its erase
    ResetShellState();
    Run();
    const TOC restored = StoredToc();
    if (tc.after.empty()) {
      EXPECT_NE(restored.dwSignature, TOC_SIGNATURE) << "nothing to restore: the TOC stays lost";
      continue;
    }
    EXPECT_EQ(SerialOf(restored), tc.serialRestored);
    EXPECT_EQ(MacOf(restored), tc.macRestored);
  }
}

}  // namespace
