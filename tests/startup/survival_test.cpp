// Whole boots hit by one failed call or one power cut, then booted again: the identity and the
// installed applications must come through.
#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "flash/flash.h"
#include "startup/boot_files.h"
#include "startup/startup.h"
#include "support/support.h"
#include "support/toc_page.h"
#include "toc/toc_types.h"

namespace {

using boot_files::Bytes;
using sim::Event;
using sim::EventKind;

constexpr char16_t kUpdateFolder[] = u"\\flashdisk\\R718C-Update";
constexpr char16_t kMacFile[] = u"\\flashdisk\\K3_SysInfo\\K3MacAddr";
constexpr char16_t kMainApp[] = u"\\NAND\\APPS\\LumTask.exe";
const std::array<uint8_t, 16> kSerial = {0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0};
const Bytes kFactoryMac = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
const Bytes kOldMac = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
const Bytes kNewMac = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x77};
const Bytes kNoMac = {0, 0, 0, 0, 0, 0};
const std::array<uint8_t, 16> kNoSerial = {};

struct Shape {
  const char* label;
  std::optional<Bytes> tocMac;      // the TOC holds kSerial and this MAC; none: the TOC page is erased
  bool osImage;
  bool package;
  std::optional<Bytes> macFile;
  std::optional<Bytes> sysFile;     // \NAND\K3_1234567890.sys
  Bytes macAfter;                   // what the TOC must hold in the end, beside the serial
  std::array<uint8_t, 16> serial = kSerial;  // in the TOC before
  std::vector<std::pair<std::u16string, Bytes>> moreSysFiles = {};  // found after K3_1234567890.sys
  std::optional<std::array<uint8_t, 16>> serialAfter = std::nullopt;  // none: serial
};

class BootTrialTest : public testing_support::DeviceTest {
 protected:
  sim::DeviceConfig Config(sim::Order order = sim::Order::AsStored) const {
    sim::DeviceConfig c = DefaultConfig();
    c.nand.bad = {7};
    c.order = order;
    // With two system-information files the search decides which one a lost TOC is restored
    // from: K3_1234567890.sys first, as the TOC names it. The other order is a named hazard.
    if (order == sim::Order::AsStored && shape_ != nullptr && !shape_->moreSysFiles.empty()) c.order = sim::Order::Sorted;
    return c;
  }

  // A device as the shape describes it, from nothing.
  void Make(const Shape& s, sim::Order order = sim::Order::AsStored) {
    for (const auto& entry : std::filesystem::directory_iterator(root())) std::filesystem::remove_all(entry.path());
    shape_ = &s;
    Reset(Config(order));
    MakeDir(u"\\windows");
    WriteFile(kMainApp, "old app");
    if (s.tocMac) PutToc(*s.tocMac);
    if (s.osImage) WriteFile(u"\\flashdisk\\R718C-Update\\R7nk_140416.bin", boot_files::OsImageFile(true));
    if (s.package) PlacePackage();
    if (s.macFile) WriteFile(kMacFile, *s.macFile);
    if (s.sysFile) WriteFile(u"\\NAND\\K3_1234567890.sys", *s.sysFile);
    for (const auto& [path, bytes] : s.moreSysFiles) WriteFile(path, bytes);
    MakeDir(u"\\flashdisk");
  }

  void PlacePackage() {
    const std::u16string root = u"\\flashdisk\\R718C-Update\\APP_DATA\\";
    WriteFile(root + u"apps\\LumTask.exe", "new app");
    WriteFile(root + u"apps\\help.dll", "dll");
    WriteFile(root + u"apps\\sub\\data.bin", "data");
    WriteFile(root + u"apps\\zz.cfg", "cfg");
    WriteFile(root + u"sound\\key.wav", "wav");
  }

  void PutToc(const Bytes& mac) {
    testing_support::PutToc(dev(), shape_ != nullptr ? shape_->serial : kSerial, mac);
  }

  TOC StoredToc() { return testing_support::StoredToc(dev()); }

  void Boot() {
    TeskShellMain();
    EXPECT_TRUE(dev().balance().clean()) << dev().balance().Describe();
  }

  // The power comes back: the same media, no fault planned.
  void NextBoot(sim::Order order = sim::Order::AsStored) {
    const std::vector<uint8_t> chip = dev().nand().Snapshot();
    Reset(Config(order));
    ASSERT_TRUE(dev().nand().Restore(chip));
    Boot();
  }

  void ExpectIdentity(const Bytes& mac) {
    const std::array<uint8_t, 16>& serial =
        shape_ == nullptr ? kSerial : shape_->serialAfter ? *shape_->serialAfter : shape_->serial;
    const TOC toc = StoredToc();
    ASSERT_EQ(toc.dwSignature, TOC_SIGNATURE) << LogText();
    EXPECT_TRUE(std::equal(serial.begin(), serial.end(), toc.BootCfg.SerialNumber)) << LogText();
    EXPECT_EQ(0, std::memcmp(toc.BootCfg.MacAddress, mac.data(), mac.size())) << LogText();
  }

 private:
  const Shape* shape_ = nullptr;
};

// Where a clean boot reads and erases the TOC, as the fault plan and the power cut count.
struct TocCalls {
  std::vector<uint64_t> reads;     // NandRead call of each TOC_Read's first page read
  std::vector<uint64_t> controls;  // NandControl call of its sector address
  std::vector<uint64_t> erases;    // operation of each erase of block 5
  std::vector<uint64_t> programs;  // NandWrite call that follows each erase of block 5
};

const std::vector<Shape> kShapes = {
    {"factory-fresh, full update, MAC address file", kFactoryMac, true, true, kNewMac, std::nullopt, kNewMac},
    {"factory-fresh, OS image only", kFactoryMac, true, false, std::nullopt, std::nullopt, kFactoryMac},
    {"no system-information file ever, MAC address file", kOldMac, false, false, kNewMac, std::nullopt, kNewMac},
    {"erased TOC, system-information file, new MAC address file", std::nullopt, false, false, kNewMac, kOldMac,
     kNewMac},
    // A file that holds another address than the TOC must not give it back after a lost TOC.
    {"OS image only, the system-information file holding another MAC", kFactoryMac, true, false, std::nullopt,
     kOldMac, kFactoryMac},
    {"OS image only, two system-information files of other MACs", kFactoryMac, true, false, std::nullopt, kOldMac,
     kFactoryMac, kSerial, {{u"\\NAND\\K3_5555555555.sys", kNewMac}}},
    {"OS image only, the TOC without serial, a file of another MAC", kFactoryMac, true, false, std::nullopt, kOldMac,
     kFactoryMac, kNoSerial, {}, kSerial},
    // Part of an identity and no file: the TOC write must not be its only holder.
    {"OS image only, serial number alone", kNoMac, true, false, std::nullopt, std::nullopt, kNoMac},
    {"OS image only, MAC address alone", kFactoryMac, true, false, std::nullopt, std::nullopt, kFactoryMac, kNoSerial},
    {"serial number alone, MAC address file", kNoMac, false, false, kNewMac, std::nullopt, kNewMac},
};

class IdentitySurvivalTest : public BootTrialTest {
 protected:
  TocCalls CleanBootCalls(const Shape& s) {
    Make(s);
    TocCalls calls;
    sim::Device& d = dev();
    d.SetObserver(
        [&](const Event& e) {
          if (e.kind == EventKind::DebugLog && e.text == u"TOC_Read: 5 \r\n") {
            calls.reads.push_back(d.fault_calls(sim::Fault::NandRead) + 1);
            calls.controls.push_back(d.fault_calls(sim::Fault::NandControl) + 1);
          }
          const auto in = e.bytes();
          if (e.kind == EventKind::Ioctl && e.code == IOCTL_FMD_ERASE_BLOCK && in.size() == 4 && in[0] == TOC_BLOCK &&
              in[1] == 0 && in[2] == 0 && in[3] == 0) {
            calls.erases.push_back(d.operations());
            calls.programs.push_back(d.fault_calls(sim::Fault::NandWrite) + 1);
          }
        },
        {EventKind::DebugLog, EventKind::Ioctl});
    Boot();
    d.SetObserver(nullptr);
    ExpectIdentity(s.macAfter);
    return calls;
  }
};

TEST_F(IdentitySurvivalTest, Boot_OneFailedTocReadThenNextBoot_SerialAndMacKept) {
  for (const Shape& s : kShapes) {
    const TocCalls calls = CleanBootCalls(s);
    ASSERT_FALSE(calls.reads.empty()) << s.label;
    for (size_t i = 0; i < calls.reads.size(); ++i) {
      for (const sim::Fault kind : {sim::Fault::NandRead, sim::Fault::NandControl}) {
        const uint64_t k = kind == sim::Fault::NandRead ? calls.reads[i] : calls.controls[i];
        SCOPED_TRACE(std::string(s.label) + ", --fail " + sim::FaultSpecText(kind, k));
        Make(s);
        dev().faults().FailNth(kind, k);
        Boot();
        NextBoot();
        ExpectIdentity(s.macAfter);
      }
    }
  }
}

// A cut between the TOC's erase and its program leaves no TOC: the next boot must find the
// identity elsewhere.
TEST_F(IdentitySurvivalTest, Boot_CutBetweenTocEraseAndWriteThenNextBoot_SerialAndMacKept) {
  for (const Shape& s : kShapes) {
    const TocCalls calls = CleanBootCalls(s);
    ASSERT_FALSE(calls.erases.empty()) << s.label;
    for (const uint64_t erase : calls.erases) {
      SCOPED_TRACE(std::string(s.label) + ", --power-cut " + std::to_string(erase + 1));
      Make(s);
      dev().faults().CutPowerBeforeOp(erase + 1);
      Boot();
      ASSERT_TRUE(dev().power_is_cut());
      EXPECT_NE(StoredToc().dwSignature, TOC_SIGNATURE) << "the cut left no TOC";
      NextBoot();
      ExpectIdentity(s.macAfter);
    }
  }
}

// The page that follows the erase is refused: the TOC is lost in this very boot, whose later
// stages must restore it from the files as they were made before the write, not from stale ones.
TEST_F(IdentitySurvivalTest, Boot_TocPageWriteFailsThenNextBoot_SerialAndMacKept) {
  for (const Shape& s : kShapes) {
    const TocCalls calls = CleanBootCalls(s);
    for (const uint64_t program : calls.programs) {
      SCOPED_TRACE(std::string(s.label) + ", --fail " + sim::FaultSpecText(sim::Fault::NandWrite, program));
      Make(s);
      dev().faults().FailNth(sim::Fault::NandWrite, program);
      Boot();
      if (StoredToc().dwSignature == TOC_SIGNATURE) ExpectIdentity(s.macAfter);
      NextBoot();
      ExpectIdentity(s.macAfter);
    }
  }
}

// A name without a digit restores no serial byte: the identity stage's store then carries the
// bytes NAND holds, and must not erase the TOC at every boot for them.
TEST_F(IdentitySurvivalTest, Boot_ThreeBootsOfANameWithoutDigits_TocErasedAtMostOnce) {
  const Shape s{"TOC without serial, K3_zzzzzzzzzz.sys", kFactoryMac, false, false, std::nullopt, std::nullopt,
                kFactoryMac, kNoSerial, {{u"\\NAND\\K3_zzzzzzzzzz.sys", kFactoryMac}}};
  Make(s);
  int erases = 0;
  for (int boot = 0; boot < 3; ++boot) {
    if (boot == 0) Boot(); else NextBoot();  // each boot on a device of its own: its own journal
    for (const Event& e : dev().journal()) {
      const auto in = e.bytes();
      erases += e.kind == EventKind::Ioctl && e.code == IOCTL_FMD_ERASE_BLOCK && in.size() == 4 && in[0] == TOC_BLOCK;
    }
  }
  EXPECT_LE(erases, 1);
  ExpectIdentity(kFactoryMac);
}

// ---- the update folder's removal ---------------------------------------------------------

constexpr char16_t kLeftover[] = u"\\flashdisk\\R718C-Update.del";
const std::string kInstallLine = "TeskShell: CopyAPPFiles ++ \r\n";

class RemovalSurvivalTest : public BootTrialTest {
 protected:
  const Shape kPackageOnly{"package", kOldMac, false, true, std::nullopt, kOldMac, kOldMac};

  void ExpectPackageInstalled() {
    EXPECT_EQ(ReadFile(kMainApp), (Bytes{'n', 'e', 'w', ' ', 'a', 'p', 'p'}));
    EXPECT_EQ(ReadFile(u"\\NAND\\apps\\help.dll"), (Bytes{'d', 'l', 'l'}));
    EXPECT_EQ(ReadFile(u"\\NAND\\apps\\sub\\data.bin"), (Bytes{'d', 'a', 't', 'a'}));
    EXPECT_EQ(ReadFile(u"\\NAND\\apps\\zz.cfg"), (Bytes{'c', 'f', 'g'}));
  }

  bool LogHas(const std::string& line) {
    const std::vector<std::string> lines = Log();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }

  // The operations of the clean boot from the end of the content update to the identity stage.
  std::pair<uint64_t, uint64_t> RemovalOperations(sim::Order order) {
    Make(kPackageOnly, order);
    uint64_t first = 0, last = 0;
    sim::Device& d = dev();
    d.SetObserver(
        [&](const Event& e) {
          if (e.kind == EventKind::DebugLog && e.text == u"OSUPDATE: CopyAPPFiles -- \r\n") first = d.operations() + 1;
          if (e.kind == EventKind::DriverOpen && e.device == "DSK1:" && first != 0 && last == 0)
            last = d.operations() - 1;
        },
        {EventKind::DebugLog, EventKind::DriverOpen});
    Boot();
    d.SetObserver(nullptr);
    EXPECT_EQ(ReadFile(kMainApp), (Bytes{'n', 'e', 'w', ' ', 'a', 'p', 'p'}));
    EXPECT_LT(first, last);
    return {first, last};
  }
};

// Whatever the cut left of the package, the next boot must not take it for one to install:
// that would prove a part against itself and delete the backup of what was just installed.
TEST_F(RemovalSurvivalTest, Boot_CutDuringUpdateFolderRemovalThenNextBoot_NoPartOfThePackageInstalled) {
  for (const sim::Order order : {sim::Order::Sorted, sim::Order::Reversed}) {
    const auto [first, last] = RemovalOperations(order);
    for (uint64_t cut = first; cut <= last; ++cut) {
      SCOPED_TRACE("order " + std::to_string(int(order)) + ", --power-cut " + std::to_string(cut));
      Make(kPackageOnly, order);
      dev().faults().CutPowerBeforeOp(cut);
      Boot();
      ASSERT_TRUE(dev().power_is_cut());
      const bool whole = Exists(kUpdateFolder);  // cut before the rename: the package is all there
      NextBoot(order);
      if (!whole) {
        EXPECT_FALSE(LogHas(kInstallLine)) << LogText();
      }
      ExpectPackageInstalled();
      EXPECT_FALSE(Exists(kUpdateFolder));
      EXPECT_FALSE(Exists(kLeftover));
    }
  }
}

TEST_F(RemovalSurvivalTest, Boot_LeftoverFromAnEarlierBoot_RemovedFirstAndNotInstalled) {
  Make(kPackageOnly);
  ASSERT_TRUE(MoveFile(u"\\flashdisk\\R718C-Update", kLeftover));
  dev().ClearJournal();
  Boot();
  const std::vector<std::string> log = Log();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log[1], "[TeskShell] Remove leftover update folder \\flashdisk\\R718C-Update.del \r\n");
  EXPECT_FALSE(LogHas(kInstallLine));
  EXPECT_FALSE(Exists(kLeftover));
  EXPECT_EQ(ReadFile(kMainApp), (Bytes{'o', 'l', 'd', ' ', 'a', 'p', 'p'}));
}

// A path under the package too long to be removed keeps the folder; installed once, it must not
// be installed again at every boot.
TEST_F(RemovalSurvivalTest, Boot_PackageThatCannotBeRemoved_InstalledOnce) {
  Make(kPackageOnly, sim::Order::Sorted);  // apps is copied before the entry that fails
  // Longer than a device path can be: made on the host.
  std::filesystem::path deep = root() / "flashdisk" / "R718C-Update" / "APP_DATA" / "extra";
  for (int i = 0; i < 12; ++i) deep /= "folder_of_a_long_name";
  std::filesystem::create_directories(deep);
  std::ofstream(deep / "file.txt") << "x";
  Boot();
  EXPECT_TRUE(LogHas(kInstallLine));
  NextBoot(sim::Order::Sorted);
  EXPECT_FALSE(LogHas(kInstallLine)) << LogText();
  EXPECT_EQ(ReadFile(kMainApp), (Bytes{'n', 'e', 'w', ' ', 'a', 'p', 'p'}));
}

// A refused rename of the update folder falls back to emptying it where it is, and says so.
TEST_F(RemovalSurvivalTest, Boot_RenameOfUpdateFolderFails_EmptiedInPlaceAndLogged) {
  Make(kPackageOnly);
  uint64_t rename = 0;
  sim::Device& d = dev();
  d.SetObserver(
      [&](const Event& e) {
        if (e.text == u"OSUPDATE: CopyAPPFiles -- \r\n") rename = d.fault_calls(sim::Fault::Rename) + 1;
      },
      {EventKind::DebugLog});
  Boot();
  d.SetObserver(nullptr);
  ASSERT_NE(rename, 0u);

  Make(kPackageOnly);
  dev().faults().FailNth(sim::Fault::Rename, rename);
  Boot();
  EXPECT_TRUE(LogHas("******** MoveFile \\flashdisk\\R718C-Update -> \\flashdisk\\R718C-Update.del fail. "
                     "So delete it in place \r\n"))
      << LogText();
  EXPECT_FALSE(Exists(kUpdateFolder));
  EXPECT_EQ(ReadFile(kMainApp), (Bytes{'n', 'e', 'w', ' ', 'a', 'p', 'p'}));
}

}  // namespace
