/*
 * Locks device folders, names the process that stands in the way, and finds the device folder a
 * path lies in. LockDevice tries the lock without blocking first; only when that fails does
 * HolderText ask LockHolder for a process and CommandOf for its command line. These serve the
 * messages alone, and the holder may have ended by the time they are read. DeviceHolding is
 * separate and takes no lock.
 */
#include "tools/device_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include "tools/commands.h"
#include "tools/terminal.h"

namespace tesk {

namespace fs = std::filesystem;

DeviceLock& DeviceLock::operator=(DeviceLock&& other) noexcept {
  // Without this test a self-assignment would close the descriptor it is meant to keep. The old
  // descriptor is closed first, and `other` is set to -1 so that one object alone closes the new
  // one.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

DeviceLock::~DeviceLock() {
  if (fd_ >= 0) ::close(fd_);  // closing the last descriptor releases the lock
}

namespace {

constexpr size_t kCommandShown = 160;

// The process holding a flock on the file behind fd, from the kernel's table of locks; 0 when
// it cannot be told (the table names no such lock, or a process this one cannot see).
long LockHolder(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return 0;
  char want[64];
  // Built in the form /proc/locks uses, device numbers in hex and the inode in decimal: major 8,
  // minor 1, inode 1234 gives "08:01:1234".
  std::snprintf(want, sizeof want, "%02x:%02x:%llu", major(st.st_dev), minor(st.st_dev),
                static_cast<unsigned long long>(st.st_ino));
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);) {
    std::istringstream in(line);
    std::string number, type, mode, access, id;
    long pid = 0;
    if (!(in >> number >> type) || type == "->" || type != "FLOCK") continue;  // "->": a waiter
    if (!(in >> mode >> access >> pid >> id)) continue;
    // The first match is returned, so when several readers share the lock only one of them is
    // named.
    if (id == want && pid > 0 && pid != ::getpid()) return pid;
  }
  return 0;
}

// "tesk boot /tmp/dev": the holder's command line as it was started, its program by name.
std::string CommandOf(long pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::string raw((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::string out;
  size_t start = 0;
  // Runs one step past the end so that a last argument without a closing zero byte is taken too.
  // When there is one, that step adds an empty argument and its blank, which is trimmed below:
  // "/usr/bin/tesk", "boot", "/tmp/dev" becomes "tesk boot /tmp/dev".
  for (size_t i = 0; i <= raw.size(); ++i) {
    if (i < raw.size() && raw[i] != '\0') continue;
    std::string arg = raw.substr(start, i - start);
    if (start == 0) arg = fs::path(arg).filename().string();
    if (!arg.empty() || start != 0) out += (out.empty() ? "" : " ") + arg;
    start = i + 1;
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  if (out.size() > kCommandShown) out = out.substr(0, kCommandShown) + "...";
  return VisibleLine(out);
}

std::string HolderText(int fd) {
  const long pid = LockHolder(fd);
  if (pid == 0) return "another tesk command";
  const std::string command = CommandOf(pid);
  return "process " + std::to_string(pid) + (command.empty() ? "" : " (" + command + ")");
}

}  // namespace

DeviceLock LockDevice(const fs::path& dir, LockKind kind, bool wait) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return DeviceLock();
  // Owns the descriptor before the first flock, so the throws below close it as well.
  DeviceLock lock(fd);
  const int how = kind == LockKind::Exclusive ? LOCK_EX : LOCK_SH;
  if (::flock(fd, how | LOCK_NB) == 0) return lock;
  if (errno != EWOULDBLOCK)
    throw Failure{"cannot lock the device folder " + dir.string() + ": " + std::strerror(errno)};
  const std::string holder = HolderText(fd);
  if (!wait)
    throw Failure{dir.string() + " is in use by " + holder +
                  "; run this when it has ended, or give --wait to wait for it"};
  std::fprintf(stderr, "tesk: waiting for %s, which uses %s\n", holder.c_str(), dir.c_str());
  // This call blocks until the lock is free; a signal handler that returns ends it with EINTR, and
  // it is then simply tried again.
  while (::flock(fd, how) != 0)
    if (errno != EINTR) throw Failure{"cannot lock the device folder " + dir.string() + ": " + std::strerror(errno)};
  return lock;
}

fs::path DeviceHolding(const fs::path& path) {
  std::error_code ec;
  const fs::path full = fs::weakly_canonical(fs::absolute(path, ec), ec);
  if (ec) return {};
  // Goes upward, so the innermost fitting folder wins. For /d/fs/a/fs/x it tries /d/fs/a first
  // and, without a device.toml there, goes on to find /d. weakly_canonical lets the path name a
  // file that does not exist yet.
  for (fs::path p = full; p.has_relative_path(); p = p.parent_path()) {
    if (p.filename() != "fs") continue;
    const fs::path device = p.parent_path();
    if (fs::is_regular_file(device / "device.toml", ec) && fs::is_directory(p, ec)) return device;
  }
  return {};
}

}  // namespace tesk
