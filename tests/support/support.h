// Test fixtures: a fresh simulated device in a temporary folder, installed for the platform
// calls, with the shell's state back at its start values.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "sim/nand.h"
#include "sim/sim.h"

namespace testing_support {

// A temporary folder removed again at the end of the test.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Creates the device, installs it and resets ShellState; uninstalls it at the end.
class DeviceTest : public ::testing::Test {
 protected:
  DeviceTest();
  ~DeviceTest() override;
  // Re-create the device with another configuration (keeps the same fs folder).
  void Reset(sim::DeviceConfig config);
  sim::Device& dev() { return *device_; }
  sim::DeviceConfig DefaultConfig() const;   // 64-block chip, fixed clock, virtual sleep
  // Writes a file of the device's file system (folders made as needed).
  void WriteFile(const std::u16string& path, const std::vector<uint8_t>& bytes);
  void WriteFile(const std::u16string& path, const std::string& text);
  void MakeDir(const std::u16string& path);
  std::vector<uint8_t> ReadFile(const std::u16string& path) const;
  bool Exists(const std::u16string& path) const;
  // Debug log lines as UTF-8, in order.
  std::vector<std::string> Log() const;
  // Debug log from line `from` on, joined (for substring checks).
  std::string LogText() const;
  const std::filesystem::path& root() const { return tmp_.path(); }

 private:
  TempDir tmp_;
  std::unique_ptr<sim::Device> device_;
};

// The stack of a device thread, on which the shell must run. The sanitizer build's frames are
// larger (guard zones around local buffers), yet bench_stack measured the deepest walks at
// 20 KiB here and 29 KiB there, a whole boot at 27 and 33 KiB, the simulator's calls included:
// both builds run in the device's figure.
constexpr size_t kDeviceThreadStack = 64 * 1024;

// Runs f on a thread of its own with a stack of `bytes`, and waits for it; code that needs
// more crashes there.
void OnThreadWithStack(size_t bytes, const std::function<void()>& f);

}  // namespace testing_support
