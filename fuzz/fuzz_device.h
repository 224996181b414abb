// One simulated device per fuzzing process, made once and reset between inputs: a small chip,
// its file system in memory (no host calls: they would cost half of a run), installed for the
// platform calls. Each run starts from the shell's start values and must end with nothing left
// open or allocated. The journal is not kept.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <memory>
#include <span>
#include <string>

#include "common/common.h"
#include "sim/sim.h"

namespace fuzz_support {

inline const std::u16string kUpdateDir = u"\\flashdisk\\R718C-Update";

class FuzzDevice {
 public:
  // folders: host folders under the root, made with the device (the first call decides).
  static FuzzDevice& Get(std::initializer_list<const char*> folders = {"flashdisk/R718C-Update"}) {
    static FuzzDevice* d = new FuzzDevice(folders);  // lives until exit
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
  // host would: past the simulator.
  void WriteFile(const std::u16string& path, const uint8_t* data, size_t size) { WriteHost(Host(path), data, size); }

  void WriteHost(const std::string& host, const uint8_t* data, size_t size) {
    if (!device_->WriteHostFile(host, std::span<const uint8_t>(data, size))) Die("cannot write a file of the device");
  }

  [[noreturn]] static void Die(const char* why) {
    std::fprintf(stderr, "fuzz target setup: %s\n", why);
    std::abort();
  }

 private:
  explicit FuzzDevice(std::initializer_list<const char*> folders) {
    sim::DeviceConfig c;
    c.nand.blocks = 16;  // the default chip would cost 128 MiB per process
    c.time = sim::LocalTime{2021, 3, 3, 7, 9, 0};
    c.virtual_sleep = true;
    c.files_in_memory = true;
    device_ = std::make_unique<sim::Device>(c, "/tesk-fuzz");
    root_ = device_->fs_root();
    for (const char* f : folders)
      if (!device_->MakeHostFolder((root_ / f).string())) Die("cannot make a folder of the device");
    // No target reads the journal back: an event kept per log line would cost more than the
    // code under test. A target that needs a line watches for it (SetObserver).
    device_->KeepJournal(false);
    sim::Install(device_.get());
    ResetShellState();
  }

  std::filesystem::path root_;
  std::unique_ptr<sim::Device> device_;
  std::map<std::u16string, std::string> host_;
};

}  // namespace fuzz_support
