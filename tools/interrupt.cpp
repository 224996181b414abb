#include "tools/interrupt.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace tesk {

namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

// Fixed room, so that the handler reads it without taking a lock or touching the heap.
struct Slot {
  std::atomic<pid_t> owner{0};  // 0: free; a forked child does not remove its parent's
  char path[4096];
};
std::array<Slot, 32> g_slots;
std::array<std::atomic<pid_t>, 1024> g_children;
std::atomic<pid_t> g_parent{0};  // whose children they are: a forked child ends none of them

sigset_t Handled() {
  sigset_t set;
  sigemptyset(&set);
  for (const int s : kSignals) sigaddset(&set, s);
  return set;
}

// Only calls that are safe in a signal handler: no heap, no stdio, no std::filesystem.
void RemoveAt(int dirfd, const char* name, int depth) {
  if (::unlinkat(dirfd, name, 0) == 0 || errno == ENOENT) return;
  if (depth > 64) return;
  const int fd = ::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  alignas(8) char buf[4096];
  for (;;) {
    const long n = ::syscall(SYS_getdents64, fd, buf, sizeof buf);
    if (n <= 0) break;
    for (long at = 0; at < n;) {
      struct Entry {
        uint64_t ino;
        int64_t off;
        unsigned short reclen;
        unsigned char type;
        char name[1];
      };
      const auto* e = reinterpret_cast<const Entry*>(buf + at);
      at += e->reclen;
      if (std::strcmp(e->name, ".") == 0 || std::strcmp(e->name, "..") == 0) continue;
      RemoveAt(fd, e->name, depth + 1);
    }
  }
  ::close(fd);
  ::unlinkat(dirfd, name, AT_REMOVEDIR);
}

void OnSignal(int sig) {
  const int saved = errno;
  const pid_t self = ::getpid();
  for (auto& c : g_children) {
    const pid_t pid = c.load();
    if (pid > 0 && g_parent.load() == self) {
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
  }
  for (Slot& s : g_slots)
    if (s.owner.load() == self) RemoveAt(AT_FDCWD, s.path, 0);
  errno = saved;
  ::signal(sig, SIG_DFL);
  const sigset_t set = Handled();
  ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(sig);
}

}  // namespace

void RemoveTemporariesOnSignal() {
  struct sigaction sa{};
  sa.sa_handler = OnSignal;
  sa.sa_mask = Handled();  // one signal at a time
  for (const int s : kSignals) {
    struct sigaction old{};
    // A signal ignored when the program started (nohup, a background job) stays ignored.
    if (::sigaction(s, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    ::sigaction(s, &sa, nullptr);
  }
}

Temporary::Temporary(const std::filesystem::path& path) {
  std::error_code ec;
  const std::string full = std::filesystem::absolute(path, ec).string();
  if (ec || full.size() >= sizeof(Slot::path)) return;
  for (size_t i = 0; i < g_slots.size(); ++i) {
    Slot& s = g_slots[i];
    if (s.owner.load() != 0) continue;
    std::memcpy(s.path, full.c_str(), full.size() + 1);
    s.owner.store(::getpid());
    slot_ = int(i);
    return;
  }
}

Temporary& Temporary::operator=(Temporary&& other) noexcept {
  if (this != &other) {
    Drop();
    slot_ = other.slot_;
    other.slot_ = -1;
  }
  return *this;
}

void Temporary::Drop() {
  if (slot_ >= 0) g_slots[size_t(slot_)].owner.store(0);
  slot_ = -1;
}

void AddChild(pid_t pid) {
  g_parent.store(::getpid());
  for (auto& c : g_children) {
    pid_t free = 0;
    if (c.compare_exchange_strong(free, pid)) return;
  }
}

void RemoveChild(pid_t pid) {
  for (auto& c : g_children) {
    pid_t mine = pid;
    if (c.compare_exchange_strong(mine, 0)) return;
  }
}

SignalsHeld::SignalsHeld() {
  const sigset_t set = Handled();
  ::sigprocmask(SIG_BLOCK, &set, nullptr);
}

SignalsHeld::~SignalsHeld() {
  const sigset_t set = Handled();
  ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

}  // namespace tesk
