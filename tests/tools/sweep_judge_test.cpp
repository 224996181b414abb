// The sweeps' judge on hand-made end states: each row a device before, an end state and the
// verdict the rules give it. A rule loosened or tightened turns some row's verdict.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tools/sweep_judge.h"

namespace {

namespace sw = tesk::sweep;
using sim::Fault;

// The serial number takes one byte per decimal digit, so these last ten bytes spell the same
// 1234567890 as the file name in kSys; change the two together.
constexpr const char* kSerial = "00000000000001020304050607080900";  // 1234567890 from byte 6 on
constexpr const char* kSys = "k3_1234567890.sys";
// The TOC and the .sys of the reference device start with the old address and its MAC address file
// holds the new one. kOtherMac is in neither reference state until a row puts it there.
constexpr const char* kOldMac = "001a2b3c4d5e";
constexpr const char* kNewMac = "001a2b3c4d77";
constexpr const char* kOtherMac = "022222222222";
constexpr const char* kNoSerial = "00000000000000000000000000000000";
constexpr const char* kNoMac = "000000000000";
constexpr const char* kDel = "r718c-update.del";

// Builds an existing folder from path and content number; two files count as the same content when
// their numbers are equal. The directories are not derived from the file paths, so a row that
// cares about them has to list them. With no files at all the folder still exists, which is how a
// row describes an empty one.
sw::Folder Files(std::map<std::string, uint64_t> files, std::set<std::string> dirs = {}) {
  sw::Folder f;
  f.exists = true;
  f.files = std::move(files);
  f.dirs = std::move(dirs);
  return f;
}

// Clears the bytes along with the flag, so that no address lingers in a state that says it has no
// file.
void NoMacFile(sw::State& s) {
  s.macFile = false;
  s.macFileBytes.clear();
}

void MacFile(sw::State& s, const char* bytes) {
  s.macFile = true;
  s.macFileBytes = bytes;
}

// No TOC: as the state reader gives it, without serial number and MAC address.
void TocLost(sw::State& s) {
  // Only the TOC flag and the identity go. The image numbers, the .sys files and the MAC address
  // file stay as they were, so a row decides separately where the identity can still be found.
  s.tocValid = false;
  s.serial = kNoSerial;
  s.mac = kNoMac;
}

// A file where a folder is expected: its one entry has an empty path, since nothing lies below it.
// Unlike Files, this leaves exists at its default.
sw::Folder PlainFile(uint64_t hash) {
  sw::Folder f;
  f.plain = true;
  f.files[""] = hash;
  return f;
}

// The update folder with the new OS image and a package of two applications and a sound.
sw::Folder UpdateFolder() {
  // The numbers 11, 12 and 13 return in the clean state of MakeReference, there without the
  // app_data prefix. Rows that keep a part of the package must reuse them, or the files no longer
  // count as the package's.
  return Files({{"r7nk_140416.bin", 30},
                {"app_data/apps/lumtask.exe", 11},
                {"app_data/apps/helper.dll", 12},
                {"app_data/sound/click.wav", 13}},
               {"app_data", "app_data/apps", "app_data/sound"});
}

// A device with an older update installed, the identity in the TOC and the system-information
// file, a MAC address file, and an update of the OS image and the package; a clean boot leaves
// the new image, the new applications and sound, the MAC address in the TOC and in the file,
// and starts the main application.
sw::Reference MakeReference() {
  sw::Reference r;
  sw::State& b = r.before;
  b.tocValid = b.osRead = true;
  // For the image record, the image and the boot loader, 1 is the old content and 2 the new; any
  // other number, such as 77 in the rows below, is neither.
  b.slot3 = b.os = b.boot = 1;
  b.serial = kSerial;
  b.mac = kOldMac;
  b.sysInfo = {{kSys, kOldMac}};
  b.macFile = true;
  b.macFileBytes = kNewMac;
  // The main application exists in both versions under one name, 1 old and 11 new, while old.dll
  // is missing from the package. That lets rows tell a replaced file from one merely left over.
  b.apps = Files({{"lumtask.exe", 1}, {"old.dll", 2}});
  b.sound = Files({{"click.wav", 3}});
  b.update = UpdateFolder();
  sw::State& c = r.clean;
  // Starts from the device before, so whatever is not overwritten below, such as the serial
  // number, is the same in both states.
  c = b;
  c.slot3 = c.os = c.boot = 2;
  c.mac = kNewMac;
  c.sysInfo = {{kSys, kNewMac}};
  NoMacFile(c);
  c.apps = Files({{"lumtask.exe", 11}, {"helper.dll", 12}});
  c.sound = Files({{"click.wav", 13}});
  // A default Folder, not Files({}), which would set exists and describe an empty update folder.
  c.update = {};
  r.cleanBoot.appStarted = r.cleanBoot.ended = r.cleanBoot.restart = true;
  r.cleanBoot.operations = 1000;
  // Ten calls of each kind put the default k of 3 inside the clean boot's range and the 11 of
  // NoFault one past its end.
  for (const Fault k : sim::kFaultKinds) r.cleanBoot.calls[int(k)] = 10;
  return r;
}

// The one .sys named by another serial number; the clean boot mends its MAC address.
void StaleName(sw::Reference& ref) {
  // Both states keep the stale name and only the address under it changes, while the TOC goes on
  // holding kSerial. The name and the TOC therefore disagree about the serial number before and
  // after a clean boot.
  ref.before.sysInfo = {{"k3_2222222222.sys", kOldMac}};
  ref.clean.sysInfo = {{"k3_2222222222.sys", kNewMac}};
}

// The MAC address in the .sys alone, no MAC address file; the clean boot has it in the TOC.
void MacInSysOnly(sw::Reference& ref) {
  // The .sys of the device before already holds kOldMac from MakeReference and stays so. The clean
  // state has no MAC address file anyway, but its address must go back from the new to the old
  // one, because nothing supplies the new one any more.
  ref.before.mac = kNoMac;
  NoMacFile(ref.before);
  ref.clean.mac = kOldMac;
  ref.clean.sysInfo = {{kSys, kOldMac}};
}

// A run: by default a boot that met its fault, told of it, and ended as the clean one does.
struct Boot {
  // The constructor copies the end states out of ref once. A row that changes ref afterwards does
  // not change them, so it must also set end() or the state after the second boot, often by
  // assigning ref.clean again.
  sw::Reference ref = MakeReference();
  Fault kind = Fault::NandWrite;
  uint64_t k = 3;
  std::vector<std::string> lines{"WriteBlock fail \r\n"};
  sw::Outcome o;
  Boot() {
    o.first = ref.cleanBoot;
    o.first.fired = {"nand-write:3 WriteSector 400"};
    o.afterFirst = ref.clean;
    o.second = ref.cleanBoot;
    o.afterSecond = ref.clean;
  }
  // The state after the first boot: the end of the run for JudgeFault, the moment of the cut for
  // JudgePower.
  sw::State& end() { return o.afterFirst; }
  // No fault fired: the run past the last call.
  void NoFault() {
    // One past the ten calls the reference counts for each kind, so nothing fires and there is no
    // failure to log.
    k = 11;
    o.first.fired.clear();
    lines.clear();
  }
  // Swaps the kind and the fired note but keeps the default log line, so the failure still counts
  // as told; a test of silence must clear lines itself.
  void Fail(Fault f, const std::string& note) {
    kind = f;
    o.first.fired = {note};
  }
};

// One row: change turns the default Boot into the run to judge. The class is checked for the one
// named aspect, but a null miss demands that no rule at all was broken, so an unwanted side effect
// in another aspect fails the row too.
struct Case {
  const char* name;
  std::function<void(Boot&)> change;
  const char* aspect;
  const char* cls;   // the aspect's class; "" where no class takes it
  const char* miss;  // a part of what the run broke; nullptr: it broke nothing
};

std::string Show(const sw::Verdict& v) { return sw::EndText(v) + "\n  broke: " + sw::WhyText(v); }

void Expect(const sw::Verdict& v, const Case& c) {
  const auto it = v.ends.find(c.aspect);
  // An aspect missing from the verdict reads "(none)", so it cannot pass for the empty class of an
  // end that was judged but fits nowhere.
  EXPECT_EQ(it == v.ends.end() ? std::string("(none)") : it->second, c.cls) << Show(v);
  // Without an expected miss the list must be empty; with one, a matching part is enough and
  // further broken rules do not fail the row.
  if (c.miss == nullptr)
    EXPECT_TRUE(v.why.empty()) << Show(v);
  else
    EXPECT_NE(sw::WhyText(v).find(c.miss), std::string::npos) << Show(v);
}

// ---- one boot with a fault ---------------------------------------------------------------

TEST(JudgeFault, HandMadeEnds_ClassAndMissByTheRules) {
  const char* changed = "the identity changed";
  const char* apps = "\\NAND\\apps is neither old nor new";
  // Class and miss are independent. An end may have a class and still break a rule, as a missing
  // launch does, and the same class may be accepted after a fault but broken without one.
  const std::vector<Case> cases = {
      {"the clean end", [](Boot&) {}, sw::kApps, "new and proven", nullptr},
      // applications
      {"package plus an old file", [](Boot& r) { r.end().apps.files["old.dll"] = 2; }, sw::kApps,
       "new over the old ones, the old files the package lacks still there", nullptr},
      {"old and new mixed, no backup left before",
       [](Boot& r) { r.end().apps = Files({{"lumtask.exe", 11}, {"old.dll", 2}}); }, sw::kApps, "", apps},
      {"a leftover backup, one file cut short",
       [](Boot& r) {
         // The backup is in both reference states, so it is older than this run and holds 40, not
         // the old applications. The main application's 99 is neither 1 nor 11: one file caught in
         // the middle of its copy, which the rules accept here.
         r.ref.before.backup = r.ref.clean.backup = Files({{"lumtask.exe", 40}});
         r.end().backup = r.ref.before.backup;
         r.end().apps = Files({{"lumtask.exe", 99}, {"old.dll", 2}});
       },
       sw::kApps, "the package partly copied over the old ones", nullptr},
      {"a leftover backup, two files cut short",
       [](Boot& r) {
         // Here 99 and 98 both match neither version. A copy that stops leaves one file cut short,
         // not two, so no class takes this end.
         r.ref.before.backup = r.ref.clean.backup = Files({{"lumtask.exe", 40}});
         r.end().backup = r.ref.before.backup;
         r.end().apps = Files({{"lumtask.exe", 99}, {"helper.dll", 98}, {"old.dll", 2}});
       },
       sw::kApps, "", apps},
      {"a part of the package, LumTask.exe missing", [](Boot& r) { r.end().apps = Files({{"helper.dll", 12}}); },
       sw::kApps, "", apps},
      {"a part of the package, the whole one in the update folder",
       [](Boot& r) { r.end().apps = Files({{"lumtask.exe", 11}}); }, sw::kApps, "", apps},
      {"new and proven, the old ones left under the backup name",
       [](Boot& r) { r.end().backup = r.ref.before.apps; }, sw::kApps,
       "new and proven, the old ones still under the backup name", nullptr},
      {"the old ones under the backup name", [](Boot& r) {
         // The applications folder lacks the main application, but the backup equals the whole old
         // set, so nothing is lost. The same kind of partial folder without that backup is a miss
         // in the rows above.
         r.end().backup = r.ref.before.apps;
         r.end().apps = Files({{"helper.dll", 12}});
       },
       sw::kApps, "old under the backup name", nullptr},
      // OS image
      {"an image record neither old nor new", [](Boot& r) { r.end().slot3 = 77; }, sw::kOs, "",
       "the TOC names neither the old nor the new OS image"},
      {"the default image record", [](Boot& r) {
         // The same 77 as in the row before; the flag alone turns an unknown record into an
         // accepted one.
         r.end().slot3 = 77;
         r.end().slot3Default = true;
       },
       sw::kOs, "TOC rebuilt from the system-information file", nullptr},
      {"the old record over rewritten blocks", [](Boot& r) { r.end().slot3 = 1; }, sw::kOs,
       "old image recorded over partly rewritten blocks", nullptr},
      // the launch
      {"the boot ended without the main application", [](Boot& r) { r.o.first.appStarted = false; }, sw::kLaunch,
       "not started", "the main application, which the clean boot starts, was not started"},
      {"its start refused by the fault", [](Boot& r) {
         // The end is that of the row before, but the fault hit the launch itself, which explains
         // why the application did not start.
         r.Fail(Fault::ProgramStart, "program-start:1 CreateProcess \\NAND\\APPS\\LumTask.exe");
         r.o.first.appStarted = false;
       },
       sw::kLaunch, "not started", nullptr},
      // the update folder and what was set aside
      {"the update folder left whole", [](Boot& r) { r.end().update = r.ref.before.update; }, sw::kUpdate,
       "left, the package whole for the next boot", nullptr},
      {"the update folder left with the image file only",
       [](Boot& r) { r.end().update = Files({{"r7nk_140416.bin", 30}}); }, sw::kUpdate, "left, without a package",
       nullptr},
      {"the update folder left with a part of the package",
       [](Boot& r) {
         // The package has lost its main application and its sound, so the next boot would install
         // a fragment. The folder with only the image file passes because it has no package to
         // install in part.
         r.end().update = Files({{"app_data/apps/helper.dll", 12}}, {"app_data", "app_data/apps"});
       },
       sw::kUpdate, "", "which the next boot installs in part"},
      {"the update folder left with an empty package folder",
       [](Boot& r) { r.end().update = Files({}, {"app_data"}); }, sw::kUpdate, "", "which the next boot installs in part"},
      {"a part of the update folder set aside, after a fault",
       [](Boot& r) { r.end().aside[kDel] = Files({{"app_data/sound/click.wav", 13}}, {"app_data"}); }, sw::kAside,
       "part of what was set aside, for the next boot to remove", nullptr},
      {"a part of the update folder set aside, without a fault",
       [](Boot& r) {
         // The same leftover as in the row before keeps its class, but with no fault to excuse it
         // the boot should have removed it.
         r.NoFault();
         r.end().aside[kDel] = Files({{"app_data/sound/click.wav", 13}}, {"app_data"});
       },
       sw::kAside, "part of what was set aside, for the next boot to remove", "left what it set aside, not removed"},
      {"the update folder left, without a fault", [](Boot& r) {
         r.NoFault();
         r.end().update = Files({{"r7nk_140416.bin", 30}});
       },
       sw::kUpdate, "left, without a package", "a boot without a fault left the update folder"},
      {"another name set aside holding what the update folder never held",
       [](Boot& r) { r.end().aside["r718c-update.old"] = Files({{"x.dat", 5}}); }, sw::kAside, "",
       "\\flashdisk holds what neither the update folder nor an entry set aside held (r718c-update.old)"},
      {"a leftover no boot can remove, without a fault",
       [](Boot& r) {
         r.NoFault();
         // The leftover is there before and after the clean boot as well, so a run that leaves it
         // does no worse than the clean one.
         r.ref.before.aside[kDel] = r.ref.clean.aside[kDel] = Files({{"deep/path/file.dat", 7}});
         r.end().aside = r.ref.before.aside;
       },
       sw::kAside, "as the boot found it", nullptr},
      {"a plain file at the aside name, without a fault",
       [](Boot& r) {
         r.NoFault();
         r.ref.before.aside[kDel] = r.ref.clean.aside[kDel] = PlainFile(8);
         r.end().aside = r.ref.before.aside;
       },
       sw::kAside, "as the boot found it", nullptr},
      // identity
      {"a MAC address file kept", [](Boot& r) {
         // The TOC keeps its old address and the file still holds the new one, so the next boot
         // can finish the change.
         r.end().mac = kOldMac;
         MacFile(r.end(), kNewMac);
       },
       sw::kIdentity, "unchanged, the MAC address file kept for the next boot", nullptr},
      {"TOC lost, the MAC address file kept", [](Boot& r) {
         TocLost(r.end());
         r.end().sysInfo = {{kSys, kOldMac}};
         MacFile(r.end(), kNewMac);
       },
       sw::kIdentity, "not in the TOC (TOC lost)", nullptr},
      {"TOC lost, the MAC address file holding another address", [](Boot& r) {
         // The clean boot ends with kNewMac. The .sys has only the old address and the file a
         // foreign one, so the address that counts is gone, even though the name of the .sys still
         // gives the serial number.
         TocLost(r.end());
         r.end().sysInfo = {{kSys, kOldMac}};
         MacFile(r.end(), kOtherMac);
       },
       sw::kIdentity, "", "the identity is stored nowhere"},
      {"TOC lost, the right .sys holding the new address", [](Boot& r) {
         TocLost(r.end());
       },
       sw::kIdentity, "not in the TOC (TOC lost)", nullptr},
      {"TOC lost, the right .sys holding another address", [](Boot& r) {
         TocLost(r.end());
         r.end().sysInfo = {{kSys, kOtherMac}};
       },
       sw::kIdentity, "", "the identity is stored nowhere"},
      {"serial number pending in the .sys name, MAC address in the TOC", [](Boot& r) {
         r.end().serial = kNoSerial;
       },
       sw::kIdentity, "not in the TOC yet, the system-information file holds it", nullptr},
      {"serial number pending, the MAC address nowhere", [](Boot& r) {
         // The end state starts as the clean one, without a MAC address file. With the TOC's
         // address cleared and the old one in the .sys, nothing holds kNewMac.
         r.end().serial = kNoSerial;
         r.end().mac = kNoMac;
         r.end().sysInfo = {{kSys, kOldMac}};
       },
       sw::kIdentity, "", changed},
      {"the MAC address of a stale .sys, no MAC address file", [](Boot& r) {
         // Without a MAC address file the TOC's kOldMac is the right address, and the clean boot
         // mends the .sys from it. This run went the other way and took kOtherMac from the .sys
         // into the TOC.
         NoMacFile(r.ref.before);
         r.ref.before.sysInfo = {{kSys, kOtherMac}};
         r.ref.clean.mac = kOldMac;
         r.ref.clean.sysInfo = {{kSys, kOldMac}};
         r.end() = r.ref.clean;
         r.end().mac = kOtherMac;
         r.end().sysInfo = r.ref.before.sysInfo;
       },
       sw::kIdentity, "", changed},
      {"the MAC address of a stale .sys, the MAC address file kept", [](Boot& r) {
         // Keeping the file excuses a TOC that still has its old address, but not one that took a
         // third address from the .sys.
         r.ref.before.sysInfo = {{kSys, kOtherMac}};
         r.end().mac = kOtherMac;
         MacFile(r.end(), kNewMac);
       },
       sw::kIdentity, "", changed},
      {"a lost TOC takes the serial number of a stale .sys name", [](Boot& r) {
         StaleName(r.ref);
         r.end().sysInfo = r.ref.clean.sysInfo;
         // The digits 2222222222 of the stale name, one per byte from byte 6 on. The row is
         // accepted because the device held that .sys before; further down, the same number from a
         // .sys it did not hold is a changed identity.
         r.end().serial = "00000000000002020202020202020202";
       },
       sw::kIdentity, "serial number from the name of a stale system-information file", nullptr},
      {"TOC lost, the serial number only in a stale .sys name", [](Boot& r) {
         StaleName(r.ref);
         r.end().sysInfo = r.ref.clean.sysInfo;
         TocLost(r.end());
       },
       sw::kIdentity, "not in the TOC (TOC lost), the system-information file named by another serial number", nullptr},
      {"TOC lost, the serial number only in a stale .sys name, the MAC address in its file", [](Boot& r) {
         // The .sys under the stale name has just the old address here, so the MAC address file is
         // what keeps the new one; the next row drops that file and the identity is lost.
         StaleName(r.ref);
         r.end().sysInfo = r.ref.before.sysInfo;
         TocLost(r.end());
         MacFile(r.end(), kNewMac);
       },
       sw::kIdentity, "not in the TOC (TOC lost), the system-information file named by another serial number", nullptr},
      {"TOC lost, the serial number only in a stale .sys name, the MAC address nowhere", [](Boot& r) {
         StaleName(r.ref);
         r.end().sysInfo = r.ref.before.sysInfo;
         TocLost(r.end());
       },
       sw::kIdentity, "", "the identity is stored nowhere"},
      {"a serial number neither the TOC's nor the stale .sys name's", [](Boot& r) {
         StaleName(r.ref);
         r.end().sysInfo = r.ref.clean.sysInfo;
         r.end().serial = "00000000000003030303030303030303";
       },
       sw::kIdentity, "", changed},
      {"another serial number from a .sys the device did not hold", [](Boot& r) {
         r.end().sysInfo = {{"k3_2222222222.sys", kNewMac}};
         r.end().serial = "00000000000002020202020202020202";
       },
       sw::kIdentity, "", changed},
      {"MAC address only in the .sys, kept there", [](Boot& r) {
         MacInSysOnly(r.ref);
         r.end() = r.ref.clean;
         r.end().mac = kNoMac;
       },
       sw::kIdentity, "unchanged, the system-information file holds the MAC address for the next boot", nullptr},
      {"MAC address only in the .sys, the .sys gone, no MAC address file", [](Boot& r) {
         // ref changed after the constructor copied it, so the end is taken from it again. Then
         // both places that held the address are emptied, and no file is there to bring it back.
         MacInSysOnly(r.ref);
         r.end() = r.ref.clean;
         r.end().mac = kNoMac;
         r.end().sysInfo.clear();
       },
       sw::kIdentity, "", changed},
      {"TOC lost before, the MAC address read back from its own .sys, the MAC address file unread",
       [](Boot& r) {
         // The TOC was lost already, so the boot took the old address from the .sys. The new one
         // went with its file, which the fault kept from being read; that is why this end has a
         // class of its own and no miss.
         r.Fail(Fault::FileRead, "file-read:2 ReadFile file \\flashdisk\\K3_SysInfo\\K3MacAddr");
         TocLost(r.ref.before);
         r.end().mac = kOldMac;
         r.end().sysInfo = {{kSys, kOldMac}};
       },
       sw::kIdentity, "MAC address file consumed unread", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh Boot for each row, since the changes reach into its copy of the reference as well.
    Boot r;
    c.change(r);
    sw::Verdict v;
    sw::JudgeFault(r.ref, r.kind, r.k, r.o, r.lines, v);
    Expect(v, c);
  }
}

// A failed call must be told of, unless the design leaves it silent or nothing came of it.
TEST(JudgeFault, SilentFailures_ToldSilentByDesignOrAsClean) {
  // Each row crosses two facts, whether the log and whether the end match the clean boot. A silent
  // write is excused only if both do; one match alone is a miss.
  struct Silence {
    const char* name;
    Fault kind;
    const char* note;
    bool sameLog;   // the run logged what the clean boot does
    bool sameEnd;   // and ended as it does
    bool missed;
  };
  // The last two rows differ only in the path: testing for the folder itself may fail silently, a
  // search for the images inside it may not.
  const std::vector<Silence> cases = {
      {"a write, told by nothing, the end changed", Fault::NandWrite, "nand-write:3 WriteSector 400", true, false, true},
      {"a write, told by nothing, the log and end as clean", Fault::NandWrite, "nand-write:3 WriteSector 400", true,
       true, false},
      {"a write, the end as clean, the log not", Fault::NandWrite, "nand-write:3 WriteSector 400", false, true, true},
      {"the update folder's presence test", Fault::Find, "find:7 FindFirstFile \\flashdisk\\R718C-Update", false,
       true, false},
      {"a search inside the update folder", Fault::Find, "find:7 FindFirstFile \\flashdisk\\R718C-Update\\*.bin",
       false, true, true},
  };
  for (const Silence& c : cases) {
    SCOPED_TRACE(c.name);
    Boot r;
    r.Fail(c.kind, c.note);
    r.lines.clear();
    r.o.first.sameAsClean = c.sameLog;
    // Puts the old sound back, so the end differs from the clean one in a single folder.
    if (!c.sameEnd) r.end().sound = r.ref.before.sound;
    sw::Verdict v;
    sw::JudgeFault(r.ref, r.kind, r.k, r.o, r.lines, v);
    // Looks for this one message alone, so other rules the run may break do not decide the row.
    EXPECT_EQ(sw::WhyText(v).find("no line in the log") != std::string::npos, c.missed) << Show(v);
  }
}

// ---- a power cut and the next boot -------------------------------------------------------

TEST(JudgePower, HandMadeEnds_ClassAndMissByTheRules) {
  // The class is that of the end after the second boot, but the misses may also come from the cut,
  // as the row with "after the cut" expects.
  const std::vector<Case> cases = {
      {"the next boot ends clean", [](Boot&) {}, sw::kIdentity, "reconciled", nullptr},
      {"the next boot leaves the TOC lost", [](Boot& r) {
         TocLost(r.o.afterSecond);
       },
       sw::kIdentity, "not in the TOC (TOC lost)", "the identity did not survive"},
      {"the next boot does not start the main application", [](Boot& r) { r.o.second.appStarted = false; },
       sw::kLaunch, "not started", "after the next boot, the main application, which the clean boot starts"},
      {"the cut leaves a part of the package in the update folder",
       [](Boot& r) { r.end().update = Files({{"app_data/apps/helper.dll", 12}}, {"app_data", "app_data/apps"}); },
       sw::kIdentity, "reconciled", "after the cut, the update folder holds a part of the package"},
      {"the next boot installs the part the cut left", [](Boot& r) {
         // The chain in full: the cut leaves helper.dll alone in the update folder, the next boot
         // installs just that, and with no main application installed nothing is started.
         r.end().update = Files({{"app_data/apps/helper.dll", 12}}, {"app_data", "app_data/apps"});
         r.o.afterSecond.apps = Files({{"helper.dll", 12}});
         r.o.second.appStarted = false;
       },
       sw::kApps, "partial, proven against a partial package", "after the next boot, \\NAND\\apps holds a part"},
      {"the next boot leaves what the cut set aside", [](Boot& r) {
         // The next boot found the entry, so its class says so, but the device before did not have
         // it: this update made it and had to remove it.
         r.end().aside[kDel] = Files({{"app_data/sound/click.wav", 13}});
         r.o.afterSecond.aside = r.end().aside;
       },
       sw::kAside, "as the boot found it", "left what it set aside, not removed"},
      {"the next boot removes what the cut set aside", [](Boot& r) {
         r.end().aside[kDel] = Files({{"app_data/sound/click.wav", 13}});
       },
       sw::kAside, "removed", nullptr},
      {"a stale .sys restores the identity after a lost TOC",
       [](Boot& r) {
         NoMacFile(r.ref.before);
         r.ref.before.sysInfo = {{kSys, kOtherMac}};
         r.ref.clean.mac = kOldMac;
         r.ref.clean.sysInfo = {{kSys, kOldMac}};
         // The cut falls while the TOC is gone, so the next boot has only the .sys to go by. It
         // restores kOtherMac where the TOC had held kOldMac, and the identity comes out changed.
         r.end() = r.ref.before;
         TocLost(r.end());
         r.o.afterSecond = r.ref.clean;
         r.o.afterSecond.mac = kOtherMac;
         r.o.afterSecond.sysInfo = r.ref.before.sysInfo;
       },
       sw::kIdentity, "", "after the next boot, the identity changed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Boot r;
    // The first boot is cut short and does not reach its end; the second stays a copy of the clean
    // boot unless the row changes it.
    r.o.first.cut = true;
    r.o.first.ended = false;
    c.change(r);
    sw::Verdict cut, next;
    // The cut comes at operation 500 of the 1000 the clean boot counts. Both verdicts are filled,
    // and the rows are checked against the one for the next boot.
    sw::JudgePower(r.ref, 500, r.o, cut, next);
    Expect(next, c);
  }
}

}  // namespace
