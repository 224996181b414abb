/*
 * Gives each test its own simulated device on a temporary host folder and reaches the device's
 * files through host paths. The constructor and Reset follow one order: build the device, install
 * it, then reset the shell state; teardown uninstalls before it destroys. Device and shell state
 * are replaced by Reset while the folder stays, so files outlive it. A separate helper runs a
 * function on a thread with a chosen stack size.
 */
#include "support/support.h"

#include <pthread.h>
#include <stdlib.h>

#include <fstream>
#include <iterator>

#include "common/common.h"

namespace testing_support {

TempDir::TempDir() {
  // mkdtemp replaces the X characters in place, so it needs a writable buffer.
  std::string templ = (std::filesystem::temp_directory_path() / "tesk-test-XXXXXX").string();
  if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("cannot make a temporary folder");
  path_ = templ;
}

TempDir::~TempDir() {
  std::error_code ec;
  // With the error code overload a failed removal is ignored instead of thrown out of the
  // destructor.
  std::filesystem::remove_all(path_, ec);
}

DeviceTest::DeviceTest() {
  device_ = std::make_unique<sim::Device>(DefaultConfig(), tmp_.path());
  sim::Install(device_.get());
  ResetShellState();
}

DeviceTest::~DeviceTest() {
  // Uninstalled first, so that the platform calls are not left with a pointer to a destroyed
  // device.
  sim::Install(nullptr);
  device_.reset();
}

void DeviceTest::Reset(sim::DeviceConfig config) {
  sim::Install(nullptr);
  // The old device goes before the new one is built on the same folder. References taken from
  // dev() earlier are invalid from here on.
  device_.reset();
  device_ = std::make_unique<sim::Device>(std::move(config), tmp_.path());
  sim::Install(device_.get());
  ResetShellState();
}

sim::DeviceConfig DeviceTest::DefaultConfig() const {
  sim::DeviceConfig c;
  c.nand.blocks = 64;
  c.time = sim::LocalTime{2021, 3, 3, 7, 9, 0};
  c.virtual_sleep = true;
  return c;
}

void DeviceTest::WriteFile(const std::u16string& path, const std::vector<uint8_t>& bytes) {
  const std::filesystem::path host = sim::HostPath(*device_, path);
  // A failed ASSERT leaves only this helper; the calling test goes on.
  ASSERT_FALSE(host.empty()) << "path outside the device: " << sim::ToUtf8(path);
  std::filesystem::create_directories(host.parent_path());
  std::ofstream out(host, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  ASSERT_TRUE(out.good()) << "cannot write " << host;
}

void DeviceTest::WriteFile(const std::u16string& path, const std::string& text) {
  WriteFile(path, std::vector<uint8_t>(text.begin(), text.end()));
}

void DeviceTest::MakeDir(const std::u16string& path) {
  const std::filesystem::path host = sim::HostPath(*device_, path);
  ASSERT_FALSE(host.empty()) << "path outside the device: " << sim::ToUtf8(path);
  std::filesystem::create_directories(host);
}

std::vector<uint8_t> DeviceTest::ReadFile(const std::u16string& path) const {
  const std::filesystem::path host = sim::HostPath(*device_, path);
  if (host.empty()) return {};
  std::ifstream in(host, std::ios::binary);
  // A missing file and an empty one both give an empty vector; Exists tells them apart.
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool DeviceTest::Exists(const std::u16string& path) const {
  const std::filesystem::path host = sim::HostPath(*device_, path);
  std::error_code ec;
  return !host.empty() && std::filesystem::exists(host, ec);
}

std::vector<std::string> DeviceTest::Log() const {
  std::vector<std::string> out;
  for (const auto& line : device_->LogLines()) out.push_back(sim::ToUtf8(line));
  return out;
}

std::string DeviceTest::LogText() const { return device_->LogText(); }

void OnThreadWithStack(size_t bytes, const std::function<void()>& f) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, bytes), 0);
  pthread_t thread;
  void* (*run)(void*) = [](void* p) -> void* {
    (*static_cast<const std::function<void()>*>(p))();
    return nullptr;
  };
  // Passing the address of f is enough because the join below keeps the caller here until the
  // thread ends.
  const int made = pthread_create(&thread, &attr, run, const_cast<std::function<void()>*>(&f));
  pthread_attr_destroy(&attr);
  // Checked after the attributes are destroyed, so they are released on failure too, and before
  // the join, which needs a thread.
  ASSERT_EQ(made, 0);
  pthread_join(thread, nullptr);
}

}  // namespace testing_support
