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
    exitCode = TeskShellMain();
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
