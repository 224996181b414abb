// Inside the simulator: the device's whole state (Device::Impl), the objects behind handles and
// the path resolver. Only sim/*.cpp and the Win32 layer include this. Nothing here needs the
// host's file system: the device model (journal, faults, drivers, store, clock) builds on any
// host, and the file system that serves it is the host's simulated one (filesystem.cpp) or the
// system's own.
#pragma once

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define TESK_SIM_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TESK_SIM_ASAN 1
#endif
#endif
#ifdef TESK_SIM_ASAN
#include <sanitizer/asan_interface.h>
#endif

#include "sim/nand.h"
#include "sim/sim.h"

namespace sim {

namespace fs = std::filesystem;

class HostFiles;  // sim/host_files.h

// UTF-8 of a device name onto `out`, as ToUtf8 writes it (lone surrogates as U+FFFD).
void AppendUtf8(std::string& out, std::u16string_view s);
void AppendFromUtf8(std::u16string& out, std::string_view s);  // invalid bytes as U+FFFD

constexpr DWORD kErrorRequestAborted = 1235;  // copy cancelled by its progress routine
constexpr DWORD kErrorDiskFull = 112;
constexpr DWORD kErrorDirectory = 267;  // not a folder (RemoveDirectory of a file)
// File in the fs root that keeps the attributes the host cannot; no search shows it.
constexpr const char* kAttributeFile = ".teskshell-attributes";
constexpr DWORD kStoredAttributes = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN |
                                    FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE;

// errno values that say the host cannot go on (its disk full, over quota, failing, read-only,
// over the process's file size limit, refusing the user, out of descriptors): no state the
// device's own media could be in. The device's read-only files are the simulator's to refuse.
// (filesystem.cpp: the errno values are the host file system's.)
bool IsHostFailure(int err);

enum class ObjKind { File, Driver, Store, Find, Partition };

// What a search found, as WIN32_FIND_DATA gives it; an eighth of its size, so that a search
// does not take a large block per entry, and its name kept with the others in one text.
struct FoundEntry {
  uint32_t name_at = 0, name_len = 0;  // in the search's `names`
  DWORD attributes = 0;
  FILETIME created{}, accessed{}, written{};
  uint64_t size = 0;
  std::u16string_view Name(std::u16string_view names) const { return names.substr(name_at, name_len); }
  void To(WIN32_FIND_DATA* fd, std::u16string_view names) const;
};

// Removed map entries and objects kept for reuse, their room and all: the handle and heap
// tables change at almost every call, and each allocation costs.
constexpr size_t kKeptSpares = 8;  // more than the opens one call holds at once

template <class Map>
void PutKept(Map& m, std::vector<typename Map::node_type>& spares, const typename Map::key_type& k,
             typename Map::mapped_type v) {
  if (spares.empty()) {
    m.emplace(k, std::move(v));
    return;
  }
  auto entry = std::move(spares.back());
  spares.pop_back();
  entry.key() = k;
  entry.mapped() = std::move(v);
  m.insert(std::move(entry));
}

template <class Entry>
void Keep(std::vector<Entry>& spares, Entry entry) {
  if (spares.size() < kKeptSpares) spares.push_back(std::move(entry));
}

struct Object {
  ObjKind kind;
  std::string name;  // for the balance report
  // File
  HostFiles* files = nullptr;  // the host `fd` belongs to
  int fd = -1;
  std::string share_key;  // host path; opens of one file meet here
  std::string rel;        // attribute key
  DWORD access = 0;
  DWORD share = 0;
  uint64_t pos = 0;
  // Driver
  std::string device;
  Driver* driver = nullptr;
  // Find
  std::vector<FoundEntry> entries;
  std::u16string names;  // the entries' names, one after another
  size_t next = 0;
  ~Object();
  // Back to a fresh object's state, its texts and lists keeping their room: a closed handle's
  // object serves the next open (every field above is reset here).
  void Release();
};

// A device path resolved to the host; Device::Impl::Resolve resets every field.
struct Resolved {
  DWORD error = 0;           // 0 when the path resolves inside the root
  std::string host;          // the named entry (host case when it exists, else as given);
                             // with a pattern, the folder searched
  size_t parent_len = 0;     // host.substr(0, parent_len): host folder holding it
  std::string rel;           // path from the root, host case, "/" separated ("" = root)
  size_t parent_rel_len = 0;  // rel.substr(0, parent_rel_len): rel of the parent folder
  std::string_view parent_rel() const { return std::string_view(rel).substr(0, parent_rel_len); }
  std::string given;         // last part as written (UTF-8), the name a new entry gets
  std::u16string last;       // with a pattern: the last part as written
  bool exists = false;
  bool is_dir = false;
  bool is_root = false;
  bool is_link = false;      // the entry is a link: there, but never followed
  bool trailing_separator = false;
  std::string parent() const { return host.substr(0, parent_len); }
};

struct Device::Impl {
  Device& self;
  DeviceConfig config;
  fs::path root;  // canonical
  std::string root_text;  // root as a host path string, set with the attributes

  // journal
  std::vector<Event> journal;
  bool keep_journal = true;
  uint64_t events = 0;  // recorded, kept or not
  std::function<void(const Event&)> observer;
  uint64_t observed = ~uint64_t{0};  // bit k: the observer takes events of kind k
  bool Observed(EventKind k) const { return observer && ((observed >> unsigned(k)) & 1) != 0; }
  bool Read(EventKind k) const { return keep_journal || Observed(k); }  // anybody reads such an event
  // Without a journal: an event counted and shown to the observer, as Device::Record does.
  void Tell(const Event& e);
  Event line_event{};  // the log line told to the observer, its text's room kept
  std::function<void()> before_operation;
  // The driver control in progress. Named ("DeviceIoControl DSK1: ...") only when a power cut
  // or a fault needs it: most runs read no event.
  struct Control {
    const Object* driver = nullptr;
    DWORD code = 0;
    const uint8_t* in = nullptr;
    DWORD size = 0;
  };
  Control current_control;
  std::string CurrentCall() const;  // "" outside a control

  // drivers
  PowerState power;
  std::vector<uint8_t> last_display;
  std::unique_ptr<NandDriver> nand;
  std::map<std::string, Driver*> drivers;  // upper-case device name
  std::vector<std::unique_ptr<Driver>> own_drivers;
  std::set<std::string> absent;            // upper-case device names

  // faults
  FaultPlan faults;
  std::array<uint64_t, kFaultKinds.size()> fault_calls{};  // by the kind's value
  static_assert(size_t(Fault::Store) + 1 == kFaultKinds.size(), "a kind without a count");
  std::map<std::pair<std::string, uint32_t>, uint64_t> ioctl_calls;
  uint64_t faults_fired = 0;
  uint64_t nand_ops = 0;
  uint64_t ops = 0;  // operations of any kind, for FaultPlan::power_cut_op
  bool power_cut = false;
  std::string host_failure;  // the host's reason for the cut, "" when it was none of the host's

  // file system
  // The host folder, or the tree in memory that stands for it; none where the system keeps the
  // files (shared: the one owner that knows the type frees it).
  std::shared_ptr<HostFiles> files;
  Order order = Order::AsStored;
  uint32_t seed = 0;
  uint32_t copy_chunk = 64 * 1024;  // from the config, never 0 (a copy would not move on)
  std::map<std::string, DWORD> attrs;  // rel -> stored attribute bits

  // handles
  std::map<uintptr_t, std::unique_ptr<Object>> handles;
  uintptr_t next_handle = 0x10000;
  // Closed handles' map entries and objects, kept for the next opens (a handle value is never
  // used twice): most calls open and close one, and each allocation costs.
  std::vector<std::map<uintptr_t, std::unique_ptr<Object>>::node_type> spare_entries;
  std::vector<std::unique_ptr<Object>> spare_objects;
  std::set<uintptr_t> processes;  // started programs' handles: not the shell's to balance
  uintptr_t next_process = 0x7F000000;
  DWORD next_pid = 0x100;

  // heap
  std::map<void*, size_t> heap;
  std::vector<std::map<void*, size_t>::node_type> spare_heap_entries;  // as spare_entries
  uint64_t heap_in_use = 0, heap_peak = 0;
  // The last large block freed, kept for the next request of its size (an update's image
  // buffer, boot after boot): its pages need no clearing by the host again. Poisoned meanwhile.
  void* kept_large = nullptr;
  size_t kept_large_size = 0;

  // clock
  int64_t virtual_ms = 0;  // advanced by virtual sleeps

  DWORD last_error = 0;

  Impl(Device& d, DeviceConfig c, fs::path r);
  ~Impl();
  // The root and the host files behind it, from the constructor; its attributes loaded.
  void OpenFiles(const fs::path& r);

  std::unique_ptr<Object> NewObject(ObjKind kind);
  void Recycle(std::unique_ptr<Object> o);  // an object that got no handle
  HANDLE Add(std::unique_ptr<Object> o);
  Object* Find(HANDLE h, ObjKind kind);
  Object* FindAny(HANDLE h);
  void Remove(HANDLE h);
  void Fail(DWORD code) { last_error = code; }

  // Counts one operation for the power cut; false when the power goes off before it, and from
  // then on. `describe()` names the call in the PowerCut event.
  template <class Describe>
  bool Operation(Describe&& describe) {
    if (power_cut) return false;
    if (before_operation) before_operation();
    ++ops;
    if (faults.power_cut_op == 0 || ops < faults.power_cut_op) return true;
    CutPower(ops, "before operation " + std::to_string(ops) + " (" + std::string(describe()) + ")");
    return false;
  }
  // Counts one call of `kind`; true when the fault plan makes it fail, which is journalled with
  // `describe()` naming the call.
  template <class Describe>
  bool Faulted(Fault kind, Describe&& describe, uint32_t block = UINT32_MAX) {
    if (!Decide(kind, block)) return false;
    RecordFault(kind, std::string(describe()));
    return true;
  }
  // A host call that failed with errno `err`: when the host itself is at fault (IsHostFailure),
  // the power is cut at this operation, `describe()` naming the call, and true is returned.
  template <class Describe>
  bool HostFailed(int err, Describe&& describe) {
    if (!IsHostFailure(err)) return false;
    CutByHost(err, std::string(describe()));
    return true;
  }
  void CutByHost(int err, std::string call);
  bool Decide(Fault kind, uint32_t block);  // counts the call; the rules say whether it fails
  void RecordFault(Fault kind, std::string call);
  void CutPower(uint64_t count, std::string note);

  // file system helpers (filesystem.cpp)
  // With `pattern`, the last part is left unlooked-up (a search pattern) and may hold * and ?.
  // Into `r`, whose texts keep their room: a call that resolves a path at every use keeps one.
  void Resolve(std::u16string_view path, bool pattern, Resolved& r) const;
  Resolved Resolve(std::u16string_view path, bool pattern = false) const {
    Resolved r;
    Resolve(path, pattern, r);
    return r;
  }
  DWORD Attributes(const std::string& rel, bool is_dir) const;
  void SetStored(const std::string& rel, DWORD bits);
  void ForgetAttrs(const std::string& rel);                       // the entry and below it
  void MoveAttrs(const std::string& from, const std::string& to);  // the entry and below it
  void LoadAttrs();
  void SaveAttrs();  // a host that cannot store them cuts the power
  // Opens of one host file that stand against a new open with `access` and `share`.
  bool ShareConflict(const std::string& key, DWORD access, DWORD share) const;
  bool IsOpen(const std::string& key) const;
  bool AnyOpenBelow(const std::string& key) const;
};

// Requests of at least this many bytes are large: the last one freed is kept (Impl::kept_large).
constexpr size_t kLargeBlock = size_t(16) << 20;

// A kept block cannot be read or written until it is handed out again, as if it were freed.
inline void Poison(void* p, size_t n) {
#ifdef TESK_SIM_ASAN
  __asan_poison_memory_region(p, n);
#else
  (void)p;
  (void)n;
#endif
}
inline void Unpoison(void* p, size_t n) {
#ifdef TESK_SIM_ASAN
  __asan_unpoison_memory_region(p, n);
#else
  (void)p;
  (void)n;
#endif
}

// Frees the kept large block, if any.
void ReleaseKeptLarge(Device::Impl& I);

// The installed device's state for a platform call; nullptr (last error set) when there is no
// device or its power is off.
Device::Impl* Live();
// Like Live() but still serves after a power cut: for the calls that only release.
Device::Impl* LiveForRelease();
// Live() for a call that counts as an operation: nullptr also when the power goes off now.
template <class Describe>
Device::Impl* LiveOp(Describe&& describe) {
  Device::Impl* I = Live();
  if (I == nullptr || I->Operation(describe)) return I;
  return nullptr;
}
void SetNoDeviceError(DWORD code);
DWORD NoDeviceError();  // last error while no device is installed

std::u16string Upper(std::u16string_view s);
std::string UpperAscii(std::string_view s);
std::u16string W(LPCWSTR s);  // nullptr -> empty
// A device name: no separator and a final ':'.
bool IsDeviceName(std::u16string_view s);
std::string Hex(const uint8_t* p, size_t n);
std::string Hex32(uint32_t v);

inline Event NewEvent(EventKind k) {
  Event e{};
  e.kind = k;
  return e;
}

// Closes a host file an object holds (filesystem.cpp, or nothing where there are none).
void CloseHostFile(HostFiles& files, int fd);

// ---- the calls that reach the device model (device_calls.cpp) --------------------------------
// Each serves the platform call it is named after on the installed device, for the host's
// platform calls and the Win32 layer alike; text arrives as UTF-16 whatever WCHAR is.

// Whether `path` names a file: 0, or the error its lookup gave (2 for a folder or nothing).
using FileLookup = DWORD (*)(Device::Impl& I, std::u16string_view path);

// CreateFile of a device name ("DSK1:"), the call already counted as an operation.
HANDLE OpenDriver(Device::Impl& I, std::u16string_view name, DWORD access, DWORD share, DWORD disposition,
                  DWORD flags);
BOOL ControlDriver(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer, DWORD nInBufferSize, LPVOID lpOutBuffer,
                   DWORD nOutBufferSize, DWORD* lpBytesReturned);
BOOL CloseObject(HANDLE hObject);  // CloseHandle of anything the device model opened
HANDLE OpenStoreNamed(std::u16string_view szDeviceName);
HANDLE FirstPartition(HANDLE hStore, PARTINFO* pPartInfo);
BOOL ClosePartitionSearch(HANDLE hSearch);
// CreateProcess: recorded, not run; pcbStartInfo is the STARTUPINFO's cb, nullptr without one.
BOOL StartProgram(std::u16string_view pszImageName, std::u16string_view pszCmdLine, const DWORD* pcbStartInfo,
                  FileLookup lookup, PROCESS_INFORMATION* pProcInfo);
BOOL PlayWave(std::u16string_view pszSound, FileLookup lookup);  // recorded, not played
void SleepFor(DWORD dwMilliseconds);
void LocalTimeNow(SYSTEMTIME* lpSystemTime);
void DebugLine(std::u16string_view lpOutputString);
void StdLine(const char* lpOutputString);

// Drivers of drivers.cpp
std::unique_ptr<Driver> MakePowerDriver(Device& d);
std::unique_ptr<Driver> MakePeripheralDriver(Device& d);
std::unique_ptr<Driver> MakeBrailleDriver(Device& d);

// Clock (device.cpp)
SYSTEMTIME Now(const Device::Impl& I);

}  // namespace sim
