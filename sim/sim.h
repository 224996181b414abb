// The host platform: a simulated device behind platform.h. Tests and the command line build a
// Device, install it, run the shell, and read the journal. One device is installed at a time;
// every platform call goes to it.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

namespace sim {

// ---- what the device is made of ----------------------------------------------------------

struct NandConfig {
  uint32_t blocks = 1024;              // chip size in 64-page blocks
  std::vector<uint32_t> bad;           // factory-bad: spare byte 5 of the first page is 0, status 0x2
  std::vector<uint32_t> reserved;      // reported with status 0x8
  std::map<uint32_t, uint32_t> status; // block -> further status bits, ORed into its report
                                       // (0x1 and 0x4 mean nothing to the shell; a 0x2 here is
                                       // a bad block without the factory mark)
  uint32_t eboot_update = 1;           // answer of IOCTL_FMD_GET_EBOOT_UPDATE
  bool strict_flags = true;            // erase/write of a region with its flag off fails
};

struct LocalTime {
  int year = 2026, month = 1, day = 1, hour = 0, minute = 0, second = 0;
};

// ---- fault kinds -------------------------------------------------------------------------

// What memory holds that nobody wrote: a heap block taken without LMEM_ZEROINIT, the output of
// a refused control.
constexpr uint8_t kLeftover = 0xA5;

// The calls the fault plan counts, each kind on its own.
enum class Fault {
  NandRead,      // IOCTL_FMD_READ_SECTOR
  NandWrite,     // IOCTL_FMD_WRITE_SECTOR
  NandErase,     // IOCTL_FMD_ERASE_BLOCK
  NandStatus,    // IOCTL_FMD_GET_BLOCK_STATUS
  Alloc,         // LocalAlloc
  FileOpen,      // CreateFile of a file (not a driver)
  FileRead,      // ReadFile on a file
  FileWrite,     // WriteFile on a file
  Copy,          // CopyFileEx
  ProgramStart,  // CreateProcess
  Find,          // FindFirstFile
  FileShortRead, // ReadFile on a file: delivers fewer bytes than asked
  NandControl,   // the other controls of DSK1: (sector address, boot loader answer, region flags)
  DriverOpen,    // CreateFile of a driver ("DSK1:", "PWR1:", ...)
  DriverControl, // DeviceIoControl on the other drivers (PWR1:, PCD1:, BRL1:)
  Delete,        // DeleteFile
  Rename,        // MoveFile
  Folder,        // CreateDirectory, RemoveDirectory
  Attributes,    // SetFileAttributes
  FindNext,      // FindNextFile
  Store,         // OpenStore, FindFirstPartition
};

// Every kind once, flash first, as a sweep lists them.
inline constexpr std::array<Fault, 21> kFaultKinds{
    Fault::NandRead,  Fault::NandWrite,  Fault::NandErase,     Fault::NandStatus, Fault::NandControl,
    Fault::DriverOpen, Fault::DriverControl, Fault::FileOpen, Fault::FileRead,   Fault::FileShortRead,
    Fault::FileWrite, Fault::Delete,     Fault::Rename,        Fault::Folder,     Fault::Attributes,
    Fault::Find,      Fault::FindNext,   Fault::Copy,          Fault::Store,      Fault::Alloc,
    Fault::ProgramStart};
// The kind's name as the command line and device.toml write it ("nand-write"), and back.
const char* FaultName(Fault kind);
std::optional<Fault> FaultFromName(std::string_view name);
// "KIND:K", the K-th call (1-based) of a kind: the form of `tesk boot --fail` and of
// device.toml's [faults] fail. False with the reason on any other text.
bool ParseFaultSpec(std::string_view text, std::pair<Fault, uint64_t>* out, std::string* why);
std::string FaultSpecText(Fault kind, uint64_t k);

// Enumeration order of find-first/find-next.
enum class Order { AsStored, Sorted, Reversed, Shuffled };

struct DeviceConfig {
  NandConfig nand;
  uint8_t boot_key = 0;                        // PWR1: boot key status byte
  std::u16string partition_name = u"Part00";   // first partition of store DSK1:
  std::u16string file_system = u"BINFS";
  uint64_t sectors = 21952;
  std::optional<LocalTime> time;               // fixed clock; none = the host's clock
  bool virtual_sleep = true;                   // a sleep advances the clock at once
  std::vector<std::string> absent;             // device names that cannot be opened ("PWR1:")
  uint32_t copy_chunk = 64 * 1024;             // CopyFileEx reports after each chunk of this size (0 = 1)
  bool copy_reports_start = true;              // CopyFileEx reports a count of 0 as each file starts;
                                               // without it an empty file gets no report at all
  Order order = Order::AsStored;               // enumeration order of a search
  uint32_t order_seed = 0;                     // for Order::Shuffled
  std::vector<std::pair<Fault, uint64_t>> fail;  // the k-th call of a kind fails, every boot
  uint64_t power_cut = 0;                      // the power goes off before operation K (0 = never)
  // The file system in a tree in memory that only this device sees, under the root's path as
  // a name: nothing on the host is made or read. No links. Host paths (HostPath, the Device's
  // host-file calls) name its entries as they would name the host folder's.
  bool files_in_memory = false;
};

// ---- the journal -------------------------------------------------------------------------

enum class EventKind {
  DriverOpen,    // device; ok=false when absent; note gives access, sharing, disposition, flags
  DriverClose,   // device: its handle was closed
  Ioctl,         // device, code, input bytes, ok; note names the control ("IOCTL_FMD_ERASE_BLOCK block=5")
  FlashError,    // a page programmed twice without an erase, or another rule a chip breaks; note says which
  Sound,         // text = path; ok = the file was there
  ProgramStart,  // text = path; ok = started
  Sleep,         // value = milliseconds
  Display,       // device BRL1:, input = the 32 cells
  DebugLog,      // text = the line as logged
  StdOut,        // text = the narrow line, widened byte by byte
  PowerCut,      // the power went off before this call; note names the call
  Fault,         // the fault plan made this call fail; note gives the kind, its count and the call
  // Recorded only by the Win32 layer, for the file calls it passes to the system:
  FileOpen,      // text = path; ok = opened; note gives access, sharing, disposition, and the error when not
  FileClose,     // text = the path of the handle closed; ok = closed; note gives the error when not
};

struct Event {
  EventKind kind;
  std::string device;          // "PWR1:", "DSK1:", ...
  uint32_t code = 0;           // control code
  uint64_t value = 0;          // sleep ms, page or block where useful
  std::vector<uint8_t> input;  // payload the driver received
  // The payload while the event is being recorded, left out of `input` to save a copy; it
  // points into the caller's buffer and is only valid during Record (the observer's call).
  // A kept event has it moved into `input`. Read the payload with bytes().
  std::span<const uint8_t> input_view;
  std::u16string text;         // log line, path
  bool ok = true;
  std::string note;

  std::span<const uint8_t> bytes() const { return input.empty() ? input_view : std::span<const uint8_t>(input); }
};

const char* KindName(EventKind k);
// A page written to "DSK1:" (2056 input bytes) in the journal's JSON: Checksum writes
// "page_data_crc32" (zlib's CRC-32 of the 2048 data bytes, "0x%08X") and "page_spare" (the 8
// spare bytes in hex) in place of "input"; Bytes writes "input" in full like any other payload.
enum class JournalPages { Checksum, Bytes };
std::string ToJson(const Event& e, JournalPages pages = JournalPages::Checksum);  // one line, no line end
// ToJson appended to `out`, with `text` the event's text already in UTF-8.
void AppendJson(std::string& out, const Event& e, JournalPages pages, std::string_view text);

// ---- the fault plan ----------------------------------------------------------------------

// What a fault looks like to the shell: NAND kinds as the driver answers them; Alloc nullptr
// with last error 8; FileOpen INVALID_HANDLE_VALUE with 5; FileRead FALSE with 30; FileWrite
// 29; Copy FALSE with 29 before anything is written; ProgramStart FALSE with 2; FailIoctl
// FALSE with 31; Find INVALID_HANDLE_VALUE with 30 (the folder could not be read), whatever
// the folder holds; FileShortRead TRUE with at most half the bytes asked for delivered,
// rounded down (so a read of one byte delivers none, as at the file's end), the file position
// moved on by those; NandControl and DriverControl FALSE with 31; DriverOpen
// INVALID_HANDLE_VALUE with 31; Delete, Rename, Folder and Attributes FALSE with 5, nothing
// changed; FindNext FALSE with 30, the search ended early; Store INVALID_HANDLE_VALUE with 31.
// A control refused by the fault plan (FailIoctl, a NAND kind in the driver, NandControl,
// DriverControl) leaves kLeftover bytes in its output buffer, as a driver that gives up half
// way may. Each fault that fires is journalled (EventKind::Fault) before the call's own event.
// Kinds are counted on every call of the kind, failing or not (Device::fault_calls);
// FileShortRead counts the reads that FileRead lets through, so that in a run without faults
// both count the same calls.
// After the power cut every call fails with 21 and journals nothing, except the calls that only
// release (CloseHandle, FindClose, FindClosePartition, LocalFree): they still release, so a run
// that drains to its end can still show a clean balance.
struct FaultPlan {
  // The n-th call (1-based) of the kind fails; with persistent, every call from the n-th on.
  void FailNth(Fault kind, uint64_t n, bool persistent = false);
  // Every NAND operation (read, write, erase, status) that touches the block fails.
  void FailBlock(uint32_t block);
  // Driver control `code` on `device` fails at its n-th call (0 = every call).
  void FailIoctl(const std::string& device, uint32_t code, uint64_t n = 0);
  // The power goes off right before the n-th NAND operation (1-based): from then on every
  // platform call fails and changes nothing.
  void CutPowerBeforeNandOp(uint64_t n);
  // The same before the n-th operation of any kind, as Device::operations counts them.
  void CutPowerBeforeOp(uint64_t n);
  void Clear();

  struct Rule { Fault kind; uint64_t n; bool persistent; };
  std::vector<Rule> rules;
  std::vector<uint32_t> bad_blocks;
  struct IoctlRule { std::string device; uint32_t code; uint64_t n; };
  std::vector<IoctlRule> ioctl_rules;
  uint64_t power_cut_at = 0;  // 0 = never
  uint64_t power_cut_op = 0;  // 0 = never
};

// ---- drivers -----------------------------------------------------------------------------

class Device;

class Driver {
 public:
  virtual ~Driver() = default;
  // One control. Returns false (and sets last error) to refuse it. The device journals the call.
  virtual bool Control(DWORD code, const uint8_t* in, DWORD inSize, uint8_t* out, DWORD outSize,
                       DWORD* returned) = 0;
  // Name of a control code for the journal ("SET_OS_UPDATE_MODE"); "" when unknown.
  virtual std::string_view ControlName(DWORD code) const = 0;
  // Extra journal text for one call ("page=320"); may be empty.
  virtual std::string Describe(DWORD code, const uint8_t* in, DWORD inSize) const {
    (void)code; (void)in; (void)inSize; return {};
  }
};

class NandDriver;  // sim/nand.h
class HostFiles;   // sim/host_files.h

// Power driver "PWR1:" state, as the shell left it.
struct PowerState {
  uint32_t update_mode = 0;       // last SET_OS_UPDATE_MODE value
  bool update_mode_ever_on = false;
  uint32_t app_flag = 0;          // last SET_APP_EXECUTE_FLAG value
  bool app_flag_sent = false;
  bool restart_requested = false;
};

// What is still held at the end of a run.
struct Balance {
  std::vector<std::string> handles;   // open files, drivers, stores, processes (named)
  std::vector<std::string> searches;  // open find and partition searches
  std::vector<std::string> heap;      // blocks not freed ("LocalAlloc 131072")
  bool clean() const { return handles.empty() && searches.empty() && heap.empty(); }
  std::string Describe() const;
};

// ---- the device --------------------------------------------------------------------------

class Device {
 public:
  // fs_root: host folder holding the device's file system (created if missing).
  Device(DeviceConfig config, std::filesystem::path fs_root);
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  const DeviceConfig& config() const;
  const std::filesystem::path& fs_root() const;

  // Journal and observation
  const std::vector<Event>& journal() const;
  void ClearJournal();
  std::vector<std::u16string> LogLines() const;       // DebugLog texts in order
  std::string LogText() const;                        // the debug log as UTF-8, line ends kept
  // Whether recorded events are kept (the default). With false, an event is only counted and
  // given to the observer: journal(), LogLines() and LogText() hold nothing recorded after the
  // switch. Balance, power, fault plan and counters are the same either way. A long boot then
  // costs no memory per event; whoever needs its story reads it from the observer.
  void KeepJournal(bool keep);
  // Events recorded so far, kept or not; ClearJournal does not reset it.
  uint64_t events_recorded() const;
  Balance balance() const;
  PowerState& power();
  std::vector<uint8_t> last_display() const;          // the last 32-cell line, empty if none
  NandDriver& nand();
  const NandDriver& nand() const;
  FaultPlan& faults();
  bool power_is_cut() const;
  // Why the host cut the power: "CALL: reason" when a host call of the file system failed for a
  // reason of the host's own (a full disk, an I/O error), which no device's media would give;
  // the run then stopped there as at a power cut. Empty otherwise.
  const std::string& host_failure() const;
  // The file system's host in place of the one the configuration gives (tests put a failing
  // host here); before any file is opened.
  void UseHostFiles(std::unique_ptr<HostFiles> files);

  // Enumeration order of find-first/find-next (seed for Shuffled).
  void SetOrder(Order order, uint32_t seed = 0);
  // Let a named driver fail to open (absent) or come back.
  void SetAbsent(const std::string& device, bool absent);
  // Chunk size of CopyFileEx, over the config's copy_chunk (0 = 1).
  void SetCopyChunk(uint32_t bytes);
  // Heap counters.
  uint64_t heap_in_use() const;
  uint64_t heap_peak() const;
  // Clock as the shell sees it now.
  SYSTEMTIME now() const;

  // Optional observer: every journal event as it happens (the command line prints them), or
  // only those of the kinds given; without a journal, an event nobody reads costs a count.
  void SetObserver(std::function<void(const Event&)> observer, std::initializer_list<EventKind> kinds = {});
  // Optional: called before each operation (as operations() counts them) is carried out, so
  // that an observer holding events back writes them out before the device changes.
  void SetBeforeOperation(std::function<void()> hook);

  // Fault plan bookkeeping, for tests that inject at call 1, 2, 3 ... and stop at the first run
  // that injects nothing: calls of a kind counted so far, faults that fired, NAND operations.
  uint64_t fault_calls(Fault kind) const;
  uint64_t faults_fired() const;
  uint64_t nand_operations() const;
  // Operations so far, as the power cut counts them: every platform call except those that only
  // release, log, or read the clock or the last error; a file copy counts once more for each
  // chunk after its first, so a cut can leave a file half copied.
  uint64_t operations() const;

  // ---- services for the drivers (not for tests) ----
  void Record(Event e);                 // appends to the journal and tells the observer
  void SetLastError(DWORD code);
  // Counts one NAND operation for the power cut; false when the power is (now) off, in which
  // case the operation must fail and change nothing.
  bool NandPowerOk();
  // Counts one call of `kind` and says whether the fault plan makes it fail (n-th call rules,
  // and for NAND kinds the failing blocks).
  bool ShouldFail(Fault kind, uint32_t block = UINT32_MAX);

  // The media in a host: the device's files by host path (as HostPath gives it), straight,
  // past the simulator (no fault plan, power cut, sharing or stored attributes), in either
  // backing. False (errno set) on failure.
  bool WriteHostFile(const std::string& host, std::span<const uint8_t> bytes);  // made or replaced
  bool ReadHostFile(const std::string& host, std::string* bytes);
  bool RemoveHostFile(const std::string& host);
  bool MakeHostFolder(const std::string& host);    // and the folders above it; true if it is there
  bool RemoveHostFolder(const std::string& host);  // only an empty one
  std::vector<std::string> ListHostFolder(const std::string& host);  // names as the folder holds them
  bool ClearHostFolder(const std::string& host);   // everything below it; links are not followed
  // An entry in the folder `host` whose name no host path can hold ("/" in it, nothing, or "."
  // or ".." for a file), as a flash disk written by hand may: a file of `bytes`, or an empty
  // folder. Only a file system in memory holds one (sim::PlaceEntry); on the host false with
  // EINVAL. Names with "\" or ":" need none of this: a host file name may hold them.
  bool PlaceOddEntry(const std::string& host, std::string_view name, bool is_folder, std::string_view bytes = {});

  // Used by the platform calls; not for tests.
  struct Impl;
  Impl& impl();
  const Impl& impl() const;

 private:
  std::unique_ptr<Impl> impl_;
};

// Makes `device` the one every platform call goes to (nullptr: none; calls then fail).
void Install(Device* device);
Device* Installed();

// Installs a device for the life of a scope.
struct ScopedInstall {
  explicit ScopedInstall(Device& device) { Install(&device); }
  ~ScopedInstall() { Install(nullptr); }
  ScopedInstall(const ScopedInstall&) = delete;
  ScopedInstall& operator=(const ScopedInstall&) = delete;
};

// Host path of a device path, for tests ("\\NAND\\APPS" -> root/NAND/APPS, matching case), in
// memory the path the tree knows the entry by. Parts that do not exist yet are appended as
// written. Empty when the path does not resolve inside the root.
std::filesystem::path HostPath(const Device& d, const std::u16string& device_path);

// Marks files read-only in the attributes the simulator keeps for a device's file system (its
// host cannot hold them): `fs_root` is the device's fs/ folder, each of `folders` and `read_only`
// a path from there ("flashdisk/R718C-Update/APP_DATA", host names, "/" between). What was stored
// for `folders` and below them is dropped first. False, with the host's reason, when the
// attribute file cannot be read or written; a device may not be running on it meanwhile.
bool MarkReadOnly(const std::filesystem::path& fs_root, const std::vector<std::string>& folders,
                  const std::vector<std::string>& read_only, std::string* error);

// UTF-16 <-> UTF-8 helpers for tests and tools.
std::string ToUtf8(const std::u16string& s);
std::u16string FromUtf8(const std::string& s);

}  // namespace sim
