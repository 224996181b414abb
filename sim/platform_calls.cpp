// The platform calls other than the file system: driver controls, handles, the storage
// manager, programs, sounds, sleep, clock, heap and output.
#include <sys/mman.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "sim/internal.h"

using sim::Device;
using sim::Event;
using sim::EventKind;
using sim::ObjKind;
using sim::Object;

namespace {

bool IoctlFaulted(Device::Impl& I, const std::string& device, DWORD code) {
  const uint64_t n = ++I.ioctl_calls[{device, code}];
  for (const auto& r : I.faults.ioctl_rules)
    if (sim::UpperAscii(r.device) == device && r.code == code && (r.n == 0 || r.n == n)) return true;
  return false;
}

std::string Note(const sim::Driver& d, DWORD code, const uint8_t* in, DWORD inSize) {
  std::string name(d.ControlName(code));
  if (name.empty()) name = "unknown control " + sim::Hex32(code);
  const std::string more = d.Describe(code, in, inSize);
  return more.empty() ? name : name + " " + more;
}

std::string CallName(const Object& o, DWORD code, const uint8_t* in, DWORD inSize) {
  return "DeviceIoControl " + o.device + " " + Note(*o.driver, code, in, inSize);
}

// The chip's own operations are counted by the NAND driver; every other control by its kind.
bool ControlFaulted(Device::Impl& I, const Object& o, DWORD code, const uint8_t* in, DWORD inSize) {
  const bool flash = o.device == "DSK1:";
  if (flash) {
    const std::string_view name = o.driver->ControlName(code);
    if (name == "IOCTL_FMD_READ_SECTOR" || name == "IOCTL_FMD_WRITE_SECTOR" || name == "IOCTL_FMD_ERASE_BLOCK" ||
        name == "IOCTL_FMD_GET_BLOCK_STATUS")
      return false;
  }
  return I.Faulted(flash ? sim::Fault::NandControl : sim::Fault::DriverControl,
                   [&] { return CallName(o, code, in, inSize); });
}

}  // namespace

std::string Device::Impl::CurrentCall() const {
  const Control& c = current_control;
  return c.driver == nullptr ? std::string() : CallName(*c.driver, c.code, c.in, c.size);
}

BOOL DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer, DWORD nInBufferSize,
                     LPVOID lpOutBuffer, DWORD nOutBufferSize, DWORD* lpBytesReturned, LPVOID) {
  Device::Impl* I = sim::LiveOp([&] {
    const Object* d = sim::Installed()->impl().Find(hDevice, ObjKind::Driver);
    return "DeviceIoControl " + (d != nullptr ? d->device + " " + std::string(d->driver->ControlName(dwIoControlCode))
                                              : std::string("(no driver)"));
  });
  if (I == nullptr) return FALSE;
  Object* o = I->Find(hDevice, ObjKind::Driver);
  if (o == nullptr) {
    I->Fail(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  const auto* in = static_cast<const uint8_t*>(lpInBuffer);
  const bool noInput = in == nullptr && nInBufferSize > 0;
  Event e = sim::NewEvent(EventKind::Ioctl);
  e.device = o->device;
  e.code = dwIoControlCode;
  if (in != nullptr) {
    // The journal shows what the driver received; an output buffer over the input changes it.
    const auto* out = static_cast<const uint8_t*>(lpOutBuffer);
    const bool overlap = out != nullptr && out < in + nInBufferSize && in < out + nOutBufferSize;
    if (overlap)
      e.input.assign(in, in + nInBufferSize);
    else
      e.input_view = {in, nInBufferSize};
  }
  // Only an event somebody reads gets its note.
  const bool read = I->Read(EventKind::Ioctl);
  if (read) e.note = Note(*o->driver, dwIoControlCode, noInput ? nullptr : in, noInput ? 0 : nInBufferSize);
  bool ok = false;
  const uint64_t firedBefore = I->faults_fired;
  if (noInput) {
    I->Fail(ERROR_INVALID_PARAMETER);
    if (read) e.note += " (no input buffer)";
  } else if (IoctlFaulted(*I, o->device, dwIoControlCode)) {
    ++I->faults_fired;
    I->Fail(ERROR_GEN_FAILURE);
    if (read) e.note += " (fault plan)";
  } else if (ControlFaulted(*I, *o, dwIoControlCode, in, nInBufferSize)) {
    I->Fail(ERROR_GEN_FAILURE);
    if (read) e.note += " (fault plan)";
  } else {
    I->current_control = {o, dwIoControlCode, in, nInBufferSize};
    ok = o->driver->Control(dwIoControlCode, in, nInBufferSize, static_cast<uint8_t*>(lpOutBuffer),
                            nOutBufferSize, lpBytesReturned);
    I->current_control = {};
    if (ok) I->last_error = ERROR_SUCCESS;
  }
  if (I->power_cut) return FALSE;  // the power went off during the call: nothing more happens
  if (!ok && I->faults_fired != firedBefore && lpOutBuffer != nullptr)
    std::memset(lpOutBuffer, sim::kLeftover, nOutBufferSize);
  e.ok = ok;
  const bool display = ok && o->device == "BRL1:";
  I->self.Record(std::move(e));
  if (display) {
    Event line = sim::NewEvent(EventKind::Display);
    line.device = "BRL1:";
    line.code = dwIoControlCode;
    line.input = I->last_display;
    I->self.Record(std::move(line));
  }
  return ok ? TRUE : FALSE;
}

BOOL CloseHandle(HANDLE hObject) {
  Device::Impl* I = sim::LiveForRelease();
  if (I == nullptr) return FALSE;
  const auto v = reinterpret_cast<uintptr_t>(hObject);
  if (I->processes.erase(v) != 0) return TRUE;
  Object* o = I->FindAny(hObject);
  if (o == nullptr || o->kind == ObjKind::Find || o->kind == ObjKind::Partition) {
    I->Fail(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (o->kind == ObjKind::Driver) {
    Event e = sim::NewEvent(EventKind::DriverClose);
    e.device = o->device;
    I->self.Record(std::move(e));  // dropped after a power cut, as every event is
  }
  I->Remove(hObject);
  return TRUE;
}

// ---- storage manager -----------------------------------------------------------------------

HANDLE OpenStore(LPCWSTR szDeviceName) {
  const std::string name = sim::UpperAscii(sim::ToUtf8(sim::W(szDeviceName)));
  Device::Impl* I = sim::LiveOp([&] { return "OpenStore " + name; });
  if (I == nullptr) return INVALID_HANDLE_VALUE;
  if (I->Faulted(sim::Fault::Store, [&] { return "OpenStore " + name; })) {
    I->Fail(ERROR_GEN_FAILURE);
    return INVALID_HANDLE_VALUE;
  }
  if (name != "DSK1:" || I->absent.count(name) != 0) {
    I->Fail(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  auto o = I->NewObject(ObjKind::Store);
  o->name = "store " + name;
  o->device = name;
  I->last_error = ERROR_SUCCESS;
  return I->Add(std::move(o));
}

HANDLE FindFirstPartition(HANDLE hStore, PARTINFO* pPartInfo) {
  Device::Impl* I = sim::LiveOp([] { return "FindFirstPartition"; });
  if (I == nullptr) return INVALID_HANDLE_VALUE;
  Object* store = I->Find(hStore, ObjKind::Store);
  if (store == nullptr) {
    I->Fail(ERROR_INVALID_HANDLE);
    return INVALID_HANDLE_VALUE;
  }
  if (I->Faulted(sim::Fault::Store, [&] { return "FindFirstPartition " + store->device; })) {
    I->Fail(ERROR_GEN_FAILURE);
    return INVALID_HANDLE_VALUE;
  }
  if (pPartInfo == nullptr || pPartInfo->cbSize != sizeof(PARTINFO)) {
    I->Fail(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  const sim::DeviceConfig& c = I->config;
  if (c.partition_name.empty()) {
    I->Fail(ERROR_NO_MORE_FILES);
    return INVALID_HANDLE_VALUE;
  }
  PARTINFO info{};
  info.cbSize = sizeof(PARTINFO);
  auto put = [](WCHAR* dst, size_t cap, const std::u16string& s) {
    const size_t n = std::min(s.size(), cap - 1);
    std::copy_n(s.begin(), n, dst);
    dst[n] = 0;
  };
  put(info.szPartitionName, PARTITIONNAMESIZE, c.partition_name);
  put(info.szFileSys, FILESYSNAMESIZE, c.file_system);
  info.snNumSectors = c.sectors;
  info.bPartType = 0x21;
  *pPartInfo = info;
  auto o = I->NewObject(ObjKind::Partition);
  o->name = "partition search " + store->device;
  I->last_error = ERROR_SUCCESS;
  return I->Add(std::move(o));
}

BOOL FindClosePartition(HANDLE hSearch) {
  Device::Impl* I = sim::LiveForRelease();
  if (I == nullptr) return FALSE;
  if (I->Find(hSearch, ObjKind::Partition) == nullptr) {
    I->Fail(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  I->Remove(hSearch);
  return TRUE;
}

// ---- programs and sounds -------------------------------------------------------------------

BOOL CreateProcess(LPCWSTR pszImageName, LPWSTR pszCmdLine, LPVOID, LPVOID, BOOL, DWORD, LPVOID, LPCWSTR,
                   STARTUPINFO* psiStartInfo, PROCESS_INFORMATION* pProcInfo) {
  const std::u16string path = sim::W(pszImageName);
  Device::Impl* I = sim::LiveOp([&] { return "CreateProcess " + sim::ToUtf8(path); });
  if (I == nullptr) return FALSE;
  Event e = sim::NewEvent(EventKind::ProgramStart);
  e.text = path;
  e.note = psiStartInfo == nullptr ? "startupinfo none" : "startupinfo cb=" + std::to_string(psiStartInfo->cb);
  if (psiStartInfo != nullptr && psiStartInfo->cb != sizeof(STARTUPINFO)) e.note += " (not 68)";
  if (pszCmdLine != nullptr && pszCmdLine[0] != 0) e.note += " cmdline=" + sim::ToUtf8(pszCmdLine);
  DWORD err = 0;
  const bool faulted = I->Faulted(sim::Fault::ProgramStart, [&] { return "CreateProcess " + sim::ToUtf8(path); });
  if (path.empty()) {
    err = ERROR_INVALID_PARAMETER;
  } else {
    const sim::Resolved r = I->Resolve(path);
    if (r.error != 0) err = r.error;
    else if (!r.exists || r.is_dir) err = ERROR_FILE_NOT_FOUND;
  }
  if (err == 0 && faulted) {
    err = ERROR_FILE_NOT_FOUND;
    e.note += " (fault plan)";
  }
  e.ok = err == 0;
  I->self.Record(std::move(e));
  if (err != 0) {
    I->Fail(err);
    return FALSE;
  }
  if (pProcInfo != nullptr) {
    const uintptr_t hp = I->next_process, ht = I->next_process + 4;
    I->next_process += 8;
    I->processes.insert(hp);
    I->processes.insert(ht);
    pProcInfo->hProcess = reinterpret_cast<HANDLE>(hp);
    pProcInfo->hThread = reinterpret_cast<HANDLE>(ht);
    pProcInfo->dwProcessId = I->next_pid;
    pProcInfo->dwThreadId = I->next_pid + 1;
    I->next_pid += 2;
  }
  I->last_error = ERROR_SUCCESS;
  return TRUE;
}

BOOL PlaySound(LPCWSTR pszSound, HANDLE, DWORD) {
  const std::u16string path = sim::W(pszSound);
  Device::Impl* I = sim::LiveOp([&] { return "PlaySound " + sim::ToUtf8(path); });
  if (I == nullptr) return FALSE;
  bool there = false;
  if (!path.empty()) {
    const sim::Resolved r = I->Resolve(path);
    there = r.error == 0 && r.exists && !r.is_dir;
  }
  Event e = sim::NewEvent(EventKind::Sound);
  e.text = path;
  e.ok = there;
  I->self.Record(std::move(e));
  if (!there) {
    I->Fail(ERROR_FILE_NOT_FOUND);
    return FALSE;
  }
  return TRUE;
}

// ---- time ----------------------------------------------------------------------------------

void Sleep(DWORD dwMilliseconds) {
  Device::Impl* I = sim::LiveOp([&] { return "Sleep " + std::to_string(dwMilliseconds); });
  if (I == nullptr) return;
  Event e = sim::NewEvent(EventKind::Sleep);
  e.value = dwMilliseconds;
  I->self.Record(std::move(e));
  if (I->config.virtual_sleep)
    I->virtual_ms += dwMilliseconds;
  else
    std::this_thread::sleep_for(std::chrono::milliseconds(dwMilliseconds));
}

void GetLocalTime(SYSTEMTIME* lpSystemTime) {
  if (lpSystemTime == nullptr) return;
  Device::Impl* I = sim::Live();
  if (I == nullptr) {
    *lpSystemTime = SYSTEMTIME{};
    return;
  }
  *lpSystemTime = sim::Now(*I);
}

// ---- heap ----------------------------------------------------------------------------------

namespace {
// An update's image buffer is tens of MiB, filled at once: in 2 MiB pages the host takes a
// fault per page instead of 512, which is most of a boot's time.
void AskForHugePages(void* p, size_t n) {
  constexpr uintptr_t kHuge = uintptr_t{2} << 20;
  const uintptr_t from = (reinterpret_cast<uintptr_t>(p) + kHuge - 1) & ~(kHuge - 1);
  const uintptr_t to = (reinterpret_cast<uintptr_t>(p) + n) & ~(kHuge - 1);
  if (to > from) (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
}
}  // namespace

HLOCAL LocalAlloc(UINT uFlags, SIZE_T uBytes) {
  Device::Impl* I = sim::LiveOp([&] { return "LocalAlloc " + std::to_string(uBytes); });
  if (I == nullptr) return nullptr;
  if (I->Faulted(sim::Fault::Alloc, [&] { return "LocalAlloc " + std::to_string(uBytes); })) {
    I->Fail(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  const size_t n = uBytes == 0 ? 1 : uBytes;
  void* p = (uFlags & LMEM_ZEROINIT) != 0 ? std::calloc(1, n) : std::malloc(n);
  if (p == nullptr) {
    I->Fail(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  // Fresh host pages are zero; a device's are not, and code that forgot to clear a block
  // must show it.
  if ((uFlags & LMEM_ZEROINIT) == 0) {
    AskForHugePages(p, n);
    std::memset(p, sim::kLeftover, n);
  }
  sim::PutKept(I->heap, I->spare_heap_entries, p, uBytes);
  I->heap_in_use += uBytes;
  I->heap_peak = std::max(I->heap_peak, I->heap_in_use);
  return p;
}

HLOCAL LocalFree(HLOCAL hMem) {
  if (hMem == nullptr) return nullptr;
  Device::Impl* I = sim::LiveForRelease();
  if (I == nullptr) return hMem;
  auto it = I->heap.find(hMem);
  if (it == I->heap.end()) {
    I->Fail(ERROR_INVALID_HANDLE);
    return hMem;
  }
  I->heap_in_use -= it->second;
  sim::Keep(I->spare_heap_entries, I->heap.extract(it));
  std::free(hMem);
  return nullptr;
}

// ---- output --------------------------------------------------------------------------------

void OutputDebugString(LPCWSTR lpOutputString) {
  Device::Impl* I = sim::Live();
  if (I == nullptr) return;
  // Nobody reads the line: counted, not copied.
  if (!I->Read(EventKind::DebugLog)) return I->self.Record(sim::NewEvent(EventKind::DebugLog));
  if (!I->keep_journal) {  // only the observer reads it: in an event whose room is kept
    Event& line = I->line_event;
    line.kind = EventKind::DebugLog;
    if (lpOutputString != nullptr) line.text.assign(lpOutputString);
    else line.text.clear();
    return I->Tell(line);
  }
  Event e = sim::NewEvent(EventKind::DebugLog);
  e.text = sim::W(lpOutputString);
  I->self.Record(std::move(e));
}

void OutputStdString(const char* lpOutputString) {
  Device::Impl* I = sim::Live();
  if (I == nullptr) return;
  if (!I->Read(EventKind::StdOut)) return I->self.Record(sim::NewEvent(EventKind::StdOut));
  Event e = sim::NewEvent(EventKind::StdOut);
  if (lpOutputString != nullptr)
    for (const char* p = lpOutputString; *p != 0; ++p) e.text += char16_t(uint8_t(*p));
  I->self.Record(std::move(e));
}
