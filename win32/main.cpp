// tesk-win32.exe DEVICE [DRIVE]: one boot of the shell on a device folder made by `tesk init`,
// with the system's own file calls on DRIVE (default D:), which must show DEVICE's fs/ (under
// Wine: a dosdevices link; scripts/boot-win32.sh sets it up). The drivers, the store, sounds,
// programs, the clock and sleeps are the device model's, over DEVICE's nand.img and device.toml.
// Writes DEVICE\boot.log and DEVICE\journal.jsonl as `tesk boot` does, and reports the boot with the
// same lines and summary.
#include <cstdio>
#include <cwchar>
#include <filesystem>
#include <memory>
#include <string>

#include "common/common.h"
#include "sim/boot_summary.h"
#include "sim/folder.h"
#include "sim/internal.h"
#include "startup/startup.h"
#include "tools/boot_report.h"
#include "win32/routes.h"

namespace {

namespace fs = std::filesystem;

constexpr int kExitDone = 0;
constexpr int kExitUsage = 2;
constexpr int kExitDevice = 3;

// The stack a device thread has. The shell runs on a thread of its own, and since a loader may
// give a thread more than it asks for (Wine does), the page below the first 64 KiB of that
// thread's stack is made inaccessible: a shell that needs more stops there, as on the device.
constexpr SIZE_T kDeviceThreadStack = 64 * 1024;
constexpr SIZE_T kPage = 4096;

// False when the page below the device's stack could not be fenced off.
bool FenceStack() {
  ULONG_PTR low = 0, top = 0;
  GetCurrentThreadStackLimits(&low, &top);
  const uintptr_t fence = ((top - kDeviceThreadStack) & ~uintptr_t(kPage - 1)) - kPage;
  if (fence < low) return true;  // the stack ends there anyway
  DWORD old = 0;
  return VirtualAlloc(reinterpret_cast<void*>(fence), kPage, MEM_COMMIT, PAGE_READWRITE) != nullptr &&
         VirtualProtect(reinterpret_cast<void*>(fence), kPage, PAGE_NOACCESS, &old) != 0;
}

DWORD WINAPI RunShell(LPVOID exitCode) {
  if (!FenceStack()) {
    std::fprintf(stderr, "tesk-win32: cannot fence the shell's stack at %zu KiB (error %lu)\n",
                 kDeviceThreadStack / 1024, GetLastError());
    return 1;
  }
  *static_cast<int*>(exitCode) = TeskShellMain();
  return 0;
}

// Handle values of the model's objects, far from those the system gives out.
constexpr uintptr_t kModelHandles = 0x40000000;

class OutFile {
 public:
  explicit OutFile(const fs::path& path) : path_(path), f_(_wfopen(path.c_str(), L"wb")) {}
  ~OutFile() {
    if (f_ != nullptr) std::fclose(f_);
  }
  OutFile(const OutFile&) = delete;
  OutFile& operator=(const OutFile&) = delete;
  bool ok() const { return f_ != nullptr && !failed_; }
  void Put(std::string_view s) {
    if (f_ != nullptr && !s.empty() && std::fwrite(s.data(), 1, s.size(), f_) != s.size()) failed_ = true;
  }
  bool Close() {
    if (f_ != nullptr && std::fclose(f_) != 0) failed_ = true;
    f_ = nullptr;
    return !failed_;
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
  std::FILE* f_;
  bool failed_ = false;
};

std::string Narrow(const fs::path& p) { return sim::ToUtf8(win32::U16(p.c_str())); }

int Boot(const fs::path& dir, const std::wstring& drive) {
  std::string error;
  std::unique_ptr<sim::Device> device = sim::OpenDeviceFolder(dir, &error, sim::ImageMode::WriteThrough);
  if (device == nullptr) {
    std::fprintf(stderr, "tesk-win32: %s\n", error.c_str());
    return kExitDevice;
  }
  const std::wstring root = drive + L"\\";
  if (!SetCurrentDirectoryW(root.c_str())) {
    std::fprintf(stderr, "tesk-win32: drive %s is not there (error %lu): it must show the device's fs folder\n",
                 sim::ToUtf8(win32::U16(drive.c_str())).c_str(), GetLastError());
    return kExitDevice;
  }
  device->impl().next_handle = kModelHandles;
  device->KeepJournal(false);  // a full update would keep every page in memory; the files have it all
  OutFile log(dir / "boot.log"), journal(dir / "journal.jsonl");
  for (const OutFile* f : {&log, &journal}) {
    if (!f->ok()) {
      std::fprintf(stderr, "tesk-win32: cannot write %s\n", Narrow(f->path()).c_str());
      return kExitDevice;
    }
  }
  std::string line;
  tesk::Reporter reporter(false);  // a line a change of the braille line: Wine's console is no terminal
  device->SetObserver([&](const sim::Event& e) {
    const std::string text = sim::ToUtf8(e.text);
    if (e.kind == sim::EventKind::DebugLog) log.Put(text);
    reporter(e, text);
    line.clear();
    sim::AppendJson(line, e, sim::JournalPages::Checksum, text);
    line += '\n';
    journal.Put(line);
  });
  int exitCode = 0;
  {
    sim::ScopedInstall installed(*device);
    ResetShellState();
    HANDLE shell = CreateThread(nullptr, kDeviceThreadStack, RunShell, &exitCode, STACK_SIZE_PARAM_IS_A_RESERVATION,
                                nullptr);
    if (shell == nullptr) {
      std::fprintf(stderr, "tesk-win32: cannot start the shell's thread (error %lu)\n", GetLastError());
      return kExitDevice;
    }
    WaitForSingleObject(shell, INFINITE);
    DWORD fenced = 1;
    GetExitCodeThread(shell, &fenced);
    CloseHandle(shell);
    if (fenced != 0) return kExitDevice;
  }
  device->SetObserver(nullptr);
  reporter.Finish();
  sim::PrintBootSummary(*device, exitCode);
  const bool written = log.Close() & journal.Close();
  std::printf("wrote %s and %s\n", Narrow(log.path()).c_str(), Narrow(journal.path()).c_str());
  std::fflush(stdout);
  if (!written) {
    std::fprintf(stderr, "tesk-win32: boot.log or journal.jsonl could not be written to the end\n");
    return kExitDevice;
  }
  return kExitDone;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 2 || argc > 3 || std::wcscmp(argv[1], L"--help") == 0) {
    std::fprintf(stderr,
                 "usage: tesk-win32 DEVICE [DRIVE]\n"
                 "Boots the shell once on DEVICE (a folder made by `tesk init`) with the system's file calls on\n"
                 "DRIVE (default D:), which must show DEVICE's fs folder; the drivers work on DEVICE's nand.img.\n");
    return argc == 2 ? kExitDone : kExitUsage;
  }
  return Boot(fs::path(argv[1]), argc == 3 ? std::wstring(argv[2]) : std::wstring(L"D:"));
}
