// One command at a time on a device folder. A command that writes the folder holds an exclusive
// lock on it for its whole run; one that only reads it holds a shared lock while it reads, so
// readers never wait for each other but never read a folder half way through a boot. The lock is
// the kernel's (flock on the folder itself): a holder that is killed leaves nothing locked, and
// nothing is written into the folder for it.
#pragma once

#include <filesystem>
#include <string>

namespace tesk {

enum class LockKind { Shared, Exclusive };

// Held until destroyed. Empty when the folder does not exist or is no folder: the command then
// says what is wrong with it as before.
class DeviceLock {
 public:
  DeviceLock() = default;
  explicit DeviceLock(int fd) : fd_(fd) {}
  DeviceLock(DeviceLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  DeviceLock& operator=(DeviceLock&& other) noexcept;
  DeviceLock(const DeviceLock&) = delete;
  DeviceLock& operator=(const DeviceLock&) = delete;
  ~DeviceLock();
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Takes the lock on `dir`. When another command holds it in a way that excludes this one:
// without `wait`, Failure (status 3) naming the holder; with `wait`, a note on standard error and
// then the wait.
DeviceLock LockDevice(const std::filesystem::path& dir, LockKind kind, bool wait);

// The device folder that `path` lies in (a folder holding device.toml and fs/, `path` inside
// its fs/), or empty when there is none. Update files packed into a device's flash disk write
// that device.
std::filesystem::path DeviceHolding(const std::filesystem::path& path);

inline constexpr char kWaitHelp[] =
    "wait while another tesk command uses the device folder (without it, that gives exit status 3)";

}  // namespace tesk
