// The simulated NAND chip and its flash media driver. Strict on purpose: it refuses what a chip
// or its driver would refuse, and journals what a chip would silently get wrong.
#include "sim/nand.h"

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <new>
#include <set>
#include <system_error>

#include "teskshell_config.h"

namespace sim {

namespace {

// Device type 7 (disk), buffered, any access: 0x70000 + 4 x function.
constexpr DWORD FmdCode(DWORD function) { return (7u << 16) | (function << 2); }

constexpr DWORD kSetSectorAddr = FmdCode(2037);
constexpr DWORD kReadSector = FmdCode(2039);
constexpr DWORD kWriteSector = FmdCode(2040);
constexpr DWORD kEraseBlock = FmdCode(2041);
constexpr DWORD kGetBlockStatus = FmdCode(2042);
constexpr DWORD kGetEbootUpdate = FmdCode(2044);
constexpr DWORD kSetEbootFlag = FmdCode(2047);
constexpr DWORD kSetNkFlag = FmdCode(2048);
constexpr DWORD kSetTocFlag = FmdCode(2049);
// Pins the code arithmetic at both ends of the range: 2037 x 4 is 0x1FD4, which under 0x70000
// gives 0x71FD4.
static_assert(kSetSectorAddr == 0x71FD4 && kSetTocFlag == 0x72004);

struct ControlInfo {
  DWORD code;
  const char* name;
  DWORD in;   // exact input size
  DWORD out;  // exact output size
};

// Control checks the buffers against this table before it dispatches, so the handlers read and
// write them without size checks of their own. A new control needs both a row here and a case
// there.
constexpr std::array<ControlInfo, 9> kControls{{
    {kSetSectorAddr, "IOCTL_FMD_SET_SECTOR_ADDR", 4, 0},
    {kReadSector, "IOCTL_FMD_READ_SECTOR", 0, kPageRaw},
    {kWriteSector, "IOCTL_FMD_WRITE_SECTOR", kPageRaw, 0},
    {kEraseBlock, "IOCTL_FMD_ERASE_BLOCK", 4, 0},
    {kGetBlockStatus, "IOCTL_FMD_GET_BLOCK_STATUS", 4, 4},
    {kGetEbootUpdate, "IOCTL_FMD_GET_EBOOT_UPDATE", 0, 4},
    {kSetEbootFlag, "IOCTL_FMD_SET_EBOOT_FLAG", 4, 0},
    {kSetNkFlag, "IOCTL_FMD_SET_NK_FLAG", 4, 0},
    {kSetTocFlag, "IOCTL_FMD_SET_TOC_FLAG", 4, 0},
}};

const ControlInfo* FindControl(DWORD code) {
  for (const auto& c : kControls)
    if (c.code == code) return &c;
  return nullptr;
}

constexpr uint32_t kStatusBad = 0x2;
constexpr uint32_t kStatusReserved = 0x8;
constexpr uint32_t kBadMarkOffset = kPageData + 5;  // spare byte 5 of a block's first page
constexpr uint32_t kEbootBlocks = 5;                // blocks 0-4: boot loader region
constexpr uint32_t kTocBlock = 5;

// Assembled byte by byte, so neither the buffer's alignment nor the host's byte order matters: 06
// 00 00 00 is 6 everywhere.
uint32_t Le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void PutLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

std::string HexWord(uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%X", v);
  return b;
}

// ---- the chip's memory on this host --------------------------------------------------------
// Anonymous memory, or the image file mapped in place: one form for each kind of host, the
// chip's rules above them the same.

struct FileId {  // which file a mapping holds, for a save onto itself
  // Volume serial number and file index on Windows, st_dev and st_ino elsewhere. The pair
  // identifies the file itself, so two paths to one file compare equal.
  uint64_t volume = 0, index = 0;
};

// Tells the caller which of MapFile's outputs to use: image and id after Ok, why after Failed,
// size after WrongSize. NotRegular also covers a file whose attributes could not be read.
enum class MapResult { Ok, Failed, NotRegular, WrongSize };

#if defined(_WIN32)

// The default argument is evaluated at each call, so it picks up the error of the system call just
// before. A caller that cleans up first has to save the code and pass it in.
std::string Why(const char* what, DWORD err = GetLastError()) { return std::string(what) + ": error " + std::to_string(err); }

uint8_t* MapMemory(size_t bytes) {
  return static_cast<uint8_t*>(VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
}

MapResult MapFile(const std::filesystem::path& file, size_t bytes, bool through, uint8_t** image, FileId* id,
                  uint64_t* size, std::string* why) {
  // Write access is asked for only in write-through mode, so a read-only image can still be opened
  // copy-on-write.
  HANDLE h = CreateFileW(file.c_str(), GENERIC_READ | (through ? GENERIC_WRITE : 0), FILE_SHARE_READ | FILE_SHARE_WRITE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    *why = Why(through ? "cannot open the NAND image for writing" : "cannot read the NAND image");
    return MapResult::Failed;
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info) || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    CloseHandle(h);
    return MapResult::NotRegular;
  }
  *size = (uint64_t(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  if (*size != bytes) {
    CloseHandle(h);
    return MapResult::WrongSize;
  }
  // With PAGE_WRITECOPY the process gets its own copy of each page it changes and the file keeps
  // its bytes. With PAGE_READWRITE the changes go to the file.
  HANDLE m = CreateFileMappingW(h, nullptr, through ? PAGE_READWRITE : PAGE_WRITECOPY, 0, 0, nullptr);
  void* view = m == nullptr ? nullptr : MapViewOfFile(m, through ? FILE_MAP_WRITE : FILE_MAP_COPY, 0, 0, bytes);
  // Saved before the handles are closed, since CloseHandle may replace the last error. It serves a
  // failure of either mapping call.
  const DWORD err = GetLastError();
  if (m != nullptr) CloseHandle(m);  // the view keeps the mapping and the file
  CloseHandle(h);
  if (view == nullptr) {
    *why = Why("cannot map the NAND image", err);
    return MapResult::Failed;
  }
  *image = static_cast<uint8_t*>(view);
  id->volume = info.dwVolumeSerialNumber;
  id->index = (uint64_t(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  return MapResult::Ok;
}

// The two kinds of memory need different release calls, so file must tell truly where image came
// from. VirtualFree takes a size of 0 with MEM_RELEASE, which is why the size goes unused.
void Unmap(uint8_t* image, size_t, bool file) {
  if (file) UnmapViewOfFile(image);
  else VirtualFree(image, 0, MEM_RELEASE);
}

bool Sync(uint8_t* image, size_t bytes) { return FlushViewOfFile(image, bytes) != 0; }

bool SameFile(const std::filesystem::path& file, const FileId& id) {
  // Access 0 is enough to query the file's identity. A file that is missing or cannot be opened
  // counts as a different one, which sends Save down its path of writing a new file.
  HANDLE h = CreateFileW(file.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info{};
  const bool ok = GetFileInformationByHandle(h, &info) != 0;
  CloseHandle(h);
  return ok && info.dwVolumeSerialNumber == id.volume &&
         ((uint64_t(info.nFileIndexHigh) << 32) | info.nFileIndexLow) == id.index;
}

// Ends the process without running destructors or exit handlers, so nothing is tidied up or saved
// on the way out, as in a real power loss.
void StopProcess() { TerminateProcess(GetCurrentProcess(), 9); }

// A new file written from the start; the reason of the first failure, "" when all went well.
class OutFile {
 public:
  explicit OutFile(const std::filesystem::path& file)
      : h_(CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr)) {
    if (h_ == INVALID_HANDLE_VALUE) error_ = Why("cannot write the NAND image");
  }
  bool opened() const { return h_ != INVALID_HANDLE_VALUE; }
  void Write(const uint8_t* p, size_t n) {
    while (n > 0 && error_.empty()) {
      // WriteFile takes a 32-bit count, so large images go out in parts of at most 1 GiB: 2.5 GiB
      // takes three calls. A call that writes nothing counts as an error, or the loop would never
      // end.
      const DWORD part = DWORD(std::min<size_t>(n, 1u << 30));
      DWORD done = 0;
      if (!WriteFile(h_, p, part, &done, nullptr) || done == 0) error_ = Why("cannot write the NAND image");
      p += done;
      n -= done;
    }
  }
  // Closing can itself report a failed write, so the result is final only after this call. An
  // earlier error is kept over a later one, and resetting the handle makes the destructor's second
  // call harmless.
  std::string Close() {
    if (h_ != INVALID_HANDLE_VALUE && !CloseHandle(h_) && error_.empty()) error_ = Why("cannot write the NAND image");
    h_ = INVALID_HANDLE_VALUE;
    return error_;
  }
  ~OutFile() { Close(); }

 private:
  HANDLE h_;
  std::string error_;
};

#else

std::string Why(const char* what, int err = errno) { return std::string(what) + ": " + std::strerror(err); }

uint8_t* MapMemory(size_t bytes) {
  void* m = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return m == MAP_FAILED ? nullptr : static_cast<uint8_t*>(m);
}

MapResult MapFile(const std::filesystem::path& file, size_t bytes, bool through, uint8_t** image, FileId* id,
                  uint64_t* size, std::string* why) {
  // O_NONBLOCK: a fifo put in its place is refused below, not waited on.
  const int fd = ::open(file.c_str(), (through ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    *why = Why(through ? "cannot open the NAND image for writing" : "cannot read the NAND image");
    return MapResult::Failed;
  }
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return MapResult::NotRegular;
  }
  *size = uint64_t(st.st_size);
  if (*size != bytes) {
    ::close(fd);
    return MapResult::WrongSize;
  }
  // MAP_PRIVATE allows writing to memory mapped from a descriptor opened read-only, because
  // changed pages stay in the process. MAP_SHARED with PROT_WRITE needs the O_RDWR chosen above.
  void* m = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, through ? MAP_SHARED : MAP_PRIVATE, fd, 0);
  // Saved before close, which may overwrite errno.
  const int mapErrno = errno;
  ::close(fd);  // the mapping keeps the file
  if (m == MAP_FAILED) {
    *why = Why("cannot map the NAND image", mapErrno);
    return MapResult::Failed;
  }
  *image = static_cast<uint8_t*>(m);
  id->volume = st.st_dev;
  id->index = st.st_ino;
  return MapResult::Ok;
}

// munmap releases file mappings and anonymous memory alike, so the flag that the Windows form
// needs is ignored here.
void Unmap(uint8_t* image, size_t bytes, bool) { ::munmap(image, bytes); }

bool Sync(uint8_t* image, size_t bytes) { return ::msync(image, bytes, MS_SYNC) == 0; }

bool SameFile(const std::filesystem::path& file, const FileId& id) {
  struct stat st{};
  return ::stat(file.c_str(), &st) == 0 && st.st_dev == id.volume && st.st_ino == id.index;
}

// SIGKILL cannot be caught, so no handler, destructor or buffered output runs after it.
void StopProcess() { ::kill(::getpid(), SIGKILL); }

// A new file written from the start; the reason of the first failure, "" when all went well.
class OutFile {
 public:
  explicit OutFile(const std::filesystem::path& file)
      : fd_(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)) {
    if (fd_ < 0) error_ = Why("cannot write the NAND image");
  }
  bool opened() const { return fd_ >= 0; }
  void Write(const uint8_t* p, size_t n) {
    while (n > 0 && error_.empty()) {
      const ssize_t w = ::write(fd_, p, n);
      // An interrupted call wrote nothing and is simply repeated. A short write is no error
      // either: the loop goes on with the rest. A result of 0 sets no errno, so it is reported as
      // EIO.
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        error_ = Why("cannot write the NAND image", w < 0 ? errno : EIO);
        break;
      }
      p += w;
      n -= size_t(w);
    }
  }
  std::string Close() {
    if (fd_ >= 0 && ::close(fd_) != 0 && error_.empty()) error_ = Why("cannot write the NAND image");
    fd_ = -1;
    return error_;
  }
  ~OutFile() { Close(); }

 private:
  int fd_;
  std::string error_;
};

#endif

}  // namespace

// The chip's bytes and the bookkeeping beside them. The image is made lazily, so a driver whose
// flash is never touched costs no chip-sized memory. The two page flags never hold together:
// clean[p] promises that the bytes are all 0xFF, while programmed[p] remembers a write even if it
// left them so. With both unset, the bytes themselves decide. The device is held by reference and
// must outlive this.
struct NandDriver::State {
  Device& device;
  NandConfig config;
  const size_t bytes;                 // the whole chip: pages() * kPageRaw
  uint8_t* image = nullptr;           // mapped; nullptr until the chip is first used in memory
  std::filesystem::path file;         // the image file mapped, empty for anonymous memory
  ImageMode mode = ImageMode::CopyOnWrite;
  FileId file_id;                     // which file it is, for a save onto itself
  uint64_t kill_before = 0;           // KillProcessBeforeOperation
  std::vector<bool> programmed;  // per page: programmed since its last erase
  // Per page: known to hold only 0xFF, so that an erase need not fill it again. Anything that
  // may have changed a page's bytes (a program, a bad mark, direct access) clears it.
  std::vector<bool> clean;
  std::set<uint32_t> bad;
  std::set<uint32_t> reserved;
  std::map<uint32_t, uint32_t> more_status;  // further bits a block reports
  uint32_t current = 0;
  uint32_t eboot_flag = 0, nk_flag = 0, toc_flag = 0;
  uint64_t writes = 0, erases = 0, ops = 0;

  State(Device& d, const NandConfig& c)
      : device(d), config(c), bytes(size_t(c.blocks) * kPagesPerBlock * kPageRaw) {}
  ~State() { Unmap(); }
  // The destructor unmaps image, so a copy would release the same memory twice.
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  uint32_t pages() const { return config.blocks * kPagesPerBlock; }
  uint8_t* Image() {
    if (image == nullptr) TakeMemory();
    return image;
  }
  uint8_t* page(uint32_t p) { return Image() + size_t(p) * kPageRaw; }

  void Unmap() {
    // file still has to describe the current mapping here, because whether it is empty selects the
    // kind of release. Open therefore unmaps before it stores the new path.
    if (image != nullptr) sim::Unmap(image, bytes, !file.empty());
    image = nullptr;
  }

  // A chip in memory, as it left the factory: erased, its bad blocks marked.
  void TakeMemory() {
    image = MapMemory(bytes);
    if (image == nullptr) throw std::bad_alloc();
    std::memset(image, 0xFF, bytes);
    // True for every page right after the fill, then withdrawn for the first page of each bad
    // block, whose mark byte is 0. MarkBad admits only blocks within the chip, so the offsets stay
    // in range.
    clean.assign(pages(), true);
    for (uint32_t b : bad) {
      image[size_t(b) * kPagesPerBlock * kPageRaw + kBadMarkOffset] = 0;
      clean[b * kPagesPerBlock] = false;
    }
  }

  bool Fail(DWORD error) {
    device.SetLastError(error);
    return false;
  }

  // Records the event and nothing more. The caller decides whether the operation then fails, as in
  // RegionOpen, or goes ahead, as in a second programming of a page.
  void Journal(DWORD code, uint64_t value, std::string note) {
    Event e;
    e.kind = EventKind::FlashError;
    e.device = "DSK1:";
    e.code = code;
    e.value = value;
    e.ok = false;
    e.note = std::move(note);
    device.Record(std::move(e));
  }

  // Counts the operation for the power cut; a dead chip changes nothing.
  bool PowerOk() {
    // Counted before the test, so numbering starts at 1: with kill_before at 3, two operations run
    // and the process stops as the third begins. Operations that go on to fail are counted as
    // well.
    ++ops;
    if (kill_before != 0 && ops == kill_before) StopProcess();  // the host process stops here
    if (device.NandPowerOk()) return true;
    return Fail(ERROR_NOT_READY);
  }

  bool Erased(uint32_t p) {
    // The cheap answers come first. The bytes are compared only when neither flag knows, as for a
    // page not yet written or erased since Open or Restore.
    if (programmed[p]) return false;
    if (clean[p]) return true;
    static const std::array<uint8_t, kPageRaw> erased = [] {
      std::array<uint8_t, kPageRaw> a;
      a.fill(0xFF);
      return a;
    }();
    return std::memcmp(page(p), erased.data(), kPageRaw) == 0;  // memcmp: a page is checked at every write
  }

  // Strict mode: a protected region is touched only while its flag is on.
  bool RegionOpen(DWORD code, uint32_t block) {
    if (!config.strict_flags) return true;
    // Blocks 0 to 4 answer to the eboot flag, block 5 to the TOC flag and the rest to the NK flag.
    // Only the exact value FLAG_ON opens a region; another nonzero value leaves it shut.
    const uint32_t flag = block < kEbootBlocks ? eboot_flag : block == kTocBlock ? toc_flag : nk_flag;
    if (flag == FLAG_ON) return true;
    Journal(code, block, "write with region flag off");
    return Fail(ERROR_WRITE_PROTECT);
  }

  void MarkBad(uint32_t block) {
    if (block >= config.blocks) return;
    bad.insert(block);
    const uint32_t first = block * kPagesPerBlock;
    if (image != nullptr) image[size_t(first) * kPageRaw + kBadMarkOffset] = 0;  // else at TakeMemory
    // The mark makes this page no longer erased, so a later write to it is journaled. Marking a
    // block twice changes nothing more.
    programmed[first] = true;
    clean[first] = false;
  }

  bool Read(uint8_t* out, DWORD* returned) {
    if (!PowerOk()) return false;
    const uint32_t p = current;
    if (p >= pages()) return Fail(ERROR_SECTOR_NOT_FOUND);
    // Faults are looked up by block, not by page, so one armed for a block can hit a read of any
    // page in it.
    if (device.ShouldFail(Fault::NandRead, p / kPagesPerBlock)) return Fail(ERROR_READ_FAULT);
    std::memcpy(out, page(p), kPageRaw);
    // Moves on only after success, so one set address serves a run of pages and a failed read can
    // be repeated without setting it again.
    ++current;
    if (returned != nullptr) *returned = kPageRaw;
    return true;
  }

  bool Write(const uint8_t* in) {
    if (!PowerOk()) return false;
    const uint32_t p = current;
    if (p >= pages()) return Fail(ERROR_SECTOR_NOT_FOUND);
    const uint32_t block = p / kPagesPerBlock;
    if (device.ShouldFail(Fault::NandWrite, block)) return Fail(ERROR_WRITE_FAULT);
    if (!RegionOpen(kWriteSector, block)) return false;
    // The chip takes it anyway: programming can only clear bits.
    if (!Erased(p)) Journal(kWriteSector, p, "page programmed twice without an erase");
    // Eight bytes at a time: a full update programs 20000 pages.
    uint8_t* b = page(p);
    // ANDing is how programming behaves: 0xF0 in the page and 0x3C written leave 0x30. The memcpy
    // calls spare both buffers an alignment demand. kPageRaw has to be a multiple of 8, or the
    // last step would run past the page.
    for (uint32_t i = 0; i < kPageRaw; i += 8) {
      uint64_t have, take;
      std::memcpy(&have, b + i, 8);
      std::memcpy(&take, in + i, 8);
      have &= take;
      std::memcpy(b + i, &have, 8);
    }
    programmed[p] = true;
    clean[p] = false;
    ++writes;
    ++current;
    return true;
  }

  bool Erase(uint32_t block) {
    if (!PowerOk()) return false;
    if (block >= config.blocks) return Fail(ERROR_SECTOR_NOT_FOUND);
    if (device.ShouldFail(Fault::NandErase, block)) return Fail(ERROR_WRITE_FAULT);
    if (!RegionOpen(kEraseBlock, block)) return false;
    // Checked after the region flag, so in strict mode a shut region reports write protection
    // first. Refusing here also keeps the block's bad mark from being filled with 0xFF.
    if (bad.count(block) != 0) return Fail(ERROR_WRITE_FAULT);
    const uint32_t first = block * kPagesPerBlock;
    for (uint32_t p = first; p < first + kPagesPerBlock; ++p) {
      // Skipping a clean page leaves its memory untouched, which in a mapped file also avoids
      // copying or dirtying it. After Open no page is known to be clean, so the first erase of a
      // block fills all of it.
      if (clean[p]) continue;
      std::memset(page(p), 0xFF, kPageRaw);
      clean[p] = true;
    }
    std::fill(programmed.begin() + first, programmed.begin() + first + kPagesPerBlock, false);
    ++erases;
    return true;
  }

  // BlockStatus accepts any number, so the range check is made here. The status value is worked
  // out by the caller and reaches out only when power, range and fault checks have passed.
  bool Status(uint32_t block, uint8_t* out, DWORD* returned, uint32_t status) {
    if (!PowerOk()) return false;
    if (block >= config.blocks) return Fail(ERROR_SECTOR_NOT_FOUND);
    if (device.ShouldFail(Fault::NandStatus, block)) return Fail(ERROR_READ_FAULT);
    PutLe32(out, status);
    if (returned != nullptr) *returned = 4;
    return true;
  }
};

NandDriver::NandDriver(Device& device, const NandConfig& config)
    : s_(std::make_shared<State>(device, config)) {
  // Both vectors need their full size before MarkBad indexes them. No chip memory is taken here:
  // bad marks are kept in the set and written once the image exists.
  s_->programmed.assign(s_->pages(), false);
  s_->clean.assign(s_->pages(), false);  // known once the chip is taken
  for (uint32_t b : config.bad) s_->MarkBad(b);
  for (uint32_t b : config.reserved)
    if (b < config.blocks) s_->reserved.insert(b);
  for (const auto& [b, bits] : config.status)
    if (b < config.blocks) s_->more_status[b] |= bits;
}

bool NandDriver::Control(DWORD code, const uint8_t* in, DWORD inSize, uint8_t* out, DWORD outSize,
                         DWORD* returned) {
  State& s = *s_;
  // Cleared before any check, so a refused call reports zero bytes.
  if (returned != nullptr) *returned = 0;
  const ControlInfo* c = FindControl(code);
  if (c == nullptr) return s.Fail(ERROR_INVALID_FUNCTION);
  if (inSize != c->in || outSize != c->out || (c->in != 0 && in == nullptr) ||
      (c->out != 0 && out == nullptr))
    return s.Fail(ERROR_INVALID_PARAMETER);
  // Setting the address or a flag and the eboot query don't go through PowerOk, so this is what
  // stops them on a dead chip. They aren't counted as operations either; reads, writes, erases and
  // status queries are.
  if (s.device.power_is_cut()) return s.Fail(ERROR_NOT_READY);

  switch (code) {
    case kSetSectorAddr:
      // Taken without a range check: a page past the end is refused by the read or write that uses
      // it, with ERROR_SECTOR_NOT_FOUND.
      s.current = Le32(in);
      return true;
    case kReadSector:
      return s.Read(out, returned);
    case kWriteSector:
      return s.Write(in);
    case kEraseBlock:
      return s.Erase(Le32(in));
    case kGetBlockStatus: {
      const uint32_t block = Le32(in);
      return s.Status(block, out, returned, BlockStatus(block));
    }
    case kGetEbootUpdate:
      PutLe32(out, s.config.eboot_update);
      if (returned != nullptr) *returned = 4;
      return true;
    case kSetEbootFlag:
      s.eboot_flag = Le32(in);
      return true;
    case kSetNkFlag:
      s.nk_flag = Le32(in);
      return true;
    case kSetTocFlag:
      s.toc_flag = Le32(in);
      return true;
    default:
      return s.Fail(ERROR_INVALID_FUNCTION);
  }
}

std::string_view NandDriver::ControlName(DWORD code) const {
  const ControlInfo* c = FindControl(code);
  return c != nullptr ? c->name : "";
}

std::string NandDriver::Describe(DWORD code, const uint8_t* in, DWORD inSize) const {
  // Only controls with a 4-byte input have something to describe. Page writes and calls without
  // input give an empty text.
  if (in == nullptr || inSize != 4) return {};
  const uint32_t v = Le32(in);
  switch (code) {
    case kSetSectorAddr:
      return "page=" + std::to_string(v);
    case kEraseBlock:
    case kGetBlockStatus:
      return "block=" + std::to_string(v);
    case kSetEbootFlag:
    case kSetNkFlag:
    case kSetTocFlag:
      return "flag=" + HexWord(v) + (v == FLAG_ON ? " (on)" : v == 0 ? " (off)" : " (not FLAG_ON)");
    default:
      return {};
  }
}

uint32_t NandDriver::blocks() const { return s_->config.blocks; }
uint32_t NandDriver::pages() const { return s_->pages(); }
uint8_t* NandDriver::page(uint32_t p) {
  if (p >= pages()) return nullptr;
  // The pointer has to be fetched before the flag is cleared: the first use may run TakeMemory,
  // which sets every page clean and would undo an earlier clear.
  uint8_t* bytes = s_->page(p);
  s_->clean[p] = false;  // the caller may write it
  return bytes;
}
// Leaves the clean flag alone, since the caller can only read. It may still allocate the whole
// chip on first use.
const uint8_t* NandDriver::page(uint32_t p) const { return p < pages() ? s_->page(p) : nullptr; }
std::span<uint8_t> NandDriver::raw() {
  uint8_t* bytes = s_->Image();
  // Writes through the span go unseen, so every page loses its clean flag, again after Image() has
  // run. An erase sets flags anew, so fetch the span again before writing after one.
  s_->clean.assign(s_->pages(), false);
  return {bytes, s_->bytes};
}
std::span<const uint8_t> NandDriver::raw() const { return {s_->Image(), s_->bytes}; }

std::vector<uint8_t> NandDriver::Snapshot() const {
  const uint8_t* p = s_->Image();
  return {p, p + s_->bytes};
}

bool NandDriver::Restore(std::span<const uint8_t> image) {
  // Only a whole chip is accepted, spare bytes included, as Snapshot returns it. The current page,
  // region flags, counters and bad-block set stay as they are. On a write-through mapping the copy
  // also reaches the file.
  if (image.size() != s_->bytes) return false;
  std::memcpy(s_->Image(), image.data(), image.size());
  std::fill(s_->programmed.begin(), s_->programmed.end(), false);
  s_->clean.assign(s_->pages(), false);
  return true;
}

bool NandDriver::Open(const std::filesystem::path& file, ImageMode mode, std::string* error) {
  auto fail = [&](const std::string& m) {
    if (error != nullptr) *error = m;
    return false;
  };
  const bool through = mode == ImageMode::WriteThrough;
  uint8_t* m = nullptr;
  FileId id;
  uint64_t size = 0;
  std::string why;
  // The new file is mapped before the old image is let go, so a failed Open leaves the chip as it
  // was.
  switch (MapFile(file, s_->bytes, through, &m, &id, &size, &why)) {
    case MapResult::Ok: break;
    case MapResult::Failed: return fail(why);
    case MapResult::NotRegular: return fail("the NAND image is not a regular file");
    case MapResult::WrongSize:
      if (size == 0)
        return fail("the NAND image is empty, but a chip of " + std::to_string(blocks()) + " blocks needs " +
                    std::to_string(s_->bytes) + " bytes: it was never written or was emptied (`tesk init` makes "
                    "a device with a whole one)");
      return fail("the NAND image holds " + std::to_string(size) + " bytes, but a chip of " +
                  std::to_string(blocks()) + " blocks needs " + std::to_string(s_->bytes) +
                  ": it was cut short or made for another [nand] blocks than device.toml gives");
  }
  // From here on, pointers and spans handed out for the previous image are dead. Changes not saved
  // from anonymous or copy-on-write memory go with it.
  s_->Unmap();
  s_->image = m;
  s_->file = file;
  s_->mode = mode;
  s_->file_id = id;
  // What the file holds was programmed at some time; erased pages read as 0xFF.
  std::fill(s_->programmed.begin(), s_->programmed.end(), false);
  s_->clean.assign(s_->pages(), false);
  return true;
}

bool NandDriver::Save(const std::filesystem::path& file, std::string* error,
                      const std::function<void(uint64_t, uint64_t)>& progress) const {
  auto fail = [&](const std::string& m) {
    if (error != nullptr) *error = m;
    return false;
  };
  const State& s = *s_;
  // A write-through image already shares its bytes with this file, so flushing is enough. Renaming
  // a new file over it would leave the mapping on the replaced one, and later writes would miss
  // the path.
  if (s.image != nullptr && !s.file.empty() && s.mode == ImageMode::WriteThrough && SameFile(file, s.file_id)) {
    if (!Sync(s.image, s.bytes)) return fail(Why("cannot write the NAND image"));
    return true;
  }
  // A copy-on-write mapping may still read its unchanged pages from this very file, so it must not
  // be truncated and rewritten in place. The copy is built beside it, where a rename can replace
  // the old image in one step.
  std::filesystem::path tmp = file;
  tmp += ".tmp";
  std::string err;
  {
    OutFile out(tmp);
    if (!out.opened()) return fail(out.Close());
    if (s.image != nullptr) {
      out.Write(s.image, s.bytes);
    } else {
      // Never used: the factory-fresh chip, a block at a time rather than all of it in memory.
      std::vector<uint8_t> block(size_t(kPagesPerBlock) * kPageRaw, 0xFF);
      for (uint32_t b = 0; b < s.config.blocks; ++b) {
        // The buffer is reused for every block and only this byte differs, so it is set both ways
        // each time. The result equals what TakeMemory would build, without allocating the chip.
        block[kBadMarkOffset] = s.bad.count(b) != 0 ? 0x00 : 0xFF;
        out.Write(block.data(), block.size());
        if (progress) progress(b + 1, s.config.blocks);
      }
    }
    err = out.Close();
  }
  std::error_code ec;
  if (!err.empty()) {
    std::filesystem::remove(tmp, ec);
    return fail(err);
  }
  std::filesystem::rename(tmp, file, ec);
  if (ec) {
    // A separate code, so that removing the leftover file doesn't overwrite the reason the rename
    // failed.
    std::error_code ignored;
    std::filesystem::remove(tmp, ignored);
    return fail("cannot write the NAND image: " + ec.message());
  }
  return true;
}

const std::filesystem::path& NandDriver::image_file() const { return s_->file; }

// n is compared with the running total since construction, not with operations from now on: after
// 10 operations, 11 stops at the next one and 10 or less never fires. 0 turns it off.
void NandDriver::KillProcessBeforeOperation(uint64_t n) { s_->kill_before = n; }

// Built from the configured sets, not from mark bytes in the image. The bits combine: a block both
// bad and reserved gives 0x2 | 0x8 = 0xA, plus its further bits. A number past the end gives 0.
uint32_t NandDriver::BlockStatus(uint32_t block) const {
  uint32_t status = 0;
  if (s_->bad.count(block) != 0) status |= kStatusBad;
  if (s_->reserved.count(block) != 0) status |= kStatusReserved;
  if (auto it = s_->more_status.find(block); it != s_->more_status.end()) status |= it->second;
  return status;
}

void NandDriver::MarkFactoryBad(uint32_t block) { s_->MarkBad(block); }

uint32_t NandDriver::current_page() const { return s_->current; }
uint32_t NandDriver::eboot_flag() const { return s_->eboot_flag; }
uint32_t NandDriver::nk_flag() const { return s_->nk_flag; }
uint32_t NandDriver::toc_flag() const { return s_->toc_flag; }
// Writes and erases count successes only, while operations() also includes attempts that were
// refused or failed after the power check began.
uint64_t NandDriver::page_writes() const { return s_->writes; }
uint64_t NandDriver::block_erases() const { return s_->erases; }
uint64_t NandDriver::operations() const { return s_->ops; }

}  // namespace sim
