// Whole boots hit by one failed call or one power cut, then booted again: the identity and the
// installed applications must come through.
#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "appupdate/appupdate.h"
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

struct PackageFile {
  const char16_t* rel;  // from the package root
  const char* text;
};
const PackageFile kPackageFiles[] = {
    {u"\\apps\\LumTask.exe", "new app"}, {u"\\apps\\help.dll", "dll"}, {u"\\apps\\sub\\data.bin", "data"},
    {u"\\apps\\zz.cfg", "cfg"},          {u"\\sound\\key.wav", "wav"},
};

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
  uint32_t nandBlocks = 64;

  sim::DeviceConfig Config(sim::Order order = sim::Order::AsStored) const {
    sim::DeviceConfig c = DefaultConfig();
    c.nand.blocks = nandBlocks;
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
    for (const PackageFile& f : kPackageFiles) WriteFile(std::u16string(APP_PACKAGE_ROOT) + f.rel, f.text);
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

namespace fs = std::filesystem;

const std::string kInstallLine = "TeskShell: CopyAPPFiles ++ \r\n";
const sim::Fault kRemovalKinds[] = {sim::Fault::Rename, sim::Fault::Folder, sim::Fault::Find,
                                    sim::Fault::FindNext, sim::Fault::Delete, sim::Fault::Attributes};

// The host path of a device path.
fs::path At(const fs::path& root, const std::u16string& devicePath) {
  std::string rel = sim::ToUtf8(devicePath.substr(1));
  std::replace(rel.begin(), rel.end(), '\\', '/');
  return root / rel;
}

// Made on the host, longer than any device path: no call of the device deletes it.
void PutUnremovable(const fs::path& folder) {
  const fs::path deep = folder / "kept" / std::string(200, 'a') / std::string(200, 'b');
  fs::create_directories(deep);
  std::ofstream(deep / "file.txt") << "x";
}

// What the flash disk holds beside the package before the boot.
struct FlashDisk {
  const char* label;
  void (*put)(const fs::path& root);
  bool leftoversGo;       // the boot removes all of it
  bool updateFolderGoes;  // and the update folder
  bool bothOrders;        // swept in both search orders (the update folder emptied in place, or none)
};

const FlashDisk kFlashDisks[] = {
    {"nothing else", [](const fs::path&) {}, true, true, true},
    {"the first aside name holds a path too long to delete",
     [](const fs::path& r) { PutUnremovable(At(r, UPDATE_FOLDER_ASIDE_FIRST)); }, false, true, false},
    {"the first aside name is a plain file",
     [](const fs::path& r) { std::ofstream(At(r, UPDATE_FOLDER_ASIDE_FIRST)) << "x"; }, true, true, false},
    {"both aside names hold a path too long to delete",
     [](const fs::path& r) {
       PutUnremovable(At(r, UPDATE_FOLDER_ASIDE_FIRST));
       PutUnremovable(At(r, UPDATE_FOLDER_ASIDE_SECOND));
     },
     false, true, true},
    {"both aside names and the hidden package's name hold a path too long to delete",
     [](const fs::path& r) {
       PutUnremovable(At(r, UPDATE_FOLDER_ASIDE_FIRST));
       PutUnremovable(At(r, UPDATE_FOLDER_ASIDE_SECOND));
       PutUnremovable(At(r, APP_PACKAGE_HIDDEN));
     },
     false, false, true},
    // 259 characters under the update folder: an earlier shell set it aside and could not delete it.
    {"the old aside name holds a path of 263 characters",
     [](const fs::path& r) {
       fs::create_directories(At(r, UPDATE_FOLDER_ASIDE_OLD));
       std::ofstream(At(r, UPDATE_FOLDER_ASIDE_OLD) / std::string(235, 'n')) << "x";
     },
     true, true, false},
    {"the old aside name holds a path too long for any name",
     [](const fs::path& r) { PutUnremovable(At(r, UPDATE_FOLDER_ASIDE_OLD)); }, false, true, false},
};

class RemovalSurvivalTest : public BootTrialTest {
 protected:
  RemovalSurvivalTest() { nandBlocks = 8; }  // no OS image: the TOC's block is the last one used

  const Shape kPackageOnly{"package", kOldMac, false, true, std::nullopt, kOldMac, kOldMac};

  void Make(const FlashDisk& disk, sim::Order order) {
    BootTrialTest::Make(kPackageOnly, order);
    disk.put(root());
  }

  static Bytes Text(const char* text) { return Bytes(text, text + std::strlen(text)); }

  // What detection would find of the package: never a part of it.
  std::string PackageSeen() {
    if (!Exists(APP_PACKAGE_ROOT)) return "absent";
    for (const PackageFile& f : kPackageFiles) {
      const std::u16string path = std::u16string(APP_PACKAGE_ROOT) + f.rel;
      if (!Exists(path) || ReadFile(path) != Text(f.text)) return "partial";
    }
    return "whole";
  }

  void ExpectPackageInstalled() {
    for (const PackageFile& f : kPackageFiles)
      EXPECT_EQ(ReadFile(std::u16string(u"\\NAND") + f.rel), Text(f.text)) << sim::ToUtf8(f.rel);
  }

  void ExpectNothingLeft() {
    for (const char16_t* name : {kUpdateFolder, UPDATE_FOLDER_ASIDE_FIRST, UPDATE_FOLDER_ASIDE_SECOND,
                                 UPDATE_FOLDER_ASIDE_OLD})
      EXPECT_FALSE(Exists(name)) << sim::ToUtf8(name);
  }

  bool LogHas(const std::string& line) {
    const std::vector<std::string> lines = Log();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }

  // A stretch of a clean boot: its operations, and its calls of each kind, first to last.
  struct Window {
    uint64_t firstOp = 0, lastOp = 0;
    std::map<sim::Fault, std::pair<uint64_t, uint64_t>> calls;
  };

  // The two removals of a clean boot: of the leftovers, before the update steps, and of the
  // update folder, from the end of the content update to the identity stage.
  std::vector<Window> RemovalWindows(const FlashDisk& disk, sim::Order order) {
    Make(disk, order);
    std::vector<Window> windows;
    bool open = false;
    sim::Device& d = dev();
    auto begin = [&] {
      Window w;
      w.firstOp = d.operations() + 1;
      for (const sim::Fault kind : kRemovalKinds) w.calls[kind].first = d.fault_calls(kind) + 1;
      windows.push_back(w);
      open = true;
    };
    auto end = [&](uint64_t lastOp) {
      windows.back().lastOp = lastOp;
      for (const sim::Fault kind : kRemovalKinds) windows.back().calls[kind].second = d.fault_calls(kind);
      open = false;
    };
    d.SetObserver(
        [&](const Event& e) {
          if (e.kind == EventKind::DriverOpen) {
            if (open && e.device == "DSK1:") end(d.operations() - 1);
          } else if (e.text.starts_with(u"TeskShell Start") || e.text == u"OSUPDATE: CopyAPPFiles -- \r\n") {
            begin();
          } else if (open && e.text == u"[TeskShell]IsExistImageFile ++ \r\n") {
            end(d.operations());
          }
        },
        {EventKind::DebugLog, EventKind::DriverOpen});
    Boot();
    d.SetObserver(nullptr);
    ExpectPackageInstalled();
    EXPECT_EQ(windows.size(), 2u);
    for (const Window& w : windows) EXPECT_LE(w.firstOp, w.lastOp);
    return windows;
  }

  static std::vector<sim::Order> Orders(const FlashDisk& disk) {
    if (disk.bothOrders) return {sim::Order::Sorted, sim::Order::Reversed};
    return {sim::Order::Sorted};
  }

  // After the boot that was cut or failed, and after the next one.
  void ExpectNoPartOfThePackage(const FlashDisk& disk, sim::Order order) {
    const std::string seen = PackageSeen();
    EXPECT_NE(seen, "partial") << LogText();
    NextBoot(order);
    if (seen == "absent") {
      EXPECT_FALSE(LogHas(kInstallLine)) << LogText();  // nothing is taken from where it was set aside
    }
    ExpectPackageInstalled();
    EXPECT_NE(PackageSeen(), "partial") << LogText();
    if (disk.leftoversGo) ExpectNothingLeft();
    if (disk.updateFolderGoes) {
      EXPECT_FALSE(Exists(kUpdateFolder)) << LogText();
    }
  }
};

// Whatever the removal had done when the power went, detection finds the whole package or none
// of it: a part would be installed, proven against itself, and the applications lost.
TEST_F(RemovalSurvivalTest, Boot_CutDuringARemovalThenNextBoot_NoPartOfThePackageLeft) {
  for (const FlashDisk& disk : kFlashDisks) {
    for (const sim::Order order : Orders(disk)) {
      for (const Window& w : RemovalWindows(disk, order)) {
        for (uint64_t cut = w.firstOp; cut <= w.lastOp; ++cut) {
          SCOPED_TRACE(std::string(disk.label) + ", order " + std::to_string(int(order)) + ", --power-cut " +
                       std::to_string(cut));
          Make(disk, order);
          dev().faults().CutPowerBeforeOp(cut);
          Boot();
          ASSERT_TRUE(dev().power_is_cut());
          ExpectNoPartOfThePackage(disk, order);
        }
      }
    }
  }
}

TEST_F(RemovalSurvivalTest, Boot_OneFailedCallDuringARemovalThenNextBoot_NoPartOfThePackageLeft) {
  for (const FlashDisk& disk : kFlashDisks) {
    for (const sim::Order order : Orders(disk)) {
      for (const Window& w : RemovalWindows(disk, order)) {
        for (const auto& [kind, calls] : w.calls) {
          for (uint64_t k = calls.first; k <= calls.second; ++k) {
            SCOPED_TRACE(std::string(disk.label) + ", order " + std::to_string(int(order)) + ", --fail " +
                         sim::FaultSpecText(kind, k));
            Make(disk, order);
            dev().faults().FailNth(kind, k);
            Boot();
            ExpectNoPartOfThePackage(disk, order);
          }
        }
      }
    }
  }
}

// The aside names are no longer than the update folder's path: the longest path a package may
// hold (its device path and its folders' searches of 259 characters) installs and goes again.
TEST_F(RemovalSurvivalTest, Boot_PackagePathsOf259Characters_InstalledAndUpdateFolderGone) {
  BootTrialTest::Make(kPackageOnly, sim::Order::Sorted);
  const std::u16string apps = std::u16string(APP_PACKAGE_ROOT) + u"\\apps\\";  // 38 characters
  const std::u16string file = std::u16string(221, u'f');                       // 38 + 221 = 259
  const std::u16string folder = std::u16string(217, u'd');                     // 38 + 217 + "\*.*" = 259
  WriteFile(apps + file, "at the limit");
  WriteFile(apps + folder + u"\\abc", "also");                                 // 38 + 217 + 4 = 259
  Boot();
  EXPECT_EQ(ReadFile(u"\\NAND\\apps\\" + file), Text("at the limit"));
  EXPECT_EQ(ReadFile(u"\\NAND\\apps\\" + folder + u"\\abc"), Text("also"));
  ExpectNothingLeft();
  EXPECT_FALSE(LogHas("******** RemoveDirectory \\flashdisk\\R718C-Del.1 fail \r\n")) << LogText();
}

// What an earlier boot left under any of the names, folder or plain file, goes before the update
// steps look for anything, and is never installed.
TEST_F(RemovalSurvivalTest, Boot_LeftoverUnderAnAsideName_RemovedFirstAndNotInstalled) {
  for (const char16_t* name : {UPDATE_FOLDER_ASIDE_FIRST, UPDATE_FOLDER_ASIDE_SECOND, UPDATE_FOLDER_ASIDE_OLD}) {
    for (const bool plainFile : {false, true}) {
      SCOPED_TRACE(sim::ToUtf8(name) + (plainFile ? ", a plain file" : ", a package"));
      BootTrialTest::Make(kPackageOnly, sim::Order::Sorted);
      if (plainFile) {
        fs::remove_all(At(root(), kUpdateFolder));
        WriteFile(name, "x");
        SetFileAttributes(name, FILE_ATTRIBUTE_READONLY);
      } else {
        ASSERT_TRUE(MoveFile(kUpdateFolder, name));
      }
      dev().ClearJournal();
      Boot();
      const std::vector<std::string> log = Log();
      ASSERT_GT(log.size(), 1u);
      EXPECT_EQ(log[1], "[TeskShell] Remove leftover " + sim::ToUtf8(name) + " \r\n");
      EXPECT_FALSE(LogHas(kInstallLine));
      ExpectNothingLeft();
      EXPECT_EQ(ReadFile(kMainApp), Text("old app"));
    }
  }
}

// The old name is four characters longer than the update folder: what it holds goes under an
// aside name, and what cannot go even there returns to the old name, leaving the aside names free.
TEST_F(RemovalSurvivalTest, Boot_LeftoverUnderTheOldName_RemovedWhereItsPathsFit) {
  const FlashDisk& fits = kFlashDisks[5];
  const FlashDisk& never = kFlashDisks[6];
  ASSERT_TRUE(std::string(fits.label).find("263") != std::string::npos);

  Make(fits, sim::Order::Sorted);
  Boot();
  EXPECT_TRUE(LogHas("[TeskShell] Remove leftover \\flashdisk\\R718C-Update.del \r\n")) << LogText();
  ExpectNothingLeft();
  ExpectPackageInstalled();

  Make(never, sim::Order::Sorted);
  Boot();
  EXPECT_TRUE(fs::exists(At(root(), UPDATE_FOLDER_ASIDE_OLD) / "kept")) << LogText();
  EXPECT_FALSE(Exists(UPDATE_FOLDER_ASIDE_FIRST)) << LogText();
  EXPECT_FALSE(Exists(UPDATE_FOLDER_ASIDE_SECOND)) << LogText();
  EXPECT_FALSE(Exists(kUpdateFolder)) << LogText();
  ExpectPackageInstalled();
}

// Each way the update folder can go when its first aside name is refused, with the lines that
// say so; in every one the package is out of detection's sight before anything is deleted.
TEST_F(RemovalSurvivalTest, Boot_AsideNameRefused_NextNameThenInPlaceThenKeptWhole) {
  const std::string toFirst = "******** MoveFile \\flashdisk\\R718C-Update -> \\flashdisk\\R718C-Del.1 fail \r\n";
  const std::string toSecond = "******** MoveFile \\flashdisk\\R718C-Update -> \\flashdisk\\R718C-Del.2 fail \r\n";
  const std::string inPlace = "[TeskShell] Delete \\flashdisk\\R718C-Update in place \r\n";
  const std::string hide =
      "******** MoveFile \\flashdisk\\R718C-Update\\APP_DATA -> \\flashdisk\\R718C-Update\\APP_DEL fail \r\n";
  const std::string kept = "[TeskShell] So keep \\flashdisk\\R718C-Update whole \r\n";
  struct Case {
    const char* label;
    const FlashDisk& disk;
    int failRename;  // the removal's n-th rename fails; 0: none
    std::vector<std::string> lines;
    std::string package;  // what detection finds after the boot
    std::string never;    // a line the boot must not log
  };
  const Case cases[] = {
      {"the rename fails once", kFlashDisks[0], 1, {toFirst}, "absent", inPlace},
      {"both names taken", kFlashDisks[3], 0, {toFirst, toSecond, inPlace}, "absent", kept},
      {"both names taken, the package's rename fails", kFlashDisks[3], 3, {toFirst, toSecond, inPlace, hide, kept},
       "whole", "RemoveDirectory \\flashdisk\\R718C-Update fail"},
      {"both names taken, and the package's hidden name", kFlashDisks[4], 0, {toFirst, toSecond, inPlace, hide, kept},
       "whole", "RemoveDirectory \\flashdisk\\R718C-Update fail"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Make(c.disk, sim::Order::Sorted);
    sim::Device& d = dev();
    uint64_t renames = 0;
    d.SetObserver(
        [&](const Event& e) {
          if (e.text == u"OSUPDATE: CopyAPPFiles -- \r\n") renames = d.fault_calls(sim::Fault::Rename);
        },
        {EventKind::DebugLog});
    if (c.failRename != 0) {
      Boot();  // counts the renames before the removal
      Make(c.disk, sim::Order::Sorted);
      dev().faults().FailNth(sim::Fault::Rename, renames + uint64_t(c.failRename));
    }
    dev().SetObserver(nullptr);
    Boot();
    const std::vector<std::string> log = Log();
    auto at = log.begin();
    for (const std::string& line : c.lines) {
      at = std::find(at, log.end(), line);
      EXPECT_NE(at, log.end()) << line << LogText();
    }
    EXPECT_EQ(LogText().find(c.never), std::string::npos) << c.never << LogText();
    EXPECT_EQ(PackageSeen(), c.package) << LogText();
    if (c.package == "absent") {
      EXPECT_FALSE(Exists(kUpdateFolder)) << LogText();
    }
    ExpectPackageInstalled();
  }
}

// A path under the package too long to be removed keeps it where it was set aside; installed
// once, it is not installed again at every boot.
TEST_F(RemovalSurvivalTest, Boot_PackageThatCannotBeRemoved_InstalledOnce) {
  BootTrialTest::Make(kPackageOnly, sim::Order::Sorted);  // apps is copied before the entry that fails
  PutUnremovable(At(root(), std::u16string(APP_PACKAGE_ROOT) + u"\\extra"));
  Boot();
  EXPECT_TRUE(LogHas(kInstallLine));
  NextBoot(sim::Order::Sorted);
  EXPECT_FALSE(LogHas(kInstallLine)) << LogText();
  EXPECT_EQ(ReadFile(kMainApp), Text("new app"));
}

}  // namespace
