// One simulated device per fuzzing process: a small chip, its file system in a temporary folder
// that goes away at exit, installed for the platform calls. Each run starts from a clean
// journal and the shell's start values, and must end with nothing left open or allocated.
#pragma once

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "common/common.h"
#include "sim/sim.h"

namespace fuzz_support {

inline const std::u16string kUpdateDir = u"\\flashdisk\\R718C-Update";

class FuzzDevice {
 public:
  static FuzzDevice& Get() {
    static FuzzDevice* d = new FuzzDevice();  // lives until exit; its folder goes in atexit
    return *d;
  }

  sim::Device& dev() { return *device_; }

  // Called at the start of every run.
  void BeginRun() {
    device_->ClearJournal();
    ResetShellState();
  }

  // Called at the end of every run: a handle, search or heap block left behind is a fault.
  void EndRun(const char* what) {
    const sim::Balance b = device_->balance();
    if (!b.clean()) {
      std::fprintf(stderr, "%s left the device unbalanced: %s\n", what, b.Describe().c_str());
      std::abort();
    }
    device_->ClearJournal();
  }

  // Writes (replaces) a file of the device's file system.
  void WriteFile(const std::u16string& path, const uint8_t* data, size_t size) {
    const std::filesystem::path host = sim::HostPath(*device_, path);
    if (host.empty()) Die("path outside the device");
    std::ofstream out(host, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), std::streamsize(size));
    out.close();
    if (!out) Die("cannot write a file of the device");
  }

  [[noreturn]] static void Die(const char* why) {
    std::fprintf(stderr, "fuzz target setup: %s\n", why);
    std::abort();
  }

 private:
  FuzzDevice() {
    std::string templ = (std::filesystem::temp_directory_path() / "tesk-fuzz-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) Die("cannot make a temporary folder");
    root_ = templ;
    std::filesystem::create_directories(root_ / "flashdisk" / "R718C-Update");
    sim::DeviceConfig c;
    c.nand.blocks = 16;  // the default chip would cost 128 MiB per process
    c.time = sim::LocalTime{2021, 3, 3, 7, 9, 0};
    c.virtual_sleep = true;
    device_ = std::make_unique<sim::Device>(c, root_);
    sim::Install(device_.get());
    ResetShellState();
    std::atexit([] {
      FuzzDevice& d = Get();
      sim::Install(nullptr);
      d.device_.reset();
      std::error_code ec;
      std::filesystem::remove_all(d.root_, ec);
    });
  }

  std::filesystem::path root_;
  std::unique_ptr<sim::Device> device_;
};

}  // namespace fuzz_support
