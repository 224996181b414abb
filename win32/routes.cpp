// The routes behind import_slots.cpp, the storage manager and the console print. A call that
// names a device, or a handle the device model gave out, goes to the model; any other goes to
// the system's own entry, taken from kernel32 by name; the files the system opens and closes for
// the shell are recorded in the device's journal. The model keeps the shell's last error
// while it serves a call, as the host's simulator does, and hands it back to the system's.
#include "win32/routes.h"

#include <map>
#include <string>

#include "sim/internal.h"

namespace win32 {

std::u16string U16(const wchar_t* s) { return sim::W(s); }

std::wstring Wide(std::u16string_view s) {
  std::wstring out;
  out.reserve(s.size());
  for (const char16_t c : s) out += wchar_t(c);
  return out;
}

namespace {

struct System {
  decltype(&CreateFileW) createFile;
  decltype(&CloseHandle) closeHandle;
  decltype(&DeviceIoControl) deviceIoControl;
  decltype(&Sleep) sleep;
  decltype(&GetLocalTime) getLocalTime;
  decltype(&OutputDebugStringW) outputDebugString;
};

template <class F>
F Entry(HMODULE kernel, const char* name) {
  return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(kernel, name)));
}

const System& Sys() {
  static const System s = [] {
    const HMODULE k = GetModuleHandleW(L"kernel32.dll");
    return System{Entry<decltype(&CreateFileW)>(k, "CreateFileW"), Entry<decltype(&CloseHandle)>(k, "CloseHandle"),
                  Entry<decltype(&DeviceIoControl)>(k, "DeviceIoControl"), Entry<decltype(&Sleep)>(k, "Sleep"),
                  Entry<decltype(&GetLocalTime)>(k, "GetLocalTime"),
                  Entry<decltype(&OutputDebugStringW)>(k, "OutputDebugStringW")};
  }();
  return s;
}

// A call the model serves: what the model does inside it (a real sleep, a look at a file) goes
// to the system, and the last error travels between the two.
thread_local bool t_inside = false;

class InModel {
 public:
  InModel() {
    t_inside = true;
    if (sim::Device* d = sim::Installed()) d->impl().last_error = GetLastError();
  }
  ~InModel() {
    sim::Device* d = sim::Installed();
    SetLastError(d != nullptr ? d->impl().last_error : sim::NoDeviceError());
    t_inside = false;
  }
  InModel(const InModel&) = delete;
  InModel& operator=(const InModel&) = delete;
};

bool ModelHandle(HANDLE h, bool drivers_only) {
  sim::Device* d = sim::Installed();
  if (d == nullptr) return false;
  sim::Device::Impl& I = d->impl();
  if (drivers_only) return I.Find(h, sim::ObjKind::Driver) != nullptr;
  return I.FindAny(h) != nullptr || I.processes.count(reinterpret_cast<uintptr_t>(h)) != 0;
}

// The files the system opened for the shell while a device was installed, by handle: a close
// names the path it closes. The shell makes its calls from one thread.
std::map<HANDLE, std::u16string>& SystemFiles() {
  static std::map<HANDLE, std::u16string> files;
  return files;
}

// A file call the system served, in the installed device's journal. The journal's writer makes
// calls of its own: they go straight to the system, and the shell then sees `error`, the last
// error the system's call left.
void RecordFileCall(sim::Device& d, sim::Event e, DWORD error) {
  t_inside = true;
  d.Record(std::move(e));
  t_inside = false;
  SetLastError(error);
}

std::string ErrorNote(DWORD error) { return "error=" + std::to_string(error); }

HANDLE OpenSystemFile(LPCWSTR name, std::u16string path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                      DWORD disposition, DWORD flags, HANDLE templateFile) {
  const HANDLE h = Sys().createFile(name, access, share, security, disposition, flags, templateFile);
  const DWORD error = GetLastError();
  sim::Device* d = sim::Installed();
  if (d == nullptr) return h;
  sim::Event e = sim::NewEvent(sim::EventKind::FileOpen);
  e.ok = h != INVALID_HANDLE_VALUE;
  e.note = "access=" + sim::Hex32(access) + " share=" + sim::Hex32(share) +
           " disposition=" + std::to_string(disposition);
  if (!e.ok) e.note += " " + ErrorNote(error);
  e.text = path;
  if (e.ok) SystemFiles()[h] = std::move(path);
  RecordFileCall(*d, std::move(e), error);
  return h;
}

// True when `h` was one of SystemFiles(): then it is closed and the close recorded.
bool CloseSystemFile(HANDLE h, BOOL& closed) {
  const auto it = SystemFiles().find(h);
  if (it == SystemFiles().end()) return false;
  sim::Event e = sim::NewEvent(sim::EventKind::FileClose);
  e.text = std::move(it->second);
  SystemFiles().erase(it);
  closed = Sys().closeHandle(h);
  const DWORD error = GetLastError();
  e.ok = closed != FALSE;
  if (!e.ok) e.note = ErrorNote(error);
  if (sim::Device* d = sim::Installed()) RecordFileCall(*d, std::move(e), error);
  return true;
}

// A program or a sound file: looked up on the system's file system.
DWORD LookUpFile(sim::Device::Impl&, std::u16string_view path) {
  const DWORD a = GetFileAttributesW(Wide(path).c_str());
  if (a == INVALID_FILE_ATTRIBUTES) return GetLastError();
  return (a & FILE_ATTRIBUTE_DIRECTORY) != 0 ? ERROR_FILE_NOT_FOUND : 0;
}

}  // namespace

}  // namespace win32

using win32::InModel;
using win32::U16;

extern "C" {

HANDLE WINAPI TeskRoute_CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                                    LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                                    DWORD dwFlagsAndAttributes, HANDLE hTemplateFile) {
  if (win32::t_inside || lpFileName == nullptr)
    return win32::Sys().createFile(lpFileName, dwDesiredAccess, dwShareMode, lpSecurityAttributes,
                                   dwCreationDisposition, dwFlagsAndAttributes, hTemplateFile);
  std::u16string name = U16(lpFileName);
  if (sim::IsDeviceName(name)) {
    InModel in;
    sim::Device::Impl* I = sim::LiveOp([&] { return "CreateFile " + sim::ToUtf8(name); });
    if (I == nullptr) return INVALID_HANDLE_VALUE;
    return sim::OpenDriver(*I, name, dwDesiredAccess, dwShareMode, dwCreationDisposition, dwFlagsAndAttributes);
  }
  return win32::OpenSystemFile(lpFileName, std::move(name), dwDesiredAccess, dwShareMode, lpSecurityAttributes,
                               dwCreationDisposition, dwFlagsAndAttributes, hTemplateFile);
}

BOOL WINAPI TeskRoute_CloseHandle(HANDLE hObject) {
  if (!win32::t_inside && win32::ModelHandle(hObject, false)) {
    InModel in;
    return sim::CloseObject(hObject);
  }
  BOOL closed = FALSE;
  if (!win32::t_inside && win32::CloseSystemFile(hObject, closed)) return closed;
  return win32::Sys().closeHandle(hObject);
}

BOOL WINAPI TeskRoute_DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer, DWORD nInBufferSize,
                                      LPVOID lpOutBuffer, DWORD nOutBufferSize, LPDWORD lpBytesReturned,
                                      LPOVERLAPPED lpOverlapped) {
  if (!win32::t_inside && win32::ModelHandle(hDevice, true)) {
    InModel in;
    return sim::ControlDriver(hDevice, dwIoControlCode, lpInBuffer, nInBufferSize, lpOutBuffer, nOutBufferSize,
                              lpBytesReturned);
  }
  return win32::Sys().deviceIoControl(hDevice, dwIoControlCode, lpInBuffer, nInBufferSize, lpOutBuffer,
                                      nOutBufferSize, lpBytesReturned, lpOverlapped);
}

BOOL WINAPI TeskRoute_CreateProcessW(LPCWSTR lpApplicationName, LPWSTR lpCommandLine, LPSECURITY_ATTRIBUTES,
                                     LPSECURITY_ATTRIBUTES, BOOL, DWORD, LPVOID, LPCWSTR,
                                     LPSTARTUPINFOW lpStartupInfo, LPPROCESS_INFORMATION lpProcessInformation) {
  InModel in;
  return sim::StartProgram(U16(lpApplicationName), U16(lpCommandLine),
                           lpStartupInfo == nullptr ? nullptr : &lpStartupInfo->cb, win32::LookUpFile,
                           lpProcessInformation);
}

BOOL WINAPI TeskRoute_PlaySoundW(LPCWSTR pszSound, HMODULE, DWORD) {
  InModel in;
  return sim::PlayWave(U16(pszSound), win32::LookUpFile);
}

void WINAPI TeskRoute_Sleep(DWORD dwMilliseconds) {
  if (win32::t_inside) return win32::Sys().sleep(dwMilliseconds);  // the model's own real sleep
  InModel in;
  sim::SleepFor(dwMilliseconds);
}

void WINAPI TeskRoute_GetLocalTime(LPSYSTEMTIME lpSystemTime) {
  if (win32::t_inside) return win32::Sys().getLocalTime(lpSystemTime);
  InModel in;
  sim::LocalTimeNow(lpSystemTime);
}

void WINAPI TeskRoute_OutputDebugStringW(LPCWSTR lpOutputString) {
  if (win32::t_inside) return win32::Sys().outputDebugString(lpOutputString);
  InModel in;
  sim::DebugLine(U16(lpOutputString));
}

}  // extern "C"

HANDLE WINAPI OpenStore(LPCTSTR szDeviceName) {
  InModel in;
  return sim::OpenStoreNamed(U16(szDeviceName));
}

HANDLE WINAPI FindFirstPartition(HANDLE hStore, PPARTINFO pPartInfo) {
  InModel in;
  return sim::FirstPartition(hStore, pPartInfo);
}

BOOL WINAPI FindClosePartition(HANDLE hSearch) {
  InModel in;
  return sim::ClosePartitionSearch(hSearch);
}

void OutputStdString(const char* lpOutputString) {
  InModel in;
  sim::StdLine(lpOutputString);
}

// The system keeps the device's files here: the model has no host folder of its own.
void sim::Device::Impl::OpenFiles(const fs::path& r) { root = r; }
void sim::CloseHostFile(HostFiles&, int) {}
