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
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    h = (h ^ w) * 1099511628211ull;
    h ^= h >> 29;
  }
  for (; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
  return (h ^ n) * 1099511628211ull;
}

std::string HexBytes(const uint8_t* p, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

std::string Fold(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return s;
}

bool Contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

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
  explicit ScratchDir(const std::string& prefix) {
    std::string templ = (fs::temp_directory_path() / (prefix + "XXXXXX")).string();
    const SignalsHeld held;
    if (::mkdtemp(templ.data()) == nullptr) throw Failure{"cannot make a temporary folder in " + fs::temp_directory_path().string()};
    path_ = templ;
    guard_ = Temporary(path_);
  }
  ~ScratchDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
  Temporary guard_;
};

// ---- the device's state, as the next boot finds it ---------------------------------------

// Files under a folder: folded relative path -> content hash.
struct Folder {
  bool exists = false;
  std::map<std::string, uint64_t> files;
  bool operator==(const Folder&) const = default;
};

Folder ReadFolder(const fs::path& host) {
  Folder f;
  std::error_code ec;
  if (host.empty() || !fs::is_directory(host, ec)) return f;
  f.exists = true;
  for (auto it = fs::recursive_directory_iterator(host, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    const Bytes b = ReadAll(it->path());
    f.files[Fold(it->path().lexically_relative(host).generic_string())] = Fnv(b.data(), b.size());
  }
  return f;
}

struct State {
  bool tocValid = false;
  uint64_t slot3 = 0;         // the OS image's descriptor
  bool slot3Default = false;  // as TOC_Init makes it
  bool osRead = false;        // the image the descriptor names could be read
  uint64_t os = 0;
  uint64_t boot = 0;          // blocks 0-4 as they are
  std::string serial, mac;    // the TOC's, in hex
  std::map<std::string, std::string> sysInfo;  // K3_*.sys in \NAND: folded name -> first six bytes in hex
  bool macFile = false;
  std::string macFileBytes;
  Folder apps, backup, sound, lumhelp, manual, update;
  Folder other;  // the rest of \NAND but the system-information files: where a package's loose files go
  bool operator==(const State&) const = default;
};

// The folders of \NAND that the state holds apart.
constexpr const char* kNandFolders[] = {"apps", "apps_bk", "sound", "lumhelp", "manual"};

// Read through the shell's own calls on `d`, a device with its power on and no fault to come:
// what the next boot would find.
State ReadState(sim::Device& d) {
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
        const TOC toc = g_State.g_TOC;
        s.tocValid = true;
        s.slot3 = Fnv(reinterpret_cast<const uint8_t*>(&toc.id[NK_SLOT]), sizeof(ImageDescriptor));
        s.serial = HexBytes(toc.BootCfg.SerialNumber, sizeof(toc.BootCfg.SerialNumber));
        s.mac = HexBytes(reinterpret_cast<const uint8_t*>(toc.BootCfg.MacAddress), sizeof(toc.BootCfg.MacAddress));
        Bytes image;
        std::string error;
        s.osRead = ExtractOsImage(hFlash, image, error);
        s.os = Fnv(image.data(), image.size());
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
    s.mac = std::string(2 * sizeof(BootCfg::MacAddress), '0');
  }
  s.apps = ReadFolder(sim::HostPath(d, u"\\NAND\\apps"));
  s.backup = ReadFolder(sim::HostPath(d, u"\\NAND\\apps_bk"));
  s.sound = ReadFolder(sim::HostPath(d, u"\\NAND\\sound"));
  s.lumhelp = ReadFolder(sim::HostPath(d, u"\\NAND\\lumhelp"));
  s.manual = ReadFolder(sim::HostPath(d, u"\\NAND\\manual"));
  s.update = ReadFolder(sim::HostPath(d, u"\\flashdisk\\R718C-Update"));
  std::error_code ec;
  const fs::path nandDir = sim::HostPath(d, u"\\NAND");
  s.other = ReadFolder(nandDir);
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
    if (name.rfind("k3_", 0) != 0 || name.size() < 4 || name.substr(name.size() - 4) != ".sys") continue;
    const Bytes b = ReadAll(it->path());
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

struct BootReport {
  bool cut = false;
  std::vector<std::string> log, out;  // debug log pieces and standard output lines
  std::vector<std::string> fired;     // notes of the faults that fired
  std::string held;                   // what the boot left held; empty when nothing
  std::map<int, uint64_t> calls;      // per fault kind
  uint64_t operations = 0;
  bool restart = false, appStarted = false, ended = false;
  bool testStarted = false;  // the function test program in place of the main application
  bool sameAsClean = false;  // logged and printed what a clean boot does, line for line
};

constexpr char16_t kMainApp[] = u"\\NAND\\APPS\\LumTask.exe";
constexpr char16_t kTestApp[] = u"\\windows\\R718CFunctionTest.exe";

// The boot's story is read as it happens, and only the kinds of event it needs: a journal kept
// whole would hold every page a long OS image write sends.
BootReport Boot(sim::Device& d) {
  BootReport r;
  d.KeepJournal(false);
  d.SetObserver(
      [&r](const sim::Event& e) {
        if (e.kind == sim::EventKind::DebugLog) r.log.push_back(sim::ToUtf8(e.text));
        if (e.kind == sim::EventKind::StdOut) r.out.push_back(sim::ToUtf8(e.text));
        if (e.kind == sim::EventKind::Fault) r.fired.push_back(e.note);
        if (e.kind == sim::EventKind::ProgramStart && e.ok && e.text == kMainApp) r.appStarted = true;
        if (e.kind == sim::EventKind::ProgramStart && e.ok && e.text == kTestApp) r.testStarted = true;
      },
      {sim::EventKind::DebugLog, sim::EventKind::StdOut, sim::EventKind::Fault, sim::EventKind::ProgramStart});
  {
    sim::ScopedInstall installed(d);
    ResetShellState();
    (void)TeskShellMain();
  }
  d.SetObserver(nullptr);
  r.cut = d.power_is_cut();
  r.ended = !r.log.empty() && r.log.back() == "TeskShell End \r\n";
  const sim::Balance b = d.balance();
  if (!b.clean()) r.held = b.Describe();
  for (const Fault k : sim::kFaultKinds) r.calls[int(k)] = d.fault_calls(k);
  r.operations = d.operations();
  r.restart = d.power().restart_requested;
  return r;
}

// What the device folder holds, loaded once; every run starts from a copy of it.
struct Baseline {
  fs::path device;
  sim::DeviceConfig config;  // as device.toml gives it, but sleeps virtual and the clock fixed
  fs::path fs;
  fs::path nand;  // the chip's image file, which every run maps privately: a run costs the pages it touches
  // Every run starts from the folder itself, its files copied and its chip mapped: no boot may
  // change it while the sweep runs.
  DeviceLock lock;
};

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
  if (!b.config.time) {
    const std::time_t now = std::time(nullptr);
    std::tm t{};
    localtime_r(&now, &t);
    b.config.time = sim::LocalTime{t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec};
  }
  b.fs = dir / "fs";
  b.nand = dir / "nand.img";
  b.lock = std::move(lock);
  return b;
}

struct Point {
  std::optional<std::pair<Fault, uint64_t>> fail;
  uint64_t cut = 0;
  bool reboot = false;  // a second boot from what the first left
};

struct Outcome {
  BootReport first, second;
  State afterFirst, afterSecond;
};

std::unique_ptr<sim::Device> MakeDevice(const sim::DeviceConfig& config, const fs::path& root, const fs::path& nand) {
  auto d = std::make_unique<sim::Device>(config, root);
  std::string error;
  if (!d->nand().Open(nand, sim::ImageMode::CopyOnWrite, &error)) throw Failure{nand.string() + ": " + error};
  return d;
}

// A new device over the same files whose chip holds what `from`'s holds: the baseline's image
// with the pages that differ copied over.
std::unique_ptr<sim::Device> NextDevice(const Baseline& b, const fs::path& root, const sim::Device& from) {
  auto d = MakeDevice(b.config, root, b.nand);
  const sim::NandDriver& chip = from.nand();
  for (uint32_t p = 0; p < chip.pages(); ++p) {
    const uint8_t* want = chip.page(p);
    if (std::memcmp(static_cast<const sim::NandDriver&>(d->nand()).page(p), want, sim::kPageRaw) != 0)
      std::memcpy(d->nand().page(p), want, sim::kPageRaw);
  }
  return d;
}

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
  fs::copy(b.fs, root, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
  if (ec) throw Failure{"cannot copy " + b.fs.string() + ": " + ec.message()};
  Outcome o;
  sim::DeviceConfig c = b.config;
  if (p.fail) c.fail.push_back(*p.fail);
  if (p.cut != 0) c.power_cut = p.cut;
  std::unique_ptr<sim::Device> d = MakeDevice(c, root, b.nand);
  o.first = Boot(*d);
  if (d->power_is_cut() || p.reboot) {
    // What the next boot finds: the chip and the files as they are, the device itself anew.
    auto next = NextDevice(b, root, *d);
    d = std::move(next);
  } else {
    d->faults().Clear();
  }
  o.afterFirst = ReadState(*d);
  if (p.reboot) {
    d->ClearJournal();
    o.second = Boot(*d);
    o.afterSecond = ReadState(*d);
  }
  fs::remove_all(root, ec);
  return o;
}

// ---- what a run sends back from its child process ----------------------------------------

class Writer {
 public:
  void U64(uint64_t v) { out_.append(reinterpret_cast<const char*>(&v), sizeof v); }
  void Bool(bool v) { U64(v ? 1 : 0); }
  void Str(const std::string& s) {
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
  w.U64(f.files.size());
  for (const auto& [name, hash] : f.files) {
    w.Str(name);
    w.U64(hash);
  }
}
void Get(Reader& r, Folder& f) {
  f.exists = r.Bool();
  for (uint64_t n = r.U64(); n > 0; --n) {
    std::string name = r.Str();
    f.files[name] = r.U64();
  }
}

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
  for (const Folder* f : {&s.apps, &s.backup, &s.sound, &s.lumhelp, &s.manual, &s.update, &s.other}) Put(w, *f);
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
}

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
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    return "crashed: killed by signal " + std::to_string(sig) + " (" + strsignal(sig) + ")";
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
    return "crashed: ended with status " + std::to_string(WEXITSTATUS(status)) +
           " (a sanitizer report ends a run so; its text is on standard error)";
  return reported ? std::string() : "crashed: ended without a report";
}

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
    while (next < count && running.size() < jobs) {
      int fds[2];
      if (::pipe2(fds, O_CLOEXEC) != 0) throw Failure{std::string("cannot make a pipe: ") + std::strerror(errno)};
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
        for (const Child& c : running) ::close(c.fd);
        std::string report;
        try {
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
      running.push_back({pid, fds[0], next++, {}});
    }
    std::vector<pollfd> polled;
    for (const Child& c : running) polled.push_back({c.fd, POLLIN, 0});
    if (::poll(polled.data(), polled.size(), -1) < 0 && errno != EINTR)
      throw Failure{std::string("cannot wait for the runs: ") + std::strerror(errno)};
    for (size_t i = polled.size(); i-- > 0;) {
      if (polled[i].revents == 0) continue;
      Child& c = running[i];
      char buf[1 << 16];
      const ssize_t n = ::read(c.fd, buf, sizeof buf);
      if (n > 0) {
        c.data.append(buf, size_t(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      ::close(c.fd);
      RemoveChild(c.pid);
      int status = 0;
      while (::waitpid(c.pid, &status, 0) < 0 && errno == EINTR) {
      }
      std::string crash = DescribeEnd(status, !c.data.empty());
      std::string report;
      if (crash.empty() && c.data[0] == 'E') crash = "stopped: " + c.data.substr(1);
      if (crash.empty()) report = c.data.substr(1);
      const size_t index = c.index;
      running.erase(running.begin() + std::ptrdiff_t(i));
      done(index, report, crash);
    }
  }
}

// One run a processor this process may use.
unsigned Jobs(const Options& o) {
  if (o.jobs != 0) return o.jobs;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return unsigned(CPU_COUNT(&set));
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 2 : n;
}

// ---- judging an end state ----------------------------------------------------------------

// The device before the boot, and as a clean boot leaves it.
struct Reference {
  State before, clean;
  BootReport cleanBoot;
};

Reference Prepare(const Baseline& b, const fs::path& scratch) {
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

// Aspects of a device's end state, in the order the tables show them.
constexpr const char* kOs = "OS image";
constexpr const char* kBootLoader = "boot loader region";
constexpr const char* kApps = "applications (\\NAND\\apps)";
constexpr const char* kSound = "content folder \\NAND\\sound";
constexpr const char* kLumhelp = "content folder \\NAND\\lumhelp";
constexpr const char* kManual = "content folder \\NAND\\manual";
constexpr const char* kOther = "package content loose under \\NAND";
constexpr const char* kIdentity = "identity (serial number, MAC address)";
constexpr const char* kLaunch = "main application";
constexpr std::array<const char*, 9> kAspects{kOs,     kBootLoader, kApps,     kSound, kLumhelp,
                                              kManual, kOther,      kIdentity, kLaunch};

// The end states that are hazards of the design: what the shell does as designed, and what a
// device then holds.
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
    {"partial, proven against a partial package",
     "the update folder is emptied file by file: stopped half way, the next boot installs what is left of the "
     "package and proves it against itself"},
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
    {"taken from the other system-information file",
     "with two system-information files, a lost TOC is restored from whichever the search returns first: the "
     "serial number and MAC address of the other file"},
    {"not started", "the next boot found no \\NAND\\APPS\\LumTask.exe to start"},
};

std::string OsClass(const Reference& ref, const State& s) {
  if (!s.tocValid) return ref.before.tocValid ? "TOC lost" : "no TOC, as before";
  const bool old = s.slot3 == ref.before.slot3 && s.osRead == ref.before.osRead && s.os == ref.before.os;
  if (old) return "old image still recorded";  // also where the update brings no OS image
  if (s.slot3 == ref.clean.slot3 && s.osRead == ref.clean.osRead && s.os == ref.clean.os) return "new image recorded";
  if (s.slot3 == ref.before.slot3) return "old image recorded over partly rewritten blocks";
  if (s.slot3Default) return "TOC rebuilt from the system-information file";
  return "";
}

std::string BootClass(const Reference& ref, const State& s) {
  if (s.boot == ref.clean.boot) return "new";
  if (s.boot == ref.before.boot) return "old";
  return "half written";
}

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

// `package`: the applications of the package the boot found, which a cut while the update
// folder was emptied may have left partial. A backup the device held before (a leftover of an
// earlier boot) may stay as long as the old applications do.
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
    if (s.apps.files == package.files) return "partial, proven against a partial package";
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

bool AllZero(const std::string& hex) { return hex.find_first_not_of('0') == std::string::npos; }

// An identity in the TOC: a serial number or a MAC address that is not all zero.
bool HasIdentity(const State& s) { return s.tocValid && (!AllZero(s.serial) || !AllZero(s.mac)); }

// The folded name of the system-information file that the serial number (in hex, 16 bytes) gives.
std::string SysInfoName(const std::string& serial) {
  std::string name = "k3_";
  for (size_t i = 6; i < 16 && 2 * i + 1 < serial.size(); ++i)
    name += char(48 + std::stoi(serial.substr(2 * i, 2), nullptr, 16));
  return Fold(name + ".sys");
}

// The identity `serial`/`mac` is a system-information file of `s`: its name and its content.
bool InSysInfo(const State& s, const std::string& serial, const std::string& mac) {
  auto it = s.sysInfo.find(SysInfoName(serial));
  return it != s.sysInfo.end() && it->second == mac;
}

// `fault`: the note of the fault the boot met, empty when none. An identity missing from the
// TOC must live on where the next boot takes it from: the serial number in the name of a
// system-information file, the MAC address in that file or in the MAC address file still to
// apply. Without one to keep, none is kept.
std::string IdentityClass(const Reference& ref, const State& s, const std::string& fault) {
  const State& before = ref.before;
  const State& clean = ref.clean;
  if (!HasIdentity(s) && !HasIdentity(before) && !HasIdentity(clean)) return "none, as before";
  const auto sys = HasIdentity(clean) ? s.sysInfo.find(SysInfoName(clean.serial)) : s.sysInfo.end();
  const bool sysSerial = sys != s.sysInfo.end();
  const bool sysMac = sysSerial && sys->second == clean.mac;
  const bool macFileKept = before.macFile && s.macFile && s.macFileBytes == before.macFileBytes;
  // Each part of the identity a clean boot ends with lives on somewhere, or is none.
  const bool serialLives = AllZero(clean.serial) || sysSerial;
  const bool macLives = AllZero(clean.mac) || sysMac || macFileKept;
  const bool macFileFault = Contains(fault, "K3MacAddr");
  const bool consumedUnread = macFileFault && Contains(fault, "file-read:") && before.macFile && !s.macFile;
  if (!s.tocValid) {
    if (serialLives && consumedUnread) return "MAC address file consumed unread";
    return serialLives && macLives ? "not in the TOC (TOC lost)" : "";
  }
  const bool twoSys = s.sysInfo.size() > 1 && InSysInfo(s, s.serial, s.mac);
  if (s.serial != before.serial && s.serial != clean.serial) {
    if (twoSys) return "taken from the other system-information file";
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
  const bool macBefore = s.mac == before.mac ||
                         std::any_of(before.sysInfo.begin(), before.sysInfo.end(),
                                     [&](const auto& f) { return f.second == s.mac; });
  if (macBefore) {
    if (s.macFile == before.macFile && s.macFileBytes == before.macFileBytes)
      return "unchanged, the MAC address file kept for the next boot";
    if (consumedUnread) return "MAC address file consumed unread";
  }
  if (twoSys) return "taken from the other system-information file";
  return "";
}

std::string LaunchClass(const BootReport& boot) {
  if (boot.appStarted) return "started";
  return boot.testStarted ? "function test program started in its place" : "not started";
}

std::string Describe(const Folder& f) {
  if (!f.exists) return "missing";
  std::string out;
  for (const auto& [name, hash] : f.files) out += (out.empty() ? "" : ", ") + name;
  return out.empty() ? "empty" : out;
}

struct Verdict {
  std::map<std::string, std::string> ends;  // aspect -> class
  std::vector<std::string> why;             // the rules the run broke
};

void SetContent(Verdict& v, const char* aspect, const Folder& before, const Folder& clean, const Folder& now) {
  const std::string cls = ContentClass(before, clean, now);
  if (!cls.empty()) v.ends[aspect] = cls;
}

// The end state of a device, aspect by aspect; a rule broken for each aspect no class takes.
// `fault`: the note of the fault the boot met, empty when none.
void Classify(const Reference& ref, const State& s, const Folder& package, const BootReport& boot, Verdict& v,
              const std::string& fault) {
  v.ends[kOs] = OsClass(ref, s);
  if (v.ends[kOs].empty()) v.why.push_back("the TOC names neither the old nor the new OS image, nor a rebuilt one");
  v.ends[kBootLoader] = BootClass(ref, s);
  v.ends[kApps] = AppsClass(ref, s, package);
  if (v.ends[kApps].empty())
    v.why.push_back("\\NAND\\apps is neither old nor new nor a part of them (" + Describe(s.apps) +
                    "; apps_bk " + Describe(s.backup) + ")");
  SetContent(v, kSound, ref.before.sound, ref.clean.sound, s.sound);
  SetContent(v, kLumhelp, ref.before.lumhelp, ref.clean.lumhelp, s.lumhelp);
  SetContent(v, kManual, ref.before.manual, ref.clean.manual, s.manual);
  SetContent(v, kOther, ref.before.other, ref.clean.other, s.other);
  v.ends[kIdentity] = IdentityClass(ref, s, fault);
  if (v.ends[kIdentity].empty()) {
    if (!s.tocValid)
      v.why.push_back("the identity is stored nowhere: no TOC, and no system-information file holds it");
    else
      v.why.push_back("the identity changed: serial " + s.serial + ", MAC " + s.mac);
  }
  v.ends[kLaunch] = LaunchClass(boot);
}
// New lines of a run against the clean boot's: the lines it logged more often.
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

bool TellsOfFailure(const std::string& line) {
  static const char* kWords[] = {"fail", "error", "not match", "cannot", "bad block", "not exist", "false",
                                 "good blocks", "too few", "too long", "does not fit", "no usable", "larger than"};
  const std::string l = Fold(line);
  return std::any_of(std::begin(kWords), std::end(kWords), [&](const char* w) { return Contains(l, w); });
}

// Failed calls whose failure the shell does not report, as designed: the call, and why.
struct Silent {
  Fault kind;
  const char* call;  // a part of the fault's note
  const char* why;
};
constexpr Silent kSilent[] = {
    {Fault::Delete, "DeleteFile \\flashdisk\\R718C-Update\\R7nk_", "the written image file's deletion is not checked"},
    {Fault::Delete, "DeleteFile \\flashdisk\\K3_SysInfo\\K3MacAddr", "the MAC address file's deletion is not checked"},
    {Fault::Delete, "DeleteFile \\flashdisk\\BINFS_CHECK.log", "the BINFS log's deletion is not checked"},
    {Fault::Folder, "RemoveDirectory \\flashdisk\\K3_SysInfo", "the MAC address folder's removal is not checked"},
    {Fault::Folder, "RemoveDirectory \\NAND\\apps_bk", "the backup's removal is not examined"},
    {Fault::Folder, "RemoveDirectory \\NAND\\apps", "the removals around a restore are not examined"},
    {Fault::Folder, "CreateDirectory ", "a folder the copy or proof makes may exist: the result is ignored"},
    {Fault::Rename, "MoveFile \\NAND\\apps", "the renames of the applications folder are not examined"},
    {Fault::Attributes, "SetFileAttributes ", "the attributes set before a delete are not looked at"},
    {Fault::Copy, "CopyFileEx ", "a failed file copy is tried once more and is not logged by itself"},
    {Fault::FileOpen, "CreateFile \\NAND\\APPS\\LumTask.exe", "the main application is looked for 20 times"},
    {Fault::Find, "FindFirstFile \\windows\\R718CFunctionTest.exe", "the function test program is looked for 20 times"},
    {Fault::FileOpen, "CreateFile \\flashdisk\\BINFS_CHECK.log", "a BINFS log that cannot be opened is not written"},
    {Fault::FileWrite, "WriteFile file \\flashdisk\\BINFS_CHECK.log", "the BINFS log's write is not checked"},
    {Fault::Find, "FindFirstFile flashdisk", "the flash disk is probed up to 29 times"},
    {Fault::Find, "FindFirstFile \\flashdisk\\K3_SysInfo\\K3MacAddr", "a MAC address file not found waits"},
    {Fault::Find, "FindFirstFile \\flashdisk\\R718C-Update\\APP_DATA\\", "a content folder not found is not in the package"},
    {Fault::Find, "FindFirstFile \\flashdisk\\R718C-Update.del", "a removed update folder not found is not left over"},
    {Fault::Find, "*.*", "a tree operation takes a folder it cannot search for an empty one"},
    {Fault::FindNext, "", "a search that ends early ends the loop over it as its last entry does"},
    {Fault::DriverOpen, "CreateFile PCD1:", "peripheral controls report nothing"},
    {Fault::DriverOpen, "CreateFile BRL1:", "a display that cannot be opened only silences the progress"},
    {Fault::DriverControl, "DeviceIoControl BRL1:", "the progress line's control is not checked"},
    {Fault::DriverControl, "RESTART_REQUEST", "the restart request fails silently"},
    {Fault::Store, "OpenStore", "a store that cannot be opened ends the BINFS check silently"},
    {Fault::ProgramStart, "CreateProcess ", "a failed start has no line of its own"},
    {Fault::FileShortRead, "K3MacAddr", "a short read of the MAC address file is taken for a short file"},
    {Fault::FileShortRead, "\\NAND\\K3_", "a short read of the system-information file reads as another MAC "
                                           "address, which the TOC's then replaces"},
};

bool SilentByDesign(Fault kind, const std::string& note, const Reference& ref, const BootReport& run) {
  for (const Silent& s : kSilent)
    if (s.kind == kind && Contains(note, s.call)) return true;
  // RequestReboot opens the power driver without a line; the other three opens have one.
  return kind == Fault::DriverOpen && Contains(note, "CreateFile PWR1:") && ref.cleanBoot.restart && !run.restart;
}

// `lines`: what the run logged that a clean boot does not. A call that fails in a clean boot
// too, leaving the same report and the same device, has nothing new to tell.
void JudgeFault(const Reference& ref, Fault kind, uint64_t k, const Outcome& o, const std::vector<std::string>& lines,
                Verdict& v) {
  const uint64_t count = ref.cleanBoot.calls.at(int(kind));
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
  Classify(ref, o.afterFirst, PackageApps(ref.before), o.first, v, note);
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
  Classify(ref, o.afterFirst, PackageApps(ref.before), o.first, cut, "");
  cut.ends.erase(kLaunch);  // the launch is the boot's last step: a cut boot never gets there
  for (auto& [aspect, cls] : cut.ends)
    if (cls.empty()) cls = "other";
  for (const auto& w : cut.why) next.why.push_back("after the cut, " + w);
  cut.why.clear();
  const size_t general = next.why.size();
  Classify(ref, o.afterSecond, PackageApps(o.afterFirst), o.second, next, "");
  for (size_t i = general; i < next.why.size(); ++i) next.why[i] = "after the next boot, " + next.why[i];
  if (next.ends[kIdentity] == "not in the TOC (TOC lost)")
    next.why.push_back("the identity did not survive: the TOC the next boot leaves holds none");
}

void Count(Tally& tally, const Verdict& v) {
  for (const auto& [aspect, cls] : v.ends)
    if (!cls.empty()) ++tally[aspect][cls];
}

// A program start refused by the fault plan is the fault, not a hazard: the launch counts after
// a power cut only.
void CountHazards(std::map<std::string, uint64_t>& hazards, const Verdict& v, bool launch) {
  for (const auto& [aspect, cls] : v.ends)
    if (kHazards.count(cls) != 0 && (launch || aspect != kLaunch)) ++hazards[std::string(aspect) + ": " + cls];
}

std::string EndText(const Verdict& v) {
  std::string out;
  for (const char* aspect : kAspects)
    if (auto it = v.ends.find(aspect); it != v.ends.end())
      out += (out.empty() ? "" : "; ") + std::string(aspect) + ": " + (it->second.empty() ? "?" : it->second);
  return out;
}

std::string WhyText(const Verdict& v) {
  std::string why;
  for (const auto& w : v.why) why += (why.empty() ? "" : "; ") + w;
  return why;
}

void Report(const Options& o, uint64_t done, uint64_t all) {
  if (o.progress) o.progress(done, all);
}

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// ---- tables ------------------------------------------------------------------------------

std::string Pad(const std::string& s, size_t width) { return s.size() >= width ? s : s + std::string(width - s.size(), ' '); }

std::string Right(const std::string& s, size_t width) {
  return s.size() >= width ? s : std::string(width - s.size(), ' ') + s;
}

// Each line of text no wider than width (0: as it is), broken at blanks; a continuation starts
// four columns past its line's indent. A word longer than the room is left whole.
std::string Wrapped(const std::string& text, size_t width) {
  if (width == 0) return text;
  std::string out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    const std::string hang(std::min(line.find_first_not_of(' '), size_t(40)) + 4, ' ');
    while (line.size() > width) {
      size_t cut = line.rfind(' ', width);
      if (cut == std::string::npos || cut < hang.size()) cut = line.find(' ', width);
      if (cut == std::string::npos) break;
      out += line.substr(0, cut) + "\n";
      const size_t rest = line.find_first_not_of(' ', cut);
      line = rest == std::string::npos ? std::string() : hang + line.substr(rest);
    }
    out += line;
    if (end < text.size()) out += "\n";
    start = end + 1;
  }
  return out;
}

std::string HazardLines(const std::map<std::string, uint64_t>& hazards, const std::string& when = "") {
  std::string out;
  if (hazards.empty()) return "hazards of the design" + when + ": none met\n";
  out += "hazards of the design met" + when + " (runs):\n";
  for (const auto& [name, n] : hazards) {
    const std::string cls = name.substr(name.find(": ") + 2);
    out += "  " + Pad(name, 78) + Right(std::to_string(n), 6) + "\n";
    out += "      " + kHazards.at(cls) + "\n";
  }
  return out;
}

std::string MissLines(const std::vector<Miss>& misses, const std::string& device, const std::string& then) {
  if (misses.empty()) return "no run missed\n";
  std::string out = std::to_string(misses.size()) + " run" + (misses.size() == 1 ? "" : "s") +
                    " missed (replay each on a copy of the device: a boot changes it):\n";
  for (const Miss& m : misses) {
    out += "  " + m.run + ": " + m.why + "\n";
    out += "    replay: tesk boot " + device + " " + m.replay + then + "\n";
  }
  return out;
}

}  // namespace

FaultSweep SweepFaults(const fs::path& device, const Options& options) {
  const auto start = std::chrono::steady_clock::now();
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
    for (uint64_t k = 1; k <= row.count + 1; ++k)
      if (!options.faultSample || options.faultSample(kind, k, row.count)) jobs.push_back({kind, k});
  }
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
          JudgeFault(ref, job.kind, job.k, o, o.first.log, v);
          Count(out.ends, v);
          CountHazards(out.hazards, v, false);
        }
        const std::string spec = sim::FaultSpecText(job.kind, job.k);
        if (options.each) options.each(spec, EndText(v), WhyText(v));
        FaultRow& row = rowOf(job.kind);
        ++row.runs;
        ++out.runs;
        if (v.why.empty()) {
          ++row.survived;
        } else {
          if (row.firstMiss == 0 || job.k < row.firstMiss) row.firstMiss = job.k;
          out.misses.push_back({spec, WhyText(v), "--fail " + spec});
        }
        Report(options, ++done, jobs.size());
      });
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
  for (uint64_t k = 1; k <= out.operations + 1; ++k)
    if (!options.cutSample || options.cutSample(k, out.operations)) cuts.push_back(k);
  uint64_t done = 0;
  InChildren(
      cuts.size(), Jobs(options),
      [&](size_t i) {
        const fs::path dir = scratch.path() / std::to_string(i);
        fs::create_directories(dir);
        Outcome o = RunPoint(base, Point{std::nullopt, cuts[i], true}, dir);
        o.first.log.clear();
        o.first.out.clear();
        o.second.log.clear();
        o.second.out.clear();
        return Encode(o);
      },
      [&](size_t i, const std::string& report, const std::string& crash) {
        Verdict cut, next;
        if (!crash.empty()) {
          next.why.push_back(crash);
        } else {
          JudgePower(ref, cuts[i], Decode(report), cut, next);
          Count(out.afterCut, cut);
          Count(out.afterBoot, next);
          CountHazards(out.hazardsAfterCut, cut, false);
          CountHazards(out.hazards, next, true);
        }
        ++out.runs;
        const std::string name = "power cut " + std::to_string(cuts[i]);
        if (options.each) options.each(name, "after the cut: " + EndText(cut) + " | after the next boot: " + EndText(next), WhyText(next));
        if (!next.why.empty()) out.misses.push_back({name, WhyText(next), "--power-cut " + std::to_string(cuts[i])});
        Report(options, ++done, cuts.size());
      });
  std::sort(out.misses.begin(), out.misses.end(), [](const Miss& a, const Miss& b) {
    return std::stoull(a.replay.substr(12)) < std::stoull(b.replay.substr(12));
  });
  out.seconds = Seconds(start);
  return out;
}

std::string FaultTable(const FaultSweep& s, const std::string& device, size_t width) {
  std::string out = "fault sweep of " + device + ": for each kind of call, one run for each call of a clean boot, " +
                    "that call failing, and one run past the last\n\n";
  out += Pad("kind", 18) + Right("calls", 7) + Right("runs", 7) + Right("survived", 10) + "  first run that missed\n";
  uint64_t calls = 0, runs = 0, survived = 0;
  for (const FaultRow& r : s.rows) {
    out += Pad(sim::FaultName(r.kind), 18) + Right(std::to_string(r.count), 7) + Right(std::to_string(r.runs), 7) +
           Right(std::to_string(r.survived), 10) + "  " +
           (r.firstMiss == 0 ? std::string("-") : sim::FaultSpecText(r.kind, r.firstMiss)) + "\n";
    calls += r.count;
    runs += r.runs;
    survived += r.survived;
  }
  out += Pad("all", 18) + Right(std::to_string(calls), 7) + Right(std::to_string(runs), 7) +
         Right(std::to_string(survived), 10) + "\n\n";
  out += "end states (runs):\n";
  for (const char* aspect : kAspects) {
    auto it = s.ends.find(aspect);
    if (it == s.ends.end()) continue;
    out += "  " + std::string(aspect) + "\n";
    for (const auto& [cls, n] : it->second) out += "    " + Pad(cls, 76) + Right(std::to_string(n), 6) + "\n";
  }
  out += "\n" + HazardLines(s.hazards) + "\n" + MissLines(s.misses, device, "");
  char took[64];
  std::snprintf(took, sizeof took, "%llu runs in %.0f s\n", static_cast<unsigned long long>(s.runs), s.seconds);
  return Wrapped(out + took, width);
}

std::string PowerTable(const PowerSweep& s, const std::string& device, size_t width) {
  std::string out = "power-cut sweep of " + device + ": the power goes off before operation K of a boot, for each K of " +
                    "its " + std::to_string(s.operations) + " operations, and once past the last; then the next " +
                    "boot runs from what the cut left\n\n";
  const size_t names = width != 0 ? 62 : 70;  // on a terminal the counts stay beside the names
  out += Pad("end state", names) + Right("after the cut", 14) + Right("after the next boot", 21) + "\n";
  for (const char* aspect : kAspects) {
    std::map<std::string, std::pair<uint64_t, uint64_t>> rows;
    if (auto it = s.afterCut.find(aspect); it != s.afterCut.end())
      for (const auto& [cls, n] : it->second) rows[cls].first = n;
    if (auto it = s.afterBoot.find(aspect); it != s.afterBoot.end())
      for (const auto& [cls, n] : it->second) rows[cls].second = n;
    if (rows.empty()) continue;
    // An aspect a state is not judged by (the launch, right after a cut) has a blank cell there.
    const bool cutJudged = s.afterCut.count(aspect) != 0, bootJudged = s.afterBoot.count(aspect) != 0;
    out += std::string(aspect) + "\n";
    for (const auto& [cls, n] : rows)
      out += "  " + Pad(cls, names - 2) + Right(cutJudged ? std::to_string(n.first) : "", 14) +
             Right(bootJudged ? std::to_string(n.second) : "", 21) + "\n";
  }
  out += "\n" + HazardLines(s.hazardsAfterCut, " right after the cut") + "\n" +
         HazardLines(s.hazards, " after the next boot") + "\n" + MissLines(s.misses, device, ", then tesk boot " + device);
  char took[64];
  std::snprintf(took, sizeof took, "%llu runs in %.0f s\n", static_cast<unsigned long long>(s.runs), s.seconds);
  return Wrapped(out + took, width);
}

}  // namespace tesk::sweep
