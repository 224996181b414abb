#include "tools/sweep_judge.h"

#include <algorithm>
#include <iterator>

namespace tesk::sweep {
namespace {

using sim::Fault;

bool Contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

bool EndsWith(const std::string& s, const std::string& end) {
  return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

// The one system-information file named by another serial number than the TOC's.
constexpr const char* kLostStaleName =
    "not in the TOC (TOC lost), the system-information file named by another serial number";
constexpr const char* kStaleName = "serial number from the name of a stale system-information file";

const std::map<std::string, std::string> kHazards = {
    {"old image recorded over partly rewritten blocks",
     "an OS image write that stops after its first erase leaves the TOC naming the old image over blocks that "
     "no longer hold it"},
    {"new image recorded, the update reported failed",
     "TOC_Write fails when its read-back fails, after the page went in: the new image is recorded while the "
     "boot sounds a failed update and asks for no restart"},
    {"TOC lost", "TOC_Write erases block 5 before it writes the page: stopped between the two, no TOC is left"},
    {"TOC rebuilt from the system-information file",
     "the identity stage starts from the default TOC when its TOC read fails, once or for good, and the MAC "
     "address file or the system-information file then has it written: the identity comes back, the OS image "
     "record is the default one"},
    {"half written", "a boot loader write that stops half way leaves blocks 0-4 mixed"},
    {"new and proven, the old ones still under the backup name",
     "the backup is emptied and removed after the proof, unexamined: a failure or a cut there leaves it, or "
     "what is left of it, beside the new folder"},
    {"new over the old ones, the old files the package lacks still there",
     "the rename that sets the old folder aside is not examined, and a probe that misses the package's apps "
     "skips it: either way the package is copied over the old folder, and its files the package lacks stay"},
    {"the package partly copied over the old ones",
     "a backup left by an earlier boot keeps the rename from setting the old folder aside, and the package is "
     "copied over it: stopped half way, the folder holds old and new files, one of them maybe cut short"},
    {"old under the backup name",
     "from the rename that sets the old folder aside to the proof, and after a fresh copy that fails, the old "
     "applications are under apps_bk and \\NAND\\apps is missing or partial"},
    {"other than package and old content (not proven by design)",
     "only the applications folder is proven: the other content takes what the copy managed"},
    {"MAC address file consumed unread", "the MAC address file is deleted after a failed read as after a good one"},
    {"MAC address from a short read",
     "the MAC address file, or the system-information file where the TOC lacks the MAC address, is read once "
     "for six bytes, and fewer read count as a short file: zeros follow"},
    {"not in the TOC (TOC lost)", "with the TOC lost, the identity lives on in the system-information file only"},
    {"not in the TOC yet, the system-information file holds it",
     "with the TOC unreadable, the system image update records its image in the default TOC, without serial "
     "number and MAC address: until the identity stage takes them from the system-information file, they are "
     "only there"},
    {kLostStaleName,
     "the system-information file keeps its name when the TOC's serial number is another: with the TOC lost, "
     "the serial number lives on only in that name, which is the other one"},
    {kStaleName,
     "the system-information file keeps its name when the TOC's serial number is another: a lost TOC takes the "
     "serial number back from that name"},
    {"taken from the other system-information file",
     "with two system-information files, a lost TOC is restored from whichever the search returns first: the "
     "serial number and MAC address of the other file"},
};

// The applications of a package proven against what was left of it: only a removal of the
// update folder that leaves part of the package can bring it about.
constexpr const char* kPartialProven = "partial, proven against a partial package";

// ---- content -----------------------------------------------------------------------------

// Every file of `part` is in `whole` with the same content.
bool Within(const Folder& part, const Folder& whole) {
  for (const auto& [name, hash] : part.files) {
    auto it = whole.files.find(name);
    if (it == whole.files.end() || it->second != hash) return false;
  }
  return true;
}

bool FromEither(const Folder& f, const Folder& a, const Folder& b) {
  for (const auto& [name, hash] : f.files) {
    auto ia = a.files.find(name);
    auto ib = b.files.find(name);
    if (!(ia != a.files.end() && ia->second == hash) && !(ib != b.files.end() && ib->second == hash)) return false;
  }
  return true;
}

// The files of `f` that are neither in `a` nor in `b` with their content, though `a` has the name.
size_t CutShort(const Folder& f, const Folder& a, const Folder& b) {
  size_t n = 0;
  for (const auto& [name, hash] : f.files) {
    auto ia = a.files.find(name);
    auto ib = b.files.find(name);
    if ((ia != a.files.end() && ia->second == hash) || (ib != b.files.end() && ib->second == hash)) continue;
    n += ia != a.files.end() ? 1 : 1000;
  }
  return n;
}

// The applications of the package in an update folder as the state holds it.
Folder PackageApps(const State& s) {
  Folder f;
  const std::string prefix = "app_data/apps/";
  for (const auto& [name, hash] : s.update.files)
    if (name.rfind(prefix, 0) == 0) f.files[name.substr(prefix.size())] = hash;
  f.exists = s.update.exists;
  return f;
}

// What of the update folder the package detection takes for a package: APP_DATA and all under it.
Folder PackagePart(const Folder& update) {
  auto inPackage = [](const std::string& name) { return name == "app_data" || name.rfind("app_data/", 0) == 0; };
  Folder f;
  f.exists = update.exists;
  for (const auto& [name, hash] : update.files)
    if (inPackage(name)) f.files[name] = hash;
  for (const std::string& d : update.dirs)
    if (inPackage(d)) f.dirs.insert(d);
  return f;
}

std::string Describe(const Folder& f) {
  if (f.plain) return "a plain file";
  if (!f.exists) return "missing";
  std::string out;
  for (const auto& [name, hash] : f.files) out += (out.empty() ? "" : ", ") + name;
  return out.empty() ? "empty" : out;
}

// `package`: the applications of the package the boot found. A backup the device held before
// (a leftover of an earlier boot) may stay as long as the old applications do.
std::string AppsClass(const Reference& ref, const State& s, const Folder& package) {
  const Folder& fresh = ref.clean.apps;
  const Folder& old = ref.before.apps;
  const bool backupOld = s.backup.exists && s.backup.files == old.files;
  // Over a folder the rename could not set aside, a failed proof empties it for a fresh copy:
  // then the package alone is there.
  const Folder whole = PackageApps(ref.before);
  const bool proven = s.apps == fresh || (s.apps.exists && !whole.files.empty() && s.apps.files == whole.files);
  if (proven) {
    if (s.backup == ref.clean.backup) return "new and proven";
    return FromEither(s.backup, old, ref.before.backup) ? "new and proven, the old ones still under the backup name"
                                                        : "";
  }
  if (s.apps == old && s.backup == ref.before.backup) return "old";
  if (backupOld) return "old under the backup name";
  if (s.apps.exists && s.backup == ref.before.backup && FromEither(s.apps, fresh, old)) {
    if (Within(fresh, s.apps)) return "new over the old ones, the old files the package lacks still there";
    if (s.apps.files == package.files) return kPartialProven;
  }
  // A backup left by an earlier boot keeps the old folder from being set aside: a copy over it
  // that stops leaves old and new files, and at most the one file it was copying cut short.
  if (s.apps.exists && ref.before.backup.exists && s.backup == ref.before.backup && CutShort(s.apps, fresh, old) <= 1)
    return "the package partly copied over the old ones";
  return "";
}

// A content folder the package fills without proof, or the package's loose files under \NAND.
// Nothing when the package leaves it alone and so did the boot.
std::string ContentClass(const Folder& before, const Folder& clean, const Folder& now) {
  if (before == clean && now == before) return "";
  if (now == clean) return "as the package";
  if (now == before) return "as before";
  return "other than package and old content (not proven by design)";
}

// `start`: the device as this boot found it. Nothing when there was no update folder and is none.
std::string UpdateClass(const State& start, const State& s) {
  if (!s.update.exists && !s.update.plain) return start.update.exists || start.update.plain ? "removed" : "";
  const Folder now = PackagePart(s.update);
  if (now.files.empty() && now.dirs.empty()) return "left, without a package";
  if (now == PackagePart(start.update)) return "left, the package whole for the next boot";
  return "";
}

// Each entry set aside holds only what the update folder or an entry set aside held when this
// boot started: what a removal stopped half way leaves for the next boot to remove.
std::string AsideClass(const State& start, const State& s) {
  if (s.aside == start.aside) return s.aside.empty() ? "" : "as the boot found it";
  if (s.aside.empty()) return "removed";
  auto held = [&](const std::string& rel, uint64_t hash) {
    if (auto it = start.update.files.find(rel); it != start.update.files.end() && it->second == hash) return true;
    return std::any_of(start.aside.begin(), start.aside.end(), [&](const auto& a) {
      auto it = a.second.files.find(rel);
      return it != a.second.files.end() && it->second == hash;
    });
  };
  for (const auto& [name, f] : s.aside)
    for (const auto& [rel, hash] : f.files)
      if (!held(rel, hash)) return "";
  return "part of what was set aside, for the next boot to remove";
}

// ---- identity ----------------------------------------------------------------------------

bool AllZero(const std::string& hex) { return hex.find_first_not_of('0') == std::string::npos; }

// An identity in the TOC: a serial number or a MAC address that is not all zero.
bool HasIdentity(const State& s) { return s.tocValid && (!AllZero(s.serial) || !AllZero(s.mac)); }

std::string Fold(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return s;
}

// The folded name of the system-information file that the serial number (in hex, 16 bytes) gives.
std::string SysInfoName(const std::string& serial) {
  std::string name = "k3_";
  for (size_t i = 6; i < 16 && 2 * i + 1 < serial.size(); ++i) {
    const int value = std::stoi(serial.substr(2 * i, 2), nullptr, 16);
    name += char(value >= 10 && value <= 15 ? 'a' + (value - 10) : 48 + value);  // as the shell names it
  }
  return Fold(name + ".sys");
}

// The identity `serial`/`mac` is a system-information file of `s`: its name and its content.
bool InSysInfo(const State& s, const std::string& serial, const std::string& mac) {
  auto it = s.sysInfo.find(SysInfoName(serial));
  return it != s.sysInfo.end() && it->second == mac;
}

// `before`: the device before the boot (for a power cut, before the boot that was cut): its own
// TOC, system-information files and MAC address file. `fault`: the note of the fault the boot
// met, empty when none. An identity missing from the TOC must live on where the next boot takes
// it from: the serial number in the name of a system-information file, the MAC address in that
// file or in the MAC address file still to apply. Without one to keep, none is kept.
std::string IdentityClass(const State& before, const State& clean, const State& s, const std::string& fault) {
  if (!HasIdentity(s) && !HasIdentity(before) && !HasIdentity(clean)) return "none, as before";
  const auto sys = HasIdentity(clean) ? s.sysInfo.find(SysInfoName(clean.serial)) : s.sysInfo.end();
  const bool sysSerial = sys != s.sysInfo.end();
  const bool sysMac = sysSerial && sys->second == clean.mac;
  // Two absent files keep nothing.
  const bool macFileKept = before.macFile && s.macFile && s.macFileBytes == before.macFileBytes;
  // Each part of the identity a clean boot ends with lives on somewhere, or is none.
  const bool serialLives = AllZero(clean.serial) || sysSerial;
  const bool macLives = AllZero(clean.mac) || sysMac || macFileKept;
  const bool macFileFault = Contains(fault, "K3MacAddr");
  const bool consumedUnread = macFileFault && Contains(fault, "file-read:") && before.macFile && !s.macFile;
  // The one system-information file, named by another serial number than the TOC's: its name is
  // kept as it is, and a lost TOC takes that serial number back.
  const bool staleName = HasIdentity(clean) && s.sysInfo.size() == 1 && before.sysInfo.size() == 1 &&
                         s.sysInfo.begin()->first == before.sysInfo.begin()->first && !sysSerial;
  if (!s.tocValid) {
    if (serialLives && consumedUnread) return "MAC address file consumed unread";
    if (staleName && (s.sysInfo.begin()->second == clean.mac || macFileKept)) return kLostStaleName;
    return serialLives && macLives ? "not in the TOC (TOC lost)" : "";
  }
  const bool twoSys = s.sysInfo.size() > 1 && InSysInfo(s, s.serial, s.mac);
  if (s.serial != before.serial && s.serial != clean.serial) {
    if (twoSys) return "taken from the other system-information file";
    if (staleName && InSysInfo(s, s.serial, s.mac) && s.mac == clean.mac) return kStaleName;
    const bool macPending = s.mac == clean.mac || macFileKept || (AllZero(s.mac) && sysMac);
    return AllZero(s.serial) && sysSerial && macPending ? "not in the TOC yet, the system-information file holds it"
                                                        : "";
  }
  if (s.mac == clean.mac) {
    if (s.macFile && !clean.macFile) return "TOC reconciled, the MAC address file still there";
    return s.sysInfo == clean.sysInfo ? "reconciled" : "TOC reconciled, the system-information file behind";
  }
  // Either file is read once for six bytes: a short read of the system-information file where
  // the TOC lacks the MAC address gives it zeros too.
  if ((macFileFault || Contains(fault, "\\NAND\\K3_")) && Contains(fault, "file-short-read:"))
    return "MAC address from a short read";
  // The MAC address the device had: the TOC's, or where the TOC held none, the one in the
  // system-information file its serial number names. Another file's is not the device's.
  const bool tocHadMac = before.tocValid && !AllZero(before.mac);
  const bool macBefore = s.mac == before.mac || (!tocHadMac && InSysInfo(before, s.serial, s.mac));
  if (macBefore) {
    if (macFileKept) return "unchanged, the MAC address file kept for the next boot";
    if (!before.macFile && !s.macFile && macLives)
      return "unchanged, the system-information file holds the MAC address for the next boot";
    if (consumedUnread) return "MAC address file consumed unread";
  }
  if (twoSys) return "taken from the other system-information file";
  return "";
}

std::string LaunchClass(const BootReport& boot) {
  if (boot.appStarted) return "started";
  return boot.testStarted ? "function test program started in its place" : "not started";
}

// ---- the rules of an end state ------------------------------------------------------------

void SetClass(Verdict& v, const char* aspect, const std::string& cls) {
  if (!cls.empty()) v.ends[aspect] = cls;
}

// The end state of a device, aspect by aspect; a rule broken for each aspect no class takes.
// `start`: the device as this boot found it; `package`: the applications of the package there.
// `fault`: the note of the fault the boot met, empty when none.
void Classify(const Reference& ref, const State& start, const State& s, const BootReport& boot, Verdict& v,
              const std::string& fault) {
  const std::string os = [&]() -> std::string {
    if (!s.tocValid) return ref.before.tocValid ? "TOC lost" : "no TOC, as before";
    if (s.slot3 == ref.before.slot3 && s.osRead == ref.before.osRead && s.os == ref.before.os)
      return "old image still recorded";  // also where the update brings no OS image
    if (s.slot3 == ref.clean.slot3 && s.osRead == ref.clean.osRead && s.os == ref.clean.os) return "new image recorded";
    if (s.slot3 == ref.before.slot3) return "old image recorded over partly rewritten blocks";
    if (s.slot3Default) return "TOC rebuilt from the system-information file";
    return "";
  }();
  v.ends[kOs] = os;
  if (os.empty()) v.why.push_back("the TOC names neither the old nor the new OS image, nor a rebuilt one");
  v.ends[kBootLoader] = s.boot == ref.clean.boot ? "new" : s.boot == ref.before.boot ? "old" : "half written";

  const std::string apps = AppsClass(ref, s, PackageApps(start));
  v.ends[kApps] = apps;
  if (apps.empty())
    v.why.push_back("\\NAND\\apps is neither old nor new nor a part of them (" + Describe(s.apps) + "; apps_bk " +
                    Describe(s.backup) + ")");
  if (apps == kPartialProven)
    v.why.push_back("\\NAND\\apps holds a part of the package, proven against what the update folder's removal "
                    "left of it (" + Describe(s.apps) + ")");
  SetClass(v, kSound, ContentClass(ref.before.sound, ref.clean.sound, s.sound));
  SetClass(v, kLumhelp, ContentClass(ref.before.lumhelp, ref.clean.lumhelp, s.lumhelp));
  SetClass(v, kManual, ContentClass(ref.before.manual, ref.clean.manual, s.manual));
  SetClass(v, kOther, ContentClass(ref.before.other, ref.clean.other, s.other));

  const std::string update = UpdateClass(start, s);
  if (update.empty() && (s.update.exists || s.update.plain)) {
    v.ends[kUpdate] = "";
    v.why.push_back("the update folder holds a part of the package, which the next boot installs in part (" +
                    Describe(PackagePart(s.update)) + ")");
  }
  SetClass(v, kUpdate, update);
  const std::string aside = AsideClass(start, s);
  if (aside.empty() && s.aside != start.aside) {
    v.ends[kAside] = "";
    std::string names;
    for (const auto& [name, f] : s.aside) names += (names.empty() ? "" : ", ") + name;
    v.why.push_back("\\flashdisk holds what neither the update folder nor an entry set aside held (" + names + ")");
  }
  SetClass(v, kAside, aside);

  v.ends[kIdentity] = IdentityClass(ref.before, ref.clean, s, fault);
  if (v.ends[kIdentity].empty()) {
    if (!s.tocValid)
      v.why.push_back("the identity is stored nowhere: no TOC, and no system-information file holds it");
    else
      v.why.push_back("the identity changed: serial " + s.serial + ", MAC " + s.mac);
  }
  v.ends[kLaunch] = LaunchClass(boot);
}

// A boot that met no fault and ended removes the update folder and what it set aside, as the
// clean boot does: only what the device held set aside before and no boot can remove may stay.
void FaultFree(const Reference& ref, const State& s, Verdict& v) {
  if ((s.update.exists || s.update.plain) && !(ref.clean.update.exists || ref.clean.update.plain))
    v.why.push_back("a boot without a fault left the update folder (" + Describe(s.update) + ")");
  for (const auto& [name, f] : s.aside) {
    const auto was = ref.before.aside.find(name);
    if (was == ref.before.aside.end() || !Within(f, was->second) || f.plain != was->second.plain)
      v.why.push_back("a boot without a fault left what it set aside, not removed (" + name + ": " + Describe(f) + ")");
  }
}

bool TellsOfFailure(const std::string& line) {
  static const char* kWords[] = {"fail", "error", "not match", "cannot", "bad block", "not exist", "false",
                                 "good blocks", "too few", "too long", "does not fit", "no usable", "larger than"};
  const std::string l = Fold(line);
  return std::any_of(std::begin(kWords), std::end(kWords), [&](const char* w) { return Contains(l, w); });
}

// Failed calls whose failure the shell does not report, as designed: the call, and why.
struct Silent {
  Fault kind;
  const char* call;    // a part of the fault's note
  bool whole = false;  // the note ends with the call: a path and no more
  const char* why = "";
};
const Silent kSilent[] = {
    {Fault::Delete, "DeleteFile \\flashdisk\\R718C-Update\\R7nk_", false, "the written image file's deletion is not checked"},
    {Fault::Delete, "DeleteFile \\flashdisk\\K3_SysInfo\\K3MacAddr", false, "the MAC address file's deletion is not checked"},
    {Fault::Delete, "DeleteFile \\flashdisk\\BINFS_CHECK.log", false, "the BINFS log's deletion is not checked"},
    {Fault::Folder, "RemoveDirectory \\flashdisk\\K3_SysInfo", false, "the MAC address folder's removal is not checked"},
    {Fault::Folder, "RemoveDirectory \\NAND\\apps_bk", false, "the backup's removal is not examined"},
    {Fault::Folder, "RemoveDirectory \\NAND\\apps", false, "the removals around a restore are not examined"},
    {Fault::Folder, "CreateDirectory ", false, "a folder the copy or proof makes may exist: the result is ignored"},
    {Fault::Rename, "MoveFile \\NAND\\apps", false, "the renames of the applications folder are not examined"},
    {Fault::Attributes, "SetFileAttributes ", false, "the attributes set before a delete are not looked at"},
    {Fault::Copy, "CopyFileEx ", false, "a failed file copy is tried once more and is not logged by itself"},
    {Fault::FileOpen, "CreateFile \\NAND\\APPS\\LumTask.exe", false, "the main application is looked for 20 times"},
    {Fault::Find, "FindFirstFile \\windows\\R718CFunctionTest.exe", false, "the function test program is looked for 20 times"},
    {Fault::FileOpen, "CreateFile \\flashdisk\\BINFS_CHECK.log", false, "a BINFS log that cannot be opened is not written"},
    {Fault::FileWrite, "WriteFile file \\flashdisk\\BINFS_CHECK.log", false, "the BINFS log's write is not checked"},
    {Fault::Find, "FindFirstFile flashdisk", false, "the flash disk is probed up to 29 times"},
    {Fault::Find, "FindFirstFile \\flashdisk\\K3_SysInfo\\K3MacAddr", false, "a MAC address file not found waits"},
    {Fault::Find, "FindFirstFile \\flashdisk\\R718C-Update\\APP_DATA\\", false, "a content folder not found is not in the package"},
    {Fault::Find, "FindFirstFile \\flashdisk\\R718C-Del.", false, "a removed update folder not found is not left over"},
    {Fault::Find, "FindFirstFile \\flashdisk\\R718C-Update.del", false, "a removed update folder not found is not left over"},
    {Fault::Find, "FindFirstFile \\flashdisk\\R718C-Update\\APP_DEL", false, "a hidden package not found is not left over"},
    {Fault::Find, "FindFirstFile \\flashdisk\\R718C-Update", true,
     "the update folder's presence test after a refused rename: a failed search is absent"},
    {Fault::Find, "*.*", false, "a tree operation takes a folder it cannot search for an empty one"},
    {Fault::FindNext, "", false, "a search that ends early ends the loop over it as its last entry does"},
    {Fault::DriverOpen, "CreateFile PCD1:", false, "peripheral controls report nothing"},
    {Fault::DriverOpen, "CreateFile BRL1:", false, "a display that cannot be opened only silences the progress"},
    {Fault::DriverControl, "DeviceIoControl BRL1:", false, "the progress line's control is not checked"},
    {Fault::DriverControl, "RESTART_REQUEST", false, "the restart request fails silently"},
    {Fault::Store, "OpenStore", false, "a store that cannot be opened ends the BINFS check silently"},
    {Fault::ProgramStart, "CreateProcess ", false, "a failed start has no line of its own"},
    {Fault::FileShortRead, "K3MacAddr", false, "a short read of the MAC address file is taken for a short file"},
    {Fault::FileShortRead, "\\NAND\\K3_", false,
     "a short read of the system-information file reads as another MAC address, which the TOC's then replaces"},
};

bool SilentByDesign(Fault kind, const std::string& note, const Reference& ref, const BootReport& run) {
  for (const Silent& s : kSilent)
    if (s.kind == kind && (s.whole ? EndsWith(note, s.call) : Contains(note, s.call))) return true;
  // RequestReboot opens the power driver without a line; the other three opens have one.
  return kind == Fault::DriverOpen && Contains(note, "CreateFile PWR1:") && ref.cleanBoot.restart && !run.restart;
}

void MainApplicationStarted(const Reference& ref, const BootReport& boot, Verdict& v) {
  if (ref.cleanBoot.appStarted && !boot.appStarted && !boot.testStarted)
    v.why.push_back("the main application, which the clean boot starts, was not started");
}

}  // namespace

const std::vector<const char*>& Aspects() {
  static const std::vector<const char*> aspects{kOs,    kBootLoader, kApps,  kSound,    kLumhelp, kManual,
                                                kOther, kUpdate,     kAside, kIdentity, kLaunch};
  return aspects;
}

const std::map<std::string, std::string>& Hazards() { return kHazards; }

// A call that fails in a clean boot too, leaving the same report and the same device, has
// nothing new to tell.
void JudgeFault(const Reference& ref, Fault kind, uint64_t k, const Outcome& o, const std::vector<std::string>& lines,
                Verdict& v) {
  const uint64_t count = ref.cleanBoot.calls.count(int(kind)) != 0 ? ref.cleanBoot.calls.at(int(kind)) : 0;
  if (k <= count && o.first.fired.empty()) v.why.push_back("the fault did not fire: the boot made fewer such calls");
  if (k > count && !o.first.fired.empty()) v.why.push_back("the fault fired: the boot made a call more than a clean one");
  if (!o.first.held.empty()) v.why.push_back("left held: " + o.first.held);
  const std::string note = o.first.fired.empty() ? std::string() : o.first.fired.front();
  if (!note.empty()) {
    const bool told = std::any_of(lines.begin(), lines.end(), TellsOfFailure);
    const bool asClean = o.first.sameAsClean && o.afterFirst == ref.clean;
    if (!told && !asClean && !SilentByDesign(kind, note, ref, o.first))
      v.why.push_back("no line in the log or on standard output tells of the failed call (" + note + ")");
  }
  Classify(ref, ref.before, o.afterFirst, o.first, v, note);
  if (note.empty() && o.first.ended) FaultFree(ref, o.afterFirst, v);
  // A refused start is the fault itself.
  if (kind != Fault::ProgramStart) MainApplicationStarted(ref, o.first, v);
  if (v.ends[kOs] == "new image recorded" &&
      std::find(lines.begin(), lines.end(), "*********************[TeskShell]UpdateSystemImage -- 0 \r\n") != lines.end())
    v.ends[kOs] = "new image recorded, the update reported failed";
}

void JudgePower(const Reference& ref, uint64_t k, const Outcome& o, Verdict& cut, Verdict& next) {
  if (k <= ref.cleanBoot.operations && !o.first.cut) next.why.push_back("the power was not cut");
  if (k > ref.cleanBoot.operations && o.first.cut) next.why.push_back("the power was cut: the boot made more operations");
  if (!o.first.held.empty()) next.why.push_back("the cut boot left held: " + o.first.held);
  if (!o.second.held.empty()) next.why.push_back("the next boot left held: " + o.second.held);
  // What the cut leaves must be a named state too: the boot loader starts what the TOC names
  // before the shell can mend anything.
  Classify(ref, ref.before, o.afterFirst, o.first, cut, "");
  if (!o.first.cut && o.first.ended) FaultFree(ref, o.afterFirst, cut);
  cut.ends.erase(kLaunch);  // the launch is the boot's last step: a cut boot never gets there
  for (auto& [aspect, cls] : cut.ends)
    if (cls.empty()) cls = "other";
  for (const auto& w : cut.why) next.why.push_back("after the cut, " + w);
  cut.why.clear();
  const size_t general = next.why.size();
  Classify(ref, o.afterFirst, o.afterSecond, o.second, next, "");
  if (o.second.ended) FaultFree(ref, o.afterSecond, next);
  MainApplicationStarted(ref, o.second, next);
  for (size_t i = general; i < next.why.size(); ++i) next.why[i] = "after the next boot, " + next.why[i];
  if (next.ends[kIdentity].rfind("not in the TOC (TOC lost)", 0) == 0)
    next.why.push_back("the identity did not survive: the TOC the next boot leaves holds none");
}

std::vector<std::string> NewLines(const BootReport& clean, const BootReport& run) {
  std::map<std::string, long> seen;
  for (const auto& l : clean.log) ++seen[l];
  for (const auto& l : clean.out) ++seen[l];
  std::vector<std::string> out;
  auto take = [&](const std::string& l) {
    if (--seen[l] < 0) out.push_back(l);
  };
  for (const auto& l : run.log) take(l);
  for (const auto& l : run.out) take(l);
  return out;
}

void Count(Tally& tally, const Verdict& v) {
  for (const auto& [aspect, cls] : v.ends)
    if (!cls.empty()) ++tally[aspect][cls];
}

void CountHazards(std::map<std::string, uint64_t>& hazards, const Verdict& v) {
  for (const auto& [aspect, cls] : v.ends)
    if (kHazards.count(cls) != 0) ++hazards[std::string(aspect) + ": " + cls];
}

std::string EndText(const Verdict& v) {
  std::string out;
  for (const char* aspect : Aspects())
    if (auto it = v.ends.find(aspect); it != v.ends.end())
      out += (out.empty() ? "" : "; ") + std::string(aspect) + ": " + (it->second.empty() ? "?" : it->second);
  return out;
}

std::string WhyText(const Verdict& v) {
  std::string why;
  for (const auto& w : v.why) why += (why.empty() ? "" : "; ") + w;
  return why;
}

}  // namespace tesk::sweep
