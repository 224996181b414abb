/*
 * Boots a simulated device many times, each run with one injected fault or one power cut, and
 * judges what each run leaves against a boot with neither. SweepFaults and SweepPower both lock
 * and describe the device folder with LoadBaseline, take the reference boot with Prepare, then
 * pass a list of points to InChildren. Each child process works on its own copy of the files and a
 * private mapping of the chip, and sends its Outcome through a pipe as a flat string. The parent
 * decodes and judges the reports in whatever order they finish, so the misses are sorted at the
 * end. The shell keeps its state in globals, so ResetShellState comes before each use of it.
 */
#include "tools/sweep.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <optional>
#include <thread>

#include "common/common.h"
#include "flash/flash.h"
#include "osupdate/osupdate.h"
#include "sim/folder.h"
#include "sim/nand.h"
#include "startup/startup.h"
#include "toc/toc.h"
#include "tools/commands.h"
#include "tools/device_files.h"
#include "tools/device_lock.h"
#include "tools/interrupt.h"
#include "tools/package.h"

namespace tesk::sweep {
namespace {

namespace fs = std::filesystem;
using sim::Fault;

// ---- small helpers -----------------------------------------------------------------------

// FNV-1a over eight bytes at a time: an image of 44 MB is hashed at every state read.
uint64_t Fnv(const uint8_t* p, size_t n, uint64_t h = 1469598103934665603ull) {
  // The hash so far can be passed as h to chain several buffers. Words are taken in the host's
  // byte order, so a hash compares only with others made on the same kind of machine.
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    h = (h ^ w) * 1099511628211ull;
    // The multiplication carries changes upward only; the shift brings high bits back down before
    // the next word.
    h ^= h >> 29;
  }
  // The bytes left after the last whole word: for n = 20, two words above and four bytes here.
  for (; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
  // The length goes in last, so even an empty buffer changes h.
  return (h ^ n) * 1099511628211ull;
}

// Two digits a byte, high half first: 0x0A gives "0a".
std::string HexBytes(const uint8_t* p, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

// ASCII letters only; other bytes, those of UTF-8 sequences included, stay as they are.
std::string Fold(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return s;
}

// Opened at its end so that tellg gives the size. A file that cannot be opened comes back empty
// and a short read is cut to what arrived; neither is reported, so an unreadable file hashes like
// an empty one.
Bytes ReadAll(const fs::path& file) {
  std::ifstream in(file, std::ios::binary | std::ios::ate);
  Bytes out(in ? size_t(in.tellg()) : 0);
  in.seekg(0);
  in.read(reinterpret_cast<char*>(out.data()), std::streamsize(out.size()));
  out.resize(in ? out.size() : size_t(in.gcount()));
  return out;
}

// A folder made with mkdtemp, removed with everything in it at the end.
class ScratchDir {
 public:
  // mkdtemp writes the final name over the X's in templ, which must therefore be a writable
  // string. Signals stay held until guard_ has the path, so that none arrives while the folder
  // exists unrecorded.
  explicit ScratchDir(const std::string& prefix) {
    std::string templ = (fs::temp_directory_path() / (prefix + "XXXXXX")).string();
    const SignalsHeld held;
    if (::mkdtemp(templ.data()) == nullptr) throw Failure{"cannot make a temporary folder in " + fs::temp_directory_path().string()};
    path_ = templ;
    guard_ = Temporary(path_);
  }
  // The error code keeps a failed removal from throwing out of a destructor. guard_ is destroyed
  // after this body, so it covers the folder until the removal has been tried.
  ~ScratchDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  // A copy would remove the same folder a second time, while the other owner may still use it.
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
  Temporary guard_;
};

// ---- the device's state, as the next boot finds it ---------------------------------------

// `dirs`: keep the subfolders too, where an empty one counts (a package folder is found by its name).
Folder ReadFolder(const fs::path& host, bool dirs = false) {
  // Tells four cases apart: nothing there (both flags false), a regular file (plain, its hash
  // under the empty name), an empty folder (exists, no files) and a filled one. Names are folded,
  // so two that differ only in ASCII case share one entry.
  Folder f;
  std::error_code ec;
  if (host.empty()) return f;
  if (fs::is_regular_file(host, ec)) {
    const Bytes b = ReadAll(host);
    f.plain = true;
    f.files[""] = Fnv(b.data(), b.size());
    return f;
  }
  if (!fs::is_directory(host, ec)) return f;
  f.exists = true;
  // The iterator does not enter linked folders, though a link to a regular file is hashed as its
  // target. An error while walking ends the walk, and what was found so far is returned.
  for (auto it = fs::recursive_directory_iterator(host, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string rel = Fold(it->path().lexically_relative(host).generic_string());
    if (dirs && it->is_directory(ec)) f.dirs.insert(rel);
    if (!it->is_regular_file(ec)) continue;
    const Bytes b = ReadAll(it->path());
    f.files[rel] = Fnv(b.data(), b.size());
  }
  return f;
}

// The folders of \NAND that the state holds apart.
constexpr const char* kNandFolders[] = {"apps", "apps_bk", "sound", "lumhelp", "manual"};

// Read through the shell's own calls on `d`, a device with its power on and no fault to come:
// what the next boot would find.
State ReadState(sim::Device& d) {
  // The boot area is hashed straight from the chip's raw pages, chained through h, so it needs
  // neither a valid TOC nor the shell.
  State s;
  uint64_t h = 1469598103934665603ull;
  for (uint32_t p = 0; p < EBOOT_BLOCKS * PAGES_PER_BLOCK; ++p) h = Fnv(d.nand().page(p), sim::kPageRaw, h);
  s.boot = h;
  {
    sim::ScopedInstall installed(d);
    ResetShellState();
    HANDLE hFlash = CreateFile(FLASH_DEVICE_NAME, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (hFlash != INVALID_HANDLE_VALUE) {
      if (TOC_Read(hFlash)) {
        // A copy, because TOC_Init below works on the same global and would replace the values
        // read from the chip.
        const TOC toc = g_State.g_TOC;
        s.tocValid = true;
        s.slot3 = Fnv(reinterpret_cast<const uint8_t*>(&toc.id[NK_SLOT]), sizeof(ImageDescriptor));
        s.serial = HexBytes(toc.BootCfg.SerialNumber, sizeof(toc.BootCfg.SerialNumber));
        s.mac = HexBytes(reinterpret_cast<const uint8_t*>(toc.BootCfg.MacAddress), sizeof(toc.BootCfg.MacAddress));
        Bytes image;
        std::string error;
        // os is set whether or not the extraction succeeds; osRead tells a hash of the whole image
        // from one of whatever was left in the buffer.
        s.osRead = ExtractOsImage(hFlash, image, error);
        s.os = Fnv(image.data(), image.size());
        // Has to follow everything that needs the chip's TOC. The fresh slot descriptor is then
        // hashed like the stored one, so slot3Default is true when the two hashes agree.
        TOC_Init();
        s.slot3Default =
            s.slot3 == Fnv(reinterpret_cast<const uint8_t*>(&g_State.g_TOC.id[NK_SLOT]), sizeof(ImageDescriptor));
      }
      CloseHandle(hFlash);
    }
  }
  if (!s.tocValid) {
    // A TOC that cannot be read holds no serial number and no MAC address: all zero, as the
    // default one the shell then takes.
    s.serial = std::string(2 * sizeof(BootCfg::SerialNumber), '0');
    // Two zeros for each byte, the length HexBytes gives for the real field, so this compares
    // equal to an address that is stored as zeros.
    s.mac = std::string(2 * sizeof(BootCfg::MacAddress), '0');
  }
  s.apps = ReadFolder(sim::HostPath(d, u"\\NAND\\apps"));
  s.backup = ReadFolder(sim::HostPath(d, u"\\NAND\\apps_bk"));
  s.sound = ReadFolder(sim::HostPath(d, u"\\NAND\\sound"));
  s.lumhelp = ReadFolder(sim::HostPath(d, u"\\NAND\\lumhelp"));
  s.manual = ReadFolder(sim::HostPath(d, u"\\NAND\\manual"));
  s.update = ReadFolder(sim::HostPath(d, u"\\flashdisk\\R718C-Update"), true);
  std::error_code ec;
  const fs::path flashDir = sim::HostPath(d, u"\\flashdisk");
  // Whatever lies directly in \flashdisk is kept by its folded name, loose files too, since
  // ReadFolder accepts either. The update folder, K3_SysInfo and binfs_check.log are left out.
  for (auto it = fs::directory_iterator(flashDir, ec); !flashDir.empty() && !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    const std::string name = Fold(it->path().filename().string());
    if (name != "r718c-update" && name != "k3_sysinfo" && name != "binfs_check.log")
      s.aside[name] = ReadFolder(it->path(), true);
  }
  const fs::path nandDir = sim::HostPath(d, u"\\NAND");
  s.other = ReadFolder(nandDir);
  // Drops from `other` what is held elsewhere: files under the five folders and k3_*.sys files at
  // the top. The slash in the prefix matters: "apps/a.exe" goes, "appsold/a.exe" stays, and
  // apps_bk needs its own entry in the list. erase returns the next iterator, so the loop does not
  // step past an element.
  for (auto it = s.other.files.begin(); it != s.other.files.end();) {
    const std::string& name = it->first;
    const bool kept = name.find('/') == std::string::npos
                          ? !(name.rfind("k3_", 0) == 0 && name.size() >= 4 && name.substr(name.size() - 4) == ".sys")
                          : !std::any_of(std::begin(kNandFolders), std::end(kNandFolders), [&](const char* f) {
                              return name.rfind(std::string(f) + "/", 0) == 0;
                            });
    it = kept ? std::next(it) : s.other.files.erase(it);
  }
  for (auto it = fs::directory_iterator(nandDir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = Fold(it->path().filename().string());
    // The size test comes before substr, whose start would wrap round for a name shorter than four
    // characters.
    if (name.rfind("k3_", 0) != 0 || name.size() < 4 || name.substr(name.size() - 4) != ".sys") continue;
    const Bytes b = ReadAll(it->path());
    // At most six bytes are kept. These files are taken out of `other` as well, so a change after
    // the sixth byte shows nowhere in the state.
    s.sysInfo[name] = HexBytes(b.data(), std::min<size_t>(b.size(), 6));
  }
  const fs::path macFile = sim::HostPath(d, u"\\flashdisk\\K3_SysInfo\\K3MacAddr");
  if (!macFile.empty() && fs::is_regular_file(macFile, ec)) {
    s.macFile = true;
    const Bytes b = ReadAll(macFile);
    s.macFileBytes = HexBytes(b.data(), b.size());
  }
  return s;
}

// ---- one boot ----------------------------------------------------------------------------

constexpr char16_t kMainApp[] = u"\\NAND\\APPS\\LumTask.exe";
constexpr char16_t kTestApp[] = u"\\windows\\R718CFunctionTest.exe";

// The boot's story is read as it happens, and only the kinds of event it needs: a journal kept
// whole would hold every page a long OS image write sends.
BootReport Boot(sim::Device& d) {
  // Runs one boot on d as it stands; faults and a power cut come from the device's configuration.
  // The observer gathers text and program starts as they happen, and the totals are read from the
  // device once the shell has returned.
  BootReport r;
  d.KeepJournal(false);
  d.SetObserver(
      [&r](const sim::Event& e) {
        if (e.kind == sim::EventKind::DebugLog) r.log.push_back(sim::ToUtf8(e.text));
        if (e.kind == sim::EventKind::StdOut) r.out.push_back(sim::ToUtf8(e.text));
        if (e.kind == sim::EventKind::Fault) r.fired.push_back(e.note);
        // Needs a start that succeeded and the very same text, so a failed start of the program
        // does not count.
        if (e.kind == sim::EventKind::ProgramStart && e.ok && e.text == kMainApp) r.appStarted = true;
        if (e.kind == sim::EventKind::ProgramStart && e.ok && e.text == kTestApp) r.testStarted = true;
      },
      {sim::EventKind::DebugLog, sim::EventKind::StdOut, sim::EventKind::Fault, sim::EventKind::ProgramStart});
  {
    sim::ScopedInstall installed(d);
    ResetShellState();
    (void)TeskShellMain();
  }
  // The observer refers to r, which does not belong to the device, so it must be gone before this
  // function returns.
  d.SetObserver(nullptr);
  r.cut = d.power_is_cut();
  // Judged by the last debug line: any line logged after the closing one, or a boot that stops
  // before it, leaves this false.
  r.ended = !r.log.empty() && r.log.back() == "TeskShell End \r\n";
  const sim::Balance b = d.balance();
  if (!b.clean()) r.held = b.Describe();
  // Every kind gets an entry, zero counts included, so that SweepFaults can look each one up with
  // at().
  for (const Fault k : sim::kFaultKinds) r.calls[int(k)] = d.fault_calls(k);
  r.operations = d.operations();
  r.restart = d.power().restart_requested;
  return r;
}

// What the device folder holds, loaded once; every run starts from a copy of it.
struct Baseline {
  fs::path device;
  // Shared by all runs; RunPoint adds its fault or cut to a copy, so one run's point cannot reach
  // another.
  sim::DeviceConfig config;  // as device.toml gives it, but sleeps virtual and the clock fixed
  fs::path fs;
  fs::path nand;  // the chip's image file, which every run maps privately: a run costs the pages it touches
  // Every run starts from the folder itself, its files copied and its chip mapped: no boot may
  // change it while the sweep runs.
  DeviceLock lock;
};

// The lock is taken before anything in the folder is read and then moves into the Baseline, which
// holds it as long as it lives. The device opened here serves only to read the configuration and
// is dropped on return.
Baseline LoadBaseline(const fs::path& dir, bool wait) {
  DeviceLock lock = LockDevice(dir, LockKind::Shared, wait);
  RefuseForeignEntries(dir);
  std::string error;
  std::unique_ptr<sim::Device> d = sim::OpenDeviceFolder(dir, &error);
  if (d == nullptr) throw Failure{error};
  Baseline b;
  b.device = dir;
  b.config = d->config();
  b.config.virtual_sleep = true;  // what a sleep waits changes no call
  // Without a configured time, the present is taken once for all runs. If each run read its own
  // clock, a logged time could make a boot differ from the clean one for no other reason.
  if (!b.config.time) {
    const std::time_t now = std::time(nullptr);
    std::tm t{};
    localtime_r(&now, &t);
    // tm counts years from 1900 and months from 0: 100 and 0 become 2000 and 1.
    b.config.time = sim::LocalTime{t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec};
  }
  b.fs = dir / "fs";
  b.nand = dir / "nand.img";
  b.lock = std::move(lock);
  return b;
}

// What sets one run apart from a clean boot; a Point left at its defaults is the clean boot
// itself. Fault calls and cut operations are counted from 1, and a cut of 0 means none.
struct Point {
  std::optional<std::pair<Fault, uint64_t>> fail;
  uint64_t cut = 0;
  bool reboot = false;  // a second boot from what the first left
};

// Each device maps the image privately, so what it writes to the chip reaches neither the file nor
// another device. NextDevice has to carry such pages over for that reason.
std::unique_ptr<sim::Device> MakeDevice(const sim::DeviceConfig& config, const fs::path& root, const fs::path& nand) {
  auto d = std::make_unique<sim::Device>(config, root);
  std::string error;
  if (!d->nand().Open(nand, sim::ImageMode::CopyOnWrite, &error)) throw Failure{nand.string() + ": " + error};
  return d;
}

// A new device over the same files whose chip holds what `from`'s holds: the baseline's image
// with the pages that differ copied over.
std::unique_ptr<sim::Device> NextDevice(const Baseline& b, const fs::path& root, const sim::Device& from) {
  // Uses the baseline's configuration, not the one RunPoint extended, so the fault or cut of the
  // first boot does not strike again. The files need no copying, as both devices use the same
  // root.
  auto d = MakeDevice(b.config, root, b.nand);
  const sim::NandDriver& chip = from.nand();
  for (uint32_t p = 0; p < chip.pages(); ++p) {
    const uint8_t* want = chip.page(p);
    // Comparing first leaves equal pages unwritten, so only those the run changed cost private
    // memory.
    if (std::memcmp(static_cast<const sim::NandDriver&>(d->nand()).page(p), want, sim::kPageRaw) != 0)
      std::memcpy(d->nand().page(p), want, sim::kPageRaw);
  }
  return d;
}

// Faults and cuts are cleared because reading the state makes device calls that they would
// otherwise hit. The files are read in the device folder itself, while the chip is mapped
// privately.
State ReadState(const Baseline& b) {
  sim::DeviceConfig c = b.config;
  c.fail.clear();
  c.power_cut = 0;
  return ReadState(*MakeDevice(c, b.fs, b.nand));
}

// One run in `scratch`, on a copy of the device's files.
Outcome RunPoint(const Baseline& b, const Point& p, const fs::path& scratch) {
  const fs::path root = scratch / "fs";
  std::error_code ec;
  // Links are copied as links, so the run meets the same kinds of entries as the original folder
  // holds.
  fs::copy(b.fs, root, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
  if (ec) throw Failure{"cannot copy " + b.fs.string() + ": " + ec.message()};
  Outcome o;
  sim::DeviceConfig c = b.config;
  if (p.fail) c.fail.push_back(*p.fail);
  if (p.cut != 0) c.power_cut = p.cut;
  std::unique_ptr<sim::Device> d = MakeDevice(c, root, b.nand);
  o.first = Boot(*d);
  // The second condition matters when the cut lies past the last operation: no power is lost, yet
  // the second boot still has to start on a new device. The new one is built while *d is alive,
  // since its chip is the source of the pages.
  if (d->power_is_cut() || p.reboot) {
    // What the next boot finds: the chip and the files as they are, the device itself anew.
    auto next = NextDevice(b, root, *d);
    d = std::move(next);
  } else {
    // A fault the boot did not reach would otherwise strike during ReadState and spoil the
    // reading.
    d->faults().Clear();
  }
  o.afterFirst = ReadState(*d);
  if (p.reboot) {
    d->ClearJournal();
    o.second = Boot(*d);
    o.afterSecond = ReadState(*d);
  }
  // Removed run by run, so a long sweep does not pile up copies. After a Failure the copy stays
  // until the parent's ScratchDir goes.
  fs::remove_all(root, ec);
  return o;
}

// ---- what a run sends back from its child process ----------------------------------------

class Writer {
 public:
  // Numbers go out as eight bytes in host order, which suffices because both ends are the same
  // program on the same machine. Nothing marks types or fields, so each Get must read in exactly
  // the order its Put wrote.
  void U64(uint64_t v) { out_.append(reinterpret_cast<const char*>(&v), sizeof v); }
  void Bool(bool v) { U64(v ? 1 : 0); }
  void Str(const std::string& s) {
    // The length comes first, so a string may hold any byte, zero included.
    U64(s.size());
    out_ += s;
  }
  void Strs(const std::vector<std::string>& v) {
    U64(v.size());
    for (const auto& s : v) Str(s);
  }
  std::string& out() { return out_; }

 private:
  std::string out_;
};

// Keeps a reference to the report, which must outlive the Reader. Running out of data throws
// Failure, so a report cut short in the pipe is not taken for a whole one.
class Reader {
 public:
  explicit Reader(const std::string& in) : in_(in) {}
  uint64_t U64() {
    uint64_t v = 0;
    if (at_ + sizeof v > in_.size()) throw Failure{"a sweep run sent back a cut-off report"};
    std::memcpy(&v, in_.data() + at_, sizeof v);
    at_ += sizeof v;
    return v;
  }
  bool Bool() { return U64() != 0; }
  std::string Str() {
    const uint64_t n = U64();
    if (at_ + n > in_.size()) throw Failure{"a sweep run sent back a cut-off report"};
    std::string s = in_.substr(at_, n);
    at_ += n;
    return s;
  }
  std::vector<std::string> Strs() {
    std::vector<std::string> v(U64());
    for (auto& s : v) s = Str();
    return v;
  }

 private:
  const std::string& in_;
  size_t at_ = 0;
};

void Put(Writer& w, const Folder& f) {
  w.Bool(f.exists);
  w.Bool(f.plain);
  w.U64(f.files.size());
  for (const auto& [name, hash] : f.files) {
    w.Str(name);
    w.U64(hash);
  }
  w.U64(f.dirs.size());
  for (const auto& d : f.dirs) w.Str(d);
}
void Get(Reader& r, Folder& f) {
  f.exists = r.Bool();
  f.plain = r.Bool();
  for (uint64_t n = r.U64(); n > 0; --n) {
    std::string name = r.Str();
    f.files[name] = r.U64();
  }
  for (uint64_t n = r.U64(); n > 0; --n) f.dirs.insert(r.Str());
}

// A field added to State has to be added here and in Get at the same place; left out, it would
// reach the judge with its default value.
void Put(Writer& w, const State& s) {
  w.Bool(s.tocValid);
  w.U64(s.slot3);
  w.Bool(s.slot3Default);
  w.Bool(s.osRead);
  w.U64(s.os);
  w.U64(s.boot);
  w.Str(s.serial);
  w.Str(s.mac);
  w.U64(s.sysInfo.size());
  for (const auto& [name, mac] : s.sysInfo) {
    w.Str(name);
    w.Str(mac);
  }
  w.Bool(s.macFile);
  w.Str(s.macFileBytes);
  // The order of this list is part of the format and must match the list in Get.
  for (const Folder* f : {&s.apps, &s.backup, &s.sound, &s.lumhelp, &s.manual, &s.update, &s.other}) Put(w, *f);
  w.U64(s.aside.size());
  for (const auto& [name, f] : s.aside) {
    w.Str(name);
    Put(w, f);
  }
}
void Get(Reader& r, State& s) {
  s.tocValid = r.Bool();
  s.slot3 = r.U64();
  s.slot3Default = r.Bool();
  s.osRead = r.Bool();
  s.os = r.U64();
  s.boot = r.U64();
  s.serial = r.Str();
  s.mac = r.Str();
  for (uint64_t n = r.U64(); n > 0; --n) {
    std::string name = r.Str();
    s.sysInfo[name] = r.Str();
  }
  s.macFile = r.Bool();
  s.macFileBytes = r.Str();
  for (Folder* f : {&s.apps, &s.backup, &s.sound, &s.lumhelp, &s.manual, &s.update, &s.other}) Get(r, *f);
  for (uint64_t n = r.U64(); n > 0; --n) {
    std::string name = r.Str();
    Get(r, s.aside[name]);
  }
}

// Writes calls as pairs of kind and count, so the reader does not depend on which kinds exist or
// on their order.
void Put(Writer& w, const BootReport& b) {
  w.Bool(b.cut);
  w.Strs(b.log);
  w.Strs(b.out);
  w.Strs(b.fired);
  w.Str(b.held);
  w.U64(b.calls.size());
  for (const auto& [k, n] : b.calls) {
    w.U64(uint64_t(k));
    w.U64(n);
  }
  w.U64(b.operations);
  w.Bool(b.restart);
  w.Bool(b.appStarted);
  w.Bool(b.ended);
  w.Bool(b.testStarted);
  w.Bool(b.sameAsClean);
}
void Get(Reader& r, BootReport& b) {
  b.cut = r.Bool();
  b.log = r.Strs();
  b.out = r.Strs();
  b.fired = r.Strs();
  b.held = r.Str();
  for (uint64_t n = r.U64(); n > 0; --n) {
    const int k = int(r.U64());
    b.calls[k] = r.U64();
  }
  b.operations = r.U64();
  b.restart = r.Bool();
  b.appStarted = r.Bool();
  b.ended = r.Bool();
  b.testStarted = r.Bool();
  b.sameAsClean = r.Bool();
}

// Always writes all four parts. Without a second boot the last two are default values, which keeps
// the format the same for both sweeps.
std::string Encode(const Outcome& o) {
  Writer w;
  Put(w, o.first);
  Put(w, o.afterFirst);
  Put(w, o.second);
  Put(w, o.afterSecond);
  return std::move(w.out());
}

Outcome Decode(const std::string& data) {
  Reader r(data);
  Outcome o;
  Get(r, o.first);
  Get(r, o.afterFirst);
  Get(r, o.second);
  Get(r, o.afterSecond);
  return o;
}

// ---- runs in child processes -------------------------------------------------------------

std::string DescribeEnd(int status, bool reported) {
  // Gives an empty string for a good end. A child that exits with 0 but sent nothing still counts
  // as crashed, because job reports begin with a letter even when they are otherwise empty.
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    return "crashed: killed by signal " + std::to_string(sig) + " (" + strsignal(sig) + ")";
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
    return "crashed: ended with status " + std::to_string(WEXITSTATUS(status)) +
           " (a sanitizer report ends a run so; its text is on standard error)";
  return reported ? std::string() : "crashed: ended without a report";
}

// A pipe may take only part of a long report, so this loops and blocks until the parent has
// drained some. A write error ends it quietly; the parent then finds the report missing or cut
// short.
void SendAll(int fd, const std::string& data) {
  const char* p = data.data();
  size_t n = data.size();
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    p += w;
    n -= size_t(w);
  }
}

// Runs job(i) for every i below count in child processes, `jobs` at a time, and hands each
// report to done(i, report, crash) in this process as it comes in; crash names how the child
// ended when it did not end as it should.
void InChildren(size_t count, unsigned jobs, const std::function<std::string(size_t)>& job,
                const std::function<void(size_t, const std::string&, const std::string&)>& done) {
  struct Child {
    pid_t pid;
    int fd;
    size_t index;
    std::string data;
  };
  std::vector<Child> running;
  size_t next = 0;
  while (next < count || !running.empty()) {
    // Tops up the running children before each wait, so a finished run is replaced at once and at
    // most `jobs` exist together.
    while (next < count && running.size() < jobs) {
      int fds[2];
      if (::pipe2(fds, O_CLOEXEC) != 0) throw Failure{std::string("cannot make a pipe: ") + std::strerror(errno)};
      // The child starts with a copy of any unwritten stdio text; flushed here, it cannot come out
      // a second time from there.
      std::fflush(nullptr);
      pid_t pid;
      {
        // A signal between the fork and AddChild would leave that child running on, and holding
        // the device's lock, after this process has gone.
        const SignalsHeld held;
        pid = ::fork();
        if (pid > 0) AddChild(pid);
      }
      if (pid < 0) throw Failure{std::string("cannot start a run: ") + std::strerror(errno)};
      if (pid == 0) {
        ::close(fds[0]);
        // The read ends of its siblings came along with the fork. Kept open here, they would hide
        // the parent's death from a sibling that is still writing.
        for (const Child& c : running) ::close(c.fd);
        std::string report;
        // A failure must become a report: thrown further, it would unwind the parent's frames
        // inside the child, and ScratchDir would delete the folder the other runs are using. _exit
        // skips destructors for the same reason.
        try {
          // next still has this run's number here, as only the parent advances it, after the fork.
          // The first letter tells a result (R) from an error message (E).
          report = "R" + job(next);
        } catch (const Failure& f) {
          report = "E" + f.message;
        } catch (const std::exception& e) {
          report = std::string("E") + e.what();
        }
        SendAll(fds[1], report);
        ::_exit(0);
      }
      ::close(fds[1]);
      // The parent's write end is closed by now, before any later fork, so the child holds the
      // last one and its exit gives end of file.
      running.push_back({pid, fds[0], next++, {}});
    }
    std::vector<pollfd> polled;
    for (const Child& c : running) polled.push_back({c.fd, POLLIN, 0});
    // After an interrupted poll every revents is still 0, so the loop below does nothing and the
    // wait begins again.
    if (::poll(polled.data(), polled.size(), -1) < 0 && errno != EINTR)
      throw Failure{std::string("cannot wait for the runs: ") + std::strerror(errno)};
    // Goes from the end because a finished child is erased: only entries already handled move, and
    // polled[i] keeps matching running[i].
    for (size_t i = polled.size(); i-- > 0;) {
      if (polled[i].revents == 0) continue;
      Child& c = running[i];
      char buf[1 << 16];
      // One read for each ready child per round, which cannot block. A result of 0 is the end of
      // the report; an error other than an interruption is treated the same way.
      const ssize_t n = ::read(c.fd, buf, sizeof buf);
      if (n > 0) {
        c.data.append(buf, size_t(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      ::close(c.fd);
      // Taken off the list before waitpid, after which the system may give the same process number
      // to another process.
      RemoveChild(c.pid);
      int status = 0;
      while (::waitpid(c.pid, &status, 0) < 0 && errno == EINTR) {
      }
      std::string crash = DescribeEnd(status, !c.data.empty());
      std::string report;
      // DescribeEnd has already ruled out empty data, so there is a first letter to look at.
      if (crash.empty() && c.data[0] == 'E') crash = "stopped: " + c.data.substr(1);
      if (crash.empty()) report = c.data.substr(1);
      // Copied because erase destroys or moves the element that c refers to.
      const size_t index = c.index;
      running.erase(running.begin() + std::ptrdiff_t(i));
      done(index, report, crash);
    }
  }
}

// One run a processor this process may use.
unsigned Jobs(const Options& o) {
  // An explicit number wins. The affinity mask respects a process bound to fewer processors; the
  // call can fail where the system's mask is larger than cpu_set_t, and then the thread library's
  // count is used, or 2 when that is 0.
  if (o.jobs != 0) return o.jobs;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return unsigned(CPU_COUNT(&set));
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 2 : n;
}

// ---- the clean boot every run is judged against -------------------------------------------

Reference Prepare(const Baseline& b, const fs::path& scratch) {
  // Reads the state before any boot, then makes one clean run in a child like all the others, so
  // that a crash there ends in a message. A clean boot that crashes, leaves something held or
  // meets a fault is refused, as every later verdict is measured against it.
  Reference ref;
  ref.before = ReadState(b);
  Outcome clean;
  std::string crash;
  InChildren(
      1, 1,
      [&](size_t) {
        const fs::path dir = scratch / "clean";
        fs::create_directories(dir);
        return Encode(RunPoint(b, Point{}, dir));
      },
      [&](size_t, const std::string& report, const std::string& why) {
        crash = why;
        if (why.empty()) clean = Decode(report);
      });
  if (!crash.empty()) throw Failure{"a clean boot of " + b.device.string() + " " + crash};
  if (!clean.first.held.empty())
    throw Failure{"a clean boot of " + b.device.string() + " leaves held: " + clean.first.held};
  if (!clean.first.fired.empty())
    throw Failure{"a clean boot of " + b.device.string() + " meets the faults of its device.toml: " +
                  clean.first.fired.front() + "; sweep a device without [faults]"};
  ref.clean = clean.afterFirst;
  ref.cleanBoot = clean.first;
  return ref;
}

void Report(const Options& o, uint64_t done, uint64_t all) {
  if (o.progress) o.progress(done, all);
}

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

}  // namespace

FaultSweep SweepFaults(const fs::path& device, const Options& options) {
  const auto start = std::chrono::steady_clock::now();
  // Declared before scratch, so the scratch folder is removed before the device's lock is
  // released.
  const Baseline base = LoadBaseline(device, options.wait);
  ScratchDir scratch("tesk-sweep-");
  const Reference ref = Prepare(base, scratch.path());

  FaultSweep out;
  struct Job {
    Fault kind;
    uint64_t k;
  };
  std::vector<Job> jobs;
  for (const Fault kind : sim::kFaultKinds) {
    FaultRow row;
    row.kind = kind;
    row.count = ref.cleanBoot.calls.at(int(kind));
    out.rows.push_back(row);
    // Goes one past the calls of the clean boot: with 3 calls the runs are 1, 2, 3 and 4, the last
    // asking for a call the clean boot did not make. A kind with no calls still gets run 1.
    // faultSample may thin the list.
    for (uint64_t k = 1; k <= row.count + 1; ++k)
      if (!options.faultSample || options.faultSample(kind, k, row.count)) jobs.push_back({kind, k});
  }
  // Always finds a row, because rows and jobs come from the same list of kinds.
  auto rowOf = [&](Fault kind) -> FaultRow& {
    return *std::find_if(out.rows.begin(), out.rows.end(), [&](const FaultRow& r) { return r.kind == kind; });
  };
  uint64_t done = 0;
  InChildren(
      jobs.size(), Jobs(options),
      [&](size_t i) {
        const fs::path dir = scratch.path() / std::to_string(i);
        fs::create_directories(dir);
        Outcome o = RunPoint(base, Point{std::make_pair(jobs[i].kind, jobs[i].k), 0, false}, dir);
        // Worked out in the child and before the next lines, because it needs the full log and
        // output, which are then replaced or dropped.
        o.first.sameAsClean = o.first.log == ref.cleanBoot.log && o.first.out == ref.cleanBoot.out;
        // Only the lines that are new against a clean boot travel back, in place of the log.
        o.first.log = NewLines(ref.cleanBoot, o.first);
        o.first.out.clear();
        return Encode(o);
      },
      [&](size_t i, const std::string& report, const std::string& crash) {
        const Job& job = jobs[i];
        Verdict v;
        if (!crash.empty()) {
          v.why.push_back(crash);
        } else {
          const Outcome o = Decode(report);
          // The log that came back holds just the new lines, so it is passed as them and not
          // compared again.
          JudgeFault(ref, job.kind, job.k, o, o.first.log, v);
          Count(out.ends, v);
          CountHazards(out.hazards, v);
        }
        const std::string spec = sim::FaultSpecText(job.kind, job.k);
        if (options.each) options.each(spec, EndText(v), WhyText(v));
        FaultRow& row = rowOf(job.kind);
        ++row.runs;
        ++out.runs;
        if (v.why.empty()) {
          ++row.survived;
        } else {
          // Reports arrive in any order, so the lowest number is kept rather than the first seen;
          // 0 means no miss yet.
          if (row.firstMiss == 0 || job.k < row.firstMiss) row.firstMiss = job.k;
          out.misses.push_back({spec, WhyText(v), "--fail " + spec});
        }
        Report(options, ++done, jobs.size());
      });
  // Orders by the place of the kind in kFaultKinds, then by call number. The number is parsed back
  // from the text so that call 10 follows call 9, which comparing strings would not give.
  std::sort(out.misses.begin(), out.misses.end(), [&](const Miss& a, const Miss& b) {
    std::pair<Fault, uint64_t> fa, fb;
    sim::ParseFaultSpec(a.run, &fa, nullptr);
    sim::ParseFaultSpec(b.run, &fb, nullptr);
    auto place = [](Fault k) { return std::find(sim::kFaultKinds.begin(), sim::kFaultKinds.end(), k) - sim::kFaultKinds.begin(); };
    return std::make_pair(place(fa.first), fa.second) < std::make_pair(place(fb.first), fb.second);
  });
  out.seconds = Seconds(start);
  return out;
}

PowerSweep SweepPower(const fs::path& device, const Options& options) {
  const auto start = std::chrono::steady_clock::now();
  const Baseline base = LoadBaseline(device, options.wait);
  ScratchDir scratch("tesk-sweep-");
  const Reference ref = Prepare(base, scratch.path());

  PowerSweep out;
  out.operations = ref.cleanBoot.operations;
  std::vector<uint64_t> cuts;
  // The last point lies one operation past the clean boot's count; its first boot can finish, and
  // it is still booted a second time.
  for (uint64_t k = 1; k <= out.operations + 1; ++k)
    if (!options.cutSample || options.cutSample(k, out.operations)) cuts.push_back(k);
  uint64_t done = 0;
  InChildren(
      cuts.size(), Jobs(options),
      [&](size_t i) {
        const fs::path dir = scratch.path() / std::to_string(i);
        fs::create_directories(dir);
        Outcome o = RunPoint(base, Point{std::nullopt, cuts[i], true}, dir);
        // The logs and output of both boots are dropped before sending, so JudgePower must work
        // from the states and the other report fields.
        o.first.log.clear();
        o.first.out.clear();
        o.second.log.clear();
        o.second.out.clear();
        return Encode(o);
      },
      [&](size_t i, const std::string& report, const std::string& crash) {
        // The device is judged twice, right after the cut and after the following boot, but only
        // the second verdict makes a miss. A crash is entered there too, and is left out of the
        // tallies of ends and hazards.
        Verdict cut, next;
        if (!crash.empty()) {
          next.why.push_back(crash);
        } else {
          JudgePower(ref, cuts[i], Decode(report), cut, next);
          Count(out.afterCut, cut);
          Count(out.afterBoot, next);
          CountHazards(out.hazardsAfterCut, cut);
          CountHazards(out.hazards, next);
        }
        ++out.runs;
        const std::string name = "power cut " + std::to_string(cuts[i]);
        if (options.each) options.each(name, "after the cut: " + EndText(cut) + " | after the next boot: " + EndText(next), WhyText(next));
        if (!next.why.empty()) out.misses.push_back({name, WhyText(next), "--power-cut " + std::to_string(cuts[i])});
        Report(options, ++done, cuts.size());
      });
  std::sort(out.misses.begin(), out.misses.end(), [](const Miss& a, const Miss& b) {
    // Skips the 12 characters of "--power-cut " to reach the number, so this depends on the replay
    // text built above; sorted as numbers, 9 comes before 10.
    return std::stoull(a.replay.substr(12)) < std::stoull(b.replay.substr(12));
  });
  out.seconds = Seconds(start);
  return out;
}

}  // namespace tesk::sweep
