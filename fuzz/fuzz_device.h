// One simulated device per fuzzing process, made once and reset between inputs: a small chip,
// its file system in a temporary folder (in memory under /dev/shm where there is one) that goes
// away at exit, installed for the platform calls. Each run starts from the shell's start
// values and must end with nothing left open or allocated. The journal is not kept.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <system_error>

#include "common/common.h"
#include "sim/sim.h"

namespace fuzz_support {

inline const std::u16string kUpdateDir = u"\\flashdisk\\R718C-Update";

class FuzzDevice {
 public:
  // folders: host folders under the root, made with the device (the first call decides).
  static FuzzDevice& Get(std::initializer_list<const char*> folders = {"flashdisk/R718C-Update"}) {
    static FuzzDevice* d = new FuzzDevice(folders);  // lives until exit; its folder goes in atexit
    return *d;
  }

  sim::Device& dev() { return *device_; }
  const std::filesystem::path& root() const { return root_; }

  // Called at the start of every run.
  void BeginRun() { ResetShellState(); }

  // Called at the end of every run: a handle, search or heap block left behind is a fault.
  void EndRun(const char* what) { CheckBalance(what); }

  void CheckBalance(const char* what) const {
    const sim::Balance b = device_->balance();
    if (!b.clean()) {
      std::fprintf(stderr, "%s left the device unbalanced: %s\n", what, b.Describe().c_str());
      std::abort();
    }
  }

  // Host path of a device path, looked up once: the folders above it must exist by then and
  // keep their case.
  const std::string& Host(const std::u16string& path) {
    auto it = host_.find(path);
    if (it != host_.end()) return it->second;
    const std::filesystem::path host = sim::HostPath(*device_, path);
    if (host.empty()) Die("path outside the device");
    return host_.emplace(path, host.string()).first->second;
  }

  // Writes (replaces) a file of the device's file system, as a person with the media in a
  // host would: straight to the host folder, past the simulator.
  void WriteFile(const std::u16string& path, const uint8_t* data, size_t size) {
    WriteHost(Host(path), data, size);
  }

  static void WriteHost(const std::string& host, const uint8_t* data, size_t size) {
    const int fd = ::open(host.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) Die("cannot write a file of the device");
    size_t done = 0;
    while (done < size) {
      const ssize_t n = ::write(fd, data + done, size - done);
      if (n <= 0) Die("cannot write a file of the device");
      done += size_t(n);
    }
    ::close(fd);
  }

  [[noreturn]] static void Die(const char* why) {
    std::fprintf(stderr, "fuzz target setup: %s\n", why);
    std::abort();
  }

 private:
  explicit FuzzDevice(std::initializer_list<const char*> folders) {
    std::error_code ec;
    std::filesystem::path base = "/dev/shm";
    if (!std::filesystem::is_directory(base, ec) || ::access(base.c_str(), W_OK) != 0)
      base = std::filesystem::temp_directory_path();
    std::string templ = (base / "tesk-fuzz-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) Die("cannot make a temporary folder");
    root_ = templ;
    for (const char* f : folders) std::filesystem::create_directories(root_ / f);
    sim::DeviceConfig c;
    c.nand.blocks = 16;  // the default chip would cost 128 MiB per process
    c.time = sim::LocalTime{2021, 3, 3, 7, 9, 0};
    c.virtual_sleep = true;
    device_ = std::make_unique<sim::Device>(c, root_);
    // No target reads the journal back: an event kept per log line would cost more than the
    // code under test. A target that needs a line watches for it (SetObserver).
    device_->KeepJournal(false);
    sim::Install(device_.get());
    ResetShellState();
    std::atexit([] {
      FuzzDevice& d = Get();
      sim::Install(nullptr);
      d.device_.reset();
      std::error_code e;
      std::filesystem::remove_all(d.root_, e);
    });
  }

  std::filesystem::path root_;
  std::unique_ptr<sim::Device> device_;
  std::map<std::u16string, std::string> host_;
};

}  // namespace fuzz_support
