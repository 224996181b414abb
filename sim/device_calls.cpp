// The platform calls that reach the device model rather than its files: driver opens and
// controls, handles, the storage manager, programs, sounds, sleep, clock and output. The host's
// platform calls and the Win32 layer both serve the shell through these.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "sim/internal.h"

namespace sim {

namespace {

// Counts the call before looking at the rules, so the count for a device and code advances even
// when no rule matches. The first call is number 1: a rule with n == 3 fails only the third call,
// and a rule with n == 0 fails every one. Only the rule's device name is folded to upper case
// here, so the caller must pass one already folded, as OpenDriver stores it.
bool IoctlFaulted(Device::Impl& I, const std::string& device, DWORD code) {
  const uint64_t n = ++I.ioctl_calls[{device, code}];
  for (const auto& r : I.faults.ioctl_rules)
    if (UpperAscii(r.device) == device && r.code == code && (r.n == 0 || r.n == n)) return true;
  return false;
}

// Builds the journal text for a control: the driver's name for it, or the hex code when the driver
// has none, followed by whatever the driver says about the input.
std::string Note(const Driver& d, DWORD code, const uint8_t* in, DWORD inSize) {
  std::string name(d.ControlName(code));
  if (name.empty()) name = "unknown control " + Hex32(code);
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
  // The label goes in as a callable, so Faulted decides whether the text is built at all.
  return I.Faulted(flash ? Fault::NandControl : Fault::DriverControl,
                   [&] { return CallName(o, code, in, inSize); });
}

}  // namespace

// Gives a name only while ControlDriver is inside the driver's Control, and an empty string
// otherwise. current_control borrows the caller's input buffer, so it must not outlive that call.
std::string Device::Impl::CurrentCall() const {
  const Control& c = current_control;
  return c.driver == nullptr ? std::string() : CallName(*c.driver, c.code, c.in, c.size);
}

// The caller passes a device it has already obtained; unlike the other calls here, this one does
// not look for a live one. The fault plan is asked before the driver table, so a planned fault
// gives ERROR_GEN_FAILURE even for a name that does not exist. Refused opens are journalled too,
// with ok false.
HANDLE OpenDriver(Device::Impl& I, std::u16string_view name, DWORD access, DWORD share, DWORD disposition,
                  DWORD flags) {
  const std::string dev = UpperAscii(ToUtf8(std::u16string(name)));
  Event e = NewEvent(EventKind::DriverOpen);
  e.device = dev;
  // The open's arguments, so a test can tell how the shell opened the driver.
  const bool read = I.Read(EventKind::DriverOpen);
  if (read)
    e.note = "access=" + Hex32(access) + " share=" + Hex32(share) +
             " disposition=" + std::to_string(disposition) + " flags=" + Hex32(flags);
  if (I.Faulted(Fault::DriverOpen, [&] { return "CreateFile " + dev; })) {
    e.ok = false;
    if (read) e.note += " (fault plan)";
    I.self.Record(std::move(e));
    I.Fail(ERROR_GEN_FAILURE);
    return INVALID_HANDLE_VALUE;
  }
  auto it = I.drivers.find(dev);
  // A device marked absent keeps its driver in the table but fails with the same error as an
  // unknown name; only the note tells them apart.
  if (it == I.drivers.end() || I.absent.count(dev) != 0) {
    e.ok = false;
    if (read) e.note += it == I.drivers.end() ? " (no such device)" : " (absent)";
    I.self.Record(std::move(e));
    I.Fail(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  auto o = I.NewObject(ObjKind::Driver);
  o->name = "driver " + dev;
  o->device = dev;
  o->driver = it->second;
  I.self.Record(std::move(e));
  I.last_error = ERROR_SUCCESS;
  return I.Add(std::move(o));
}

// Runs one control through three gates in order: a missing input buffer, a rule for this device
// and code, then the general fault plan. Only a call that passes all three reaches the driver. The
// outcome is journalled once, at the end.
BOOL ControlDriver(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer, DWORD nInBufferSize, LPVOID lpOutBuffer,
                   DWORD nOutBufferSize, DWORD* lpBytesReturned) {
  Device::Impl* I = LiveOp([&] {
    const Object* d = Installed()->impl().Find(hDevice, ObjKind::Driver);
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
  // A null buffer is an error only when a size is claimed for it; null with size 0 goes on to the
  // driver. A call refused here never reaches IoctlFaulted, so it does not advance the count that
  // rules go by.
  const bool noInput = in == nullptr && nInBufferSize > 0;
  Event e = NewEvent(EventKind::Ioctl);
  e.device = o->device;
  e.code = dwIoControlCode;
  if (in != nullptr) {
    // The journal shows what the driver received; an output buffer over the input changes it.
    const auto* out = static_cast<const uint8_t*>(lpOutBuffer);
    // Tests two half-open ranges. Input at 100 with size 16 and output at 108 with size 8 overlap,
    // since 108 < 116 and 100 < 116; output starting at 116 does not. Without overlap the event
    // can merely point at the input, which saves a copy.
    const bool overlap = out != nullptr && out < in + nInBufferSize && in < out + nOutBufferSize;
    if (overlap)
      e.input.assign(in, in + nInBufferSize);
    else
      e.input_view = {in, nInBufferSize};
  }
  // Only an event somebody reads gets its note.
  const bool read = I->Read(EventKind::Ioctl);
  // Built before the driver runs, because a control that writes its output over its input would
  // change what is described.
  if (read) e.note = Note(*o->driver, dwIoControlCode, noInput ? nullptr : in, noInput ? 0 : nInBufferSize);
  bool ok = false;
  // Comparing this count after the call also catches a fault that is counted while the driver
  // itself is running.
  const uint64_t firedBefore = I->faults_fired;
  if (noInput) {
    I->Fail(ERROR_INVALID_PARAMETER);
    if (read) e.note += " (no input buffer)";
  } else if (IoctlFaulted(*I, o->device, dwIoControlCode)) {
    // IoctlFaulted only reports a match, so the fired fault is counted here; the check after the
    // call relies on it.
    ++I->faults_fired;
    I->Fail(ERROR_GEN_FAILURE);
    if (read) e.note += " (fault plan)";
  } else if (ControlFaulted(*I, *o, dwIoControlCode, in, nInBufferSize)) {
    I->Fail(ERROR_GEN_FAILURE);
    if (read) e.note += " (fault plan)";
  } else {
    // Set just around the driver call so that CurrentCall can name the control in progress, and
    // cleared straight after.
    I->current_control = {o, dwIoControlCode, in, nInBufferSize};
    ok = o->driver->Control(dwIoControlCode, in, nInBufferSize, static_cast<uint8_t*>(lpOutBuffer),
                            nOutBufferSize, lpBytesReturned);
    I->current_control = {};
    if (ok) I->last_error = ERROR_SUCCESS;
  }
  if (I->power_cut) return FALSE;  // the power went off during the call: nothing more happens
  // After an injected fault the whole output buffer is overwritten with a filler, so a caller that
  // ignores the failure cannot go on with old contents. A failure with no fault behind it leaves
  // the buffer as the driver left it.
  if (!ok && I->faults_fired != firedBefore && lpOutBuffer != nullptr)
    std::memset(lpOutBuffer, kLeftover, nOutBufferSize);
  e.ok = ok;
  // Every successful control on this device yields a second event, placed after the control's own
  // and carrying the display contents as they then stand.
  const bool display = ok && o->device == "BRL1:";
  I->self.Record(std::move(e));
  if (display) {
    Event line = NewEvent(EventKind::Display);
    line.device = "BRL1:";
    line.code = dwIoControlCode;
    line.input = I->last_display;
    I->self.Record(std::move(line));
  }
  return ok ? TRUE : FALSE;
}

// Closes process and thread handles, which live in a set of their own, and general objects. Search
// handles are refused with ERROR_INVALID_HANDLE; a partition search is closed by
// ClosePartitionSearch.
BOOL CloseObject(HANDLE hObject) {
  Device::Impl* I = LiveForRelease();
  if (I == nullptr) return FALSE;
  const auto v = reinterpret_cast<uintptr_t>(hObject);
  if (I->processes.erase(v) != 0) return TRUE;
  Object* o = I->FindAny(hObject);
  if (o == nullptr || o->kind == ObjKind::Find || o->kind == ObjKind::Partition) {
    I->Fail(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // Only driver handles leave a close event. It has to be made before Remove, while the object can
  // still be read for its device name.
  if (o->kind == ObjKind::Driver) {
    Event e = NewEvent(EventKind::DriverClose);
    e.device = o->device;
    I->self.Record(std::move(e));  // dropped after a power cut, as every event is
  }
  I->Remove(hObject);
  return TRUE;
}

// ---- storage manager -----------------------------------------------------------------------

HANDLE OpenStoreNamed(std::u16string_view szDeviceName) {
  const std::string name = UpperAscii(ToUtf8(std::u16string(szDeviceName)));
  Device::Impl* I = LiveOp([&] { return "OpenStore " + name; });
  if (I == nullptr) return INVALID_HANDLE_VALUE;
  if (I->Faulted(Fault::Store, [&] { return "OpenStore " + name; })) {
    I->Fail(ERROR_GEN_FAILURE);
    return INVALID_HANDLE_VALUE;
  }
  // One name only is accepted as a store, after folding case, and it can be made absent like a
  // driver.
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

// Reports the single configured partition and opens a search handle for it. The checks run in
// order: store handle, fault plan, caller's structure, then configuration. An empty partition name
// means the store has none and gives ERROR_NO_MORE_FILES.
HANDLE FirstPartition(HANDLE hStore, PARTINFO* pPartInfo) {
  Device::Impl* I = LiveOp([] { return "FindFirstPartition"; });
  if (I == nullptr) return INVALID_HANDLE_VALUE;
  Object* store = I->Find(hStore, ObjKind::Store);
  if (store == nullptr) {
    I->Fail(ERROR_INVALID_HANDLE);
    return INVALID_HANDLE_VALUE;
  }
  if (I->Faulted(Fault::Store, [&] { return "FindFirstPartition " + store->device; })) {
    I->Fail(ERROR_GEN_FAILURE);
    return INVALID_HANDLE_VALUE;
  }
  // The caller must fill in cbSize beforehand; a wrong size is refused before anything is written
  // to the structure.
  if (pPartInfo == nullptr || pPartInfo->cbSize != sizeof(PARTINFO)) {
    I->Fail(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  const DeviceConfig& c = I->config;
  if (c.partition_name.empty()) {
    I->Fail(ERROR_NO_MORE_FILES);
    return INVALID_HANDLE_VALUE;
  }
  PARTINFO info{};
  info.cbSize = sizeof(PARTINFO);
  // Cuts the text to leave room for the terminator: with a cap of 32, a 40-character name is
  // stored as 31 characters and a zero. The cap must be at least 1.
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

BOOL ClosePartitionSearch(HANDLE hSearch) {
  Device::Impl* I = LiveForRelease();
  if (I == nullptr) return FALSE;
  if (I->Find(hSearch, ObjKind::Partition) == nullptr) {
    I->Fail(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  I->Remove(hSearch);
  return TRUE;
}

// ---- programs and sounds -------------------------------------------------------------------

BOOL StartProgram(std::u16string_view pszImageName, std::u16string_view pszCmdLine, const DWORD* pcbStartInfo,
                  FileLookup lookup, PROCESS_INFORMATION* pProcInfo) {
  const std::u16string path(pszImageName);
  Device::Impl* I = LiveOp([&] { return "CreateProcess " + ToUtf8(path); });
  if (I == nullptr) return FALSE;
  Event e = NewEvent(EventKind::ProgramStart);
  e.text = path;
  // A wrong startup structure size is only noted in the journal; it does not make the call fail.
  e.note = pcbStartInfo == nullptr ? "startupinfo none" : "startupinfo cb=" + std::to_string(*pcbStartInfo);
  if (pcbStartInfo != nullptr && *pcbStartInfo != sizeof(STARTUPINFO))
    e.note += " (not " + std::to_string(sizeof(STARTUPINFO)) + ")";
  if (!pszCmdLine.empty()) e.note += " cmdline=" + ToUtf8(std::u16string(pszCmdLine));
  DWORD err = 0;
  // The plan is asked before the path is checked, so calls that would fail anyway still pass
  // through it. Such a call keeps its own error: the planned one is applied below only when the
  // lookup succeeded.
  const bool faulted = I->Faulted(Fault::ProgramStart, [&] { return "CreateProcess " + ToUtf8(path); });
  if (path.empty()) {
    err = ERROR_INVALID_PARAMETER;
  } else {
    err = lookup(*I, path);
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
    // Each start takes two handles 4 apart and two consecutive ids. If next_process is 1000, the
    // process gets 1000, the thread 1004, and the next start begins at 1008. Both go into the set
    // so that CloseObject accepts each of them once. A caller that passes no structure uses up
    // neither handles nor ids.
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

// Succeeds when the lookup finds the file. An empty name is not looked up and fails as not found,
// whereas StartProgram calls it an invalid parameter. The attempt is journalled either way.
BOOL PlayWave(std::u16string_view pszSound, FileLookup lookup) {
  const std::u16string path(pszSound);
  Device::Impl* I = LiveOp([&] { return "PlaySound " + ToUtf8(path); });
  if (I == nullptr) return FALSE;
  bool there = false;
  if (!path.empty()) there = lookup(*I, path) == 0;
  Event e = NewEvent(EventKind::Sound);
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

void SleepFor(DWORD dwMilliseconds) {
  Device::Impl* I = LiveOp([&] { return "Sleep " + std::to_string(dwMilliseconds); });
  if (I == nullptr) return;
  Event e = NewEvent(EventKind::Sleep);
  e.value = dwMilliseconds;
  I->self.Record(std::move(e));
  // With virtual sleep the call returns at once and only the counter moves: two sleeps of 500 add
  // 1000 to it. Otherwise the calling thread really waits, after the event has been recorded.
  if (I->config.virtual_sleep)
    I->virtual_ms += dwMilliseconds;
  else
    std::this_thread::sleep_for(std::chrono::milliseconds(dwMilliseconds));
}

void LocalTimeNow(SYSTEMTIME* lpSystemTime) {
  if (lpSystemTime == nullptr) return;
  Device::Impl* I = Live();
  // With no live device the caller still gets a defined, all-zero time.
  if (I == nullptr) {
    *lpSystemTime = SYSTEMTIME{};
    return;
  }
  *lpSystemTime = Now(*I);
}

// ---- output --------------------------------------------------------------------------------

void DebugLine(std::u16string_view lpOutputString) {
  Device::Impl* I = Live();
  if (I == nullptr) return;
  // Nobody reads the line: counted, not copied.
  if (!I->Read(EventKind::DebugLog)) return I->self.Record(NewEvent(EventKind::DebugLog));
  if (!I->keep_journal) {  // only the observer reads it: in an event whose room is kept
    // Reusing one event keeps its text buffer between lines, so a busy log need not allocate each
    // time. Only kind and text are set here, so its other fields carry over from call to call.
    Event& line = I->line_event;
    line.kind = EventKind::DebugLog;
    line.text.assign(lpOutputString);
    return I->Tell(line);
  }
  Event e = NewEvent(EventKind::DebugLog);
  e.text.assign(lpOutputString);
  I->self.Record(std::move(e));
}

void StdLine(const char* lpOutputString) {
  Device::Impl* I = Live();
  if (I == nullptr) return;
  if (!I->Read(EventKind::StdOut)) return I->self.Record(NewEvent(EventKind::StdOut));
  Event e = NewEvent(EventKind::StdOut);
  // Bytes are widened one by one, not decoded as UTF-8. The step through uint8_t stops sign
  // extension where char is signed: 0xE9 becomes 0x00E9, not 0xFFE9. A null pointer records an
  // event with no text.
  if (lpOutputString != nullptr)
    for (const char* p = lpOutputString; *p != 0; ++p) e.text += char16_t(uint8_t(*p));
  I->self.Record(std::move(e));
}


}  // namespace sim
