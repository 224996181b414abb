// The two hosts of the simulated file system: the real one, and a tree in memory.
#include "sim/host_files.h"

#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>

namespace sim {

// ---- for either backing --------------------------------------------------------------------

bool HostFiles::ReadWhole(const char* path, std::string* out) {
  out->clear();
  const int fd = Open(path, O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) return false;
  struct stat st {};
  size_t got = 0;
  out->resize(Fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? size_t(st.st_size) : 0);
  bool ok = true;
  for (;;) {
    if (got == out->size()) out->resize(got + std::max<size_t>(got, 4096));  // it may have grown
    const ssize_t n = Pread(fd, out->data() + got, out->size() - got, off_t(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    got += size_t(n);
  }
  const int e = errno;
  Close(fd);
  out->resize(got);
  errno = e;
  return ok;
}

bool HostFiles::WriteWhole(const char* path, const void* data, size_t size) {
  const int fd = Open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const auto* p = static_cast<const char*>(data);
  size_t done = 0;
  while (done < size) {
    const ssize_t n = Pwrite(fd, p + done, size - done, off_t(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += size_t(n);
  }
  const int e = errno;
  Close(fd);
  errno = e;
  return done == size;
}

std::vector<std::string> HostFiles::Names(const char* path) {
  std::vector<std::string> names;
  const int fd = Open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (fd < 0) return names;
  ForEachName(fd, [&](const char* name, unsigned char) {
    names.emplace_back(name);
    return true;
  });
  Close(fd);
  return names;
}

bool HostFiles::MakeFolders(const std::string& path) {
  // Up to the first folder that is there (in memory nothing above the root is), then down.
  struct stat st {};
  if (Stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  thread_local std::vector<size_t> missing;  // lengths of the paths to make
  thread_local std::string part;
  missing.clear();
  for (size_t end = path.size(); end > 0 && Stat(part.assign(path, 0, end).c_str(), &st) != 0;) {
    missing.push_back(end);
    const size_t sep = path.rfind('/', end - 1);
    end = sep == std::string::npos ? 0 : sep;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it)
    if (Mkdir(part.assign(path, 0, *it).c_str(), 0755) != 0 && errno != EEXIST) return false;
  return Stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool HostFiles::Clear(const std::string& path) {
  struct stat st {};
  if (Stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  bool ok = true;
  for (const std::string& name : Names(path.c_str())) {
    const std::string p = path + "/" + name;
    if (Lstat(p.c_str(), &st) != 0) {
      ok = false;
    } else if (S_ISDIR(st.st_mode)) {
      ok = Clear(p) && ok;
      ok = Rmdir(p.c_str()) == 0 && ok;
    } else {
      ok = Unlink(p.c_str()) == 0 && ok;
    }
  }
  return ok;
}

// ---- the real host -------------------------------------------------------------------------

namespace {

// Paths below `root` are reached without following a link in any part of them, so that a
// link planted in the device's folder, even while a boot runs, leads no call out of it: the
// kernel walks the path with links refused (openat2), or, where it cannot, a part at a time
// with O_NOFOLLOW. The root itself is canonical; paths elsewhere go to the host as they are.
class RealHostFiles final : public HostFiles {
 public:
  RealHostFiles(std::string root, bool partByPart) : root_(std::move(root)), part_by_part_(partByPart) {
    while (root_.size() > 1 && root_.back() == '/') root_.pop_back();
  }

  int Lstat(const char* path, struct stat* st) override {
    if (!Below(path)) return ::lstat(path, st);
    const int fd = OpenBelow(path, O_PATH | O_NOFOLLOW | O_CLOEXEC, 0);
    if (fd < 0) return -1;
    const int r = ::fstat(fd, st);
    CloseKeepingErrno(fd);
    return r;
  }
  // Below the root a link is not followed: it is what is there.
  int Stat(const char* path, struct stat* st) override { return Below(path) ? Lstat(path, st) : ::stat(path, st); }
  int Open(const char* path, int flags, mode_t mode) override {
    return Below(path) ? OpenBelow(path, flags | O_NOFOLLOW, mode) : ::open(path, flags, mode);
  }
  int Close(int fd) override { return ::close(fd); }
  ssize_t ReadNames(int fd, void* buf, size_t size) override { return ::getdents64(fd, buf, size); }
  int FstatAt(int dir, const char* name, struct stat* st, int flags) override {
    return ::fstatat(dir, name, st, root_.empty() ? flags : flags | AT_SYMLINK_NOFOLLOW);
  }
  ssize_t Pread(int fd, void* buf, size_t n, off_t at) override { return ::pread(fd, buf, n, at); }
  ssize_t Pwrite(int fd, const void* buf, size_t n, off_t at) override { return ::pwrite(fd, buf, n, at); }
  int Fstat(int fd, struct stat* st) override { return ::fstat(fd, st); }
  int Futimens(int fd, const timespec times[2]) override { return ::futimens(fd, times); }
  ssize_t CopyFileRange(int in, off_t* from, int out, off_t* to, size_t n, unsigned flags) override {
    return ::copy_file_range(in, from, out, to, n, flags);
  }
  int Mkdir(const char* path, mode_t mode) override {
    return AtParent(path, [mode](const char* p) { return ::mkdir(p, mode); },
                    [mode](int dir, const char* name) { return ::mkdirat(dir, name, mode); });
  }
  int Rmdir(const char* path) override {
    return AtParent(path, ::rmdir, [](int dir, const char* name) { return ::unlinkat(dir, name, AT_REMOVEDIR); });
  }
  int Unlink(const char* path) override {
    return AtParent(path, ::unlink, [](int dir, const char* name) { return ::unlinkat(dir, name, 0); });
  }
  int Rename(const char* from, const char* to) override {
    if (!Below(from) || !Below(to)) {
      if (Below(from) || Below(to)) return Fail(EXDEV);  // into or out of the root: not by a rename
      return ::rename(from, to);
    }
    thread_local std::string fromName, toName;
    const int a = OpenParent(from, &fromName);
    if (a < 0) return -1;
    const int b = OpenParent(to, &toName);
    if (b < 0) {
      CloseKeepingErrno(a);
      return -1;
    }
    const int r = ::renameat(a, fromName.c_str(), b, toName.c_str());
    CloseKeepingErrno(a);
    CloseKeepingErrno(b);
    return r;
  }

 private:
  static int Fail(int e) {
    errno = e;
    return -1;
  }

  static void CloseKeepingErrno(int fd) {
    const int e = errno;
    ::close(fd);
    errno = e;
  }

  bool Below(const char* path) const {
    const size_t n = root_.size();
    return n > 0 && std::strncmp(path, root_.c_str(), n) == 0 && (path[n] == '/' || path[n] == 0);
  }

  // `path` (below the root) opened with `flags`, no link followed on the way or at its end
  // (O_NOFOLLOW in flags; with O_PATH a link at the end is opened as itself).
  int OpenBelow(const char* path, int flags, mode_t mode) const {
    static std::atomic<bool> walkOnly{false};  // the kernel has no openat2, or refuses it here
    if (!part_by_part_ && !walkOnly.load(std::memory_order_relaxed)) {
      open_how how{};
      how.flags = uint64_t(unsigned(flags));
      how.mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? mode : 0;
      how.resolve = RESOLVE_NO_SYMLINKS;
      const long fd = ::syscall(SYS_openat2, AT_FDCWD, path, &how, sizeof how);
      if (fd >= 0 || (errno != ENOSYS && errno != EPERM)) return int(fd);
      walkOnly.store(true, std::memory_order_relaxed);
    }
    // A part at a time from "/": each folder opened only as a folder, never through a link.
    int dir = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    const char* p = path;
    for (;;) {
      while (*p == '/') ++p;
      const char* end = std::strchr(p, '/');
      const char* next = end;
      while (next != nullptr && *next == '/') ++next;
      if (end == nullptr || *next == 0) break;  // p is the last part
      const std::string part(p, size_t(end - p));
      const int sub = ::openat(dir, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      CloseKeepingErrno(dir);
      if (sub < 0) return -1;
      dir = sub;
      p = next;
    }
    const int fd = ::openat(dir, *p == 0 ? "." : p, flags, mode);
    CloseKeepingErrno(dir);
    return fd;
  }

  // The folder holding `path`'s last part, opened as OpenBelow opens; that part in *name.
  int OpenParent(const char* path, std::string* name) {
    const std::string_view p(path);
    size_t end = p.size();
    while (end > 1 && p[end - 1] == '/') --end;
    const size_t slash = p.rfind('/', end - 1);
    if (slash == std::string_view::npos || end <= root_.size()) return Fail(EBUSY);  // the root itself
    thread_local std::string parent;
    parent.assign(p.substr(0, slash == 0 ? 1 : slash));
    name->assign(p.substr(slash + 1, end - slash - 1));
    return OpenBelow(parent.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
  }

  template <class Plain, class At>
  int AtParent(const char* path, Plain plain, At at) {
    if (!Below(path)) return plain(path);
    thread_local std::string name;
    const int dir = OpenParent(path, &name);
    if (dir < 0) return -1;
    const int r = at(dir, name.c_str());
    CloseKeepingErrno(dir);
    return r;
  }

  std::string root_;  // "" for no root: every path as it is
  bool part_by_part_;
};

// ---- in memory -----------------------------------------------------------------------------

constexpr size_t kNameMax = 255;   // as the host's NAME_MAX and PATH_MAX, so that a name too long
constexpr size_t kPathMax = 4096;  // for the host fails the same way in memory
// Descriptors of the memory tree are far from the kernel's, so that one handed to the kernel by
// mistake fails there (EBADF) instead of touching a real file.
constexpr int kFirstFd = 1 << 20;
// Times start at 2021-01-01 and move on a millisecond per change: every change gets a time of
// its own, at the resolution a FILETIME keeps.
constexpr time_t kEpoch = 1609459200;

struct Node {
  bool dir = false;
  std::string name;
  Node* parent = nullptr;  // null for the top and once removed
  std::string bytes;
  // Placed (PlaceFile): its bytes are those of the host file `placed.host` or zeros, until the
  // first write takes them into `bytes`.
  bool is_placed = false;
  PlacedFile placed;
  std::vector<std::shared_ptr<Node>> children;  // in the order they were made
  uint64_t ino = 0;
  timespec atime{}, mtime{}, ctime{};
};

struct OpenNode {
  std::shared_ptr<Node> node;  // an open file outlives its removal, as on the host
  bool read = false, write = false;
  size_t cursor = 0;  // next child a folder read delivers
  int host_fd = -1;   // a placed file's host file, while it reads in place
  // What the host gave last, from `ahead_at` on: small reads of a placed file are served from
  // it, the host read in large pieces.
  std::vector<char> ahead;
  uint64_t ahead_at = 0;
  size_t ahead_len = 0;
};

constexpr size_t kReadAhead = 1 << 20;

// The result of walking a path: the entry (null when the last part is missing), the folder that
// holds or would hold it, and the last part's name.
struct Walked {
  Node* node = nullptr;
  Node* parent = nullptr;
  std::string_view last;
};

class MemoryHostFiles final : public HostFiles {
 public:
  explicit MemoryHostFiles(std::string root) : root_(std::move(root)), top_(std::make_shared<Node>()) {
    while (root_.size() > 1 && root_.back() == '/') root_.pop_back();
    top_->dir = true;
    top_->ino = ++inodes_;
    top_->atime = top_->mtime = top_->ctime = Tick();
  }

  int Lstat(const char* path, struct stat* st) override {
    Walked w;
    if (const int e = WalkPath(path, &w); e != 0) return Fail(e);
    if (w.node == nullptr) return Fail(ENOENT);
    Fill(*w.node, st);
    return 0;
  }

  int Stat(const char* path, struct stat* st) override {
    Walked w;
    if (const int e = WalkPath(path, &w); e != 0) return Fail(e);
    if (w.node == nullptr || Dangling(*w.node)) return Fail(ENOENT);
    Fill(*w.node, st);
    return 0;
  }

  bool Place(const char* path, const PlacedFile& file) {
    Walked w;
    int e = WalkPath(path, &w);
    if (e == 0 && w.node != nullptr) e = EEXIST;
    if (e == 0 && (w.parent == nullptr || !w.parent->dir)) e = ENOENT;
    if (e != 0) {
      errno = e;
      return false;
    }
    Node& n = *Add(*w.parent, w.last, false);
    n.is_placed = true;
    n.placed = file;
    return true;
  }

  bool PlaceNamed(const char* folder, std::string_view name, bool is_folder, std::string_view bytes) {
    Walked w;
    int e = WalkPath(folder, &w);
    if (e == 0 && (w.node == nullptr || !w.node->dir)) e = ENOENT;
    if (e == 0 && Child(*w.node, name) != nullptr) e = EEXIST;
    if (e == 0 && is_folder && (name == "." || name == "..")) e = EINVAL;
    if (e != 0) {
      errno = e;
      return false;
    }
    Add(*w.node, name, is_folder)->bytes = bytes;
    return true;
  }

  bool Clear(const std::string& path) override {
    Walked w;
    if (const int e = WalkPath(path.c_str(), &w); e != 0 || w.node == nullptr || !w.node->dir) {
      errno = e != 0 ? e : w.node == nullptr ? ENOENT : ENOTDIR;
      return false;
    }
    ClearBelow(*w.node);
    return true;
  }

  int Open(const char* path, int flags, mode_t) override {
    Walked w;
    if (const int e = WalkPath(path, &w); e != 0) return Fail(e);
    const int access = flags & O_ACCMODE;
    const bool writing = access == O_WRONLY || access == O_RDWR;
    std::shared_ptr<Node> node;
    if (w.node == nullptr) {
      if ((flags & O_CREAT) == 0 || w.parent == nullptr) return Fail(ENOENT);
      if ((flags & O_DIRECTORY) != 0) return Fail(EINVAL);
      node = Add(*w.parent, w.last, false);
    } else {
      if ((flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL)) return Fail(EEXIST);
      if (Dangling(*w.node)) return Fail(ENOENT);
      if (w.node->dir && (writing || (flags & O_TRUNC) != 0)) return Fail(EISDIR);
      if (!w.node->dir && (flags & O_DIRECTORY) != 0) return Fail(ENOTDIR);
      if (w.node->is_placed && w.node->placed.refuse != 0) return Fail(w.node->placed.refuse);
      node = Shared(*w.node);
      if (!node->dir && (flags & O_TRUNC) != 0 && writing) {
        node->is_placed = false;
        node->bytes.clear();  // keeps its capacity: a file written again and again costs nothing
        node->mtime = node->ctime = Tick();
      }
    }
    int hostFd = -1;
    if (node->is_placed && !node->placed.host.empty()) {
      hostFd = ::open(node->placed.host.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
      if (hostFd < 0) return -1;  // the host's reason
    }
    const int fd = NewFd();
    OpenNode& o = open_[size_t(fd - kFirstFd)];
    o.host_fd = hostFd;
    o.ahead_len = 0;
    o.node = std::move(node);
    o.read = access == O_RDONLY || access == O_RDWR;
    o.write = writing;
    o.cursor = 0;
    return fd;
  }

  int Close(int fd) override {
    OpenNode* o = Slot(fd);
    if (o == nullptr) return Fail(EBADF);
    o->node.reset();
    if (o->host_fd >= 0) ::close(o->host_fd);
    o->host_fd = -1;
    std::vector<char>().swap(o->ahead);
    o->ahead_len = 0;
    return 0;
  }

  ssize_t ReadNames(int fd, void* buf, size_t size) override {
    OpenNode* o = Slot(fd);
    if (o == nullptr) return Fail(EBADF);
    if (!o->node->dir) return Fail(ENOTDIR);
    // No "." and "..": every reader skips them.
    auto* out = static_cast<char*>(buf);
    size_t filled = 0;
    const auto& children = o->node->children;
    while (o->cursor < children.size()) {
      const Node& c = *children[o->cursor];
      const size_t len = (offsetof(struct dirent64, d_name) + c.name.size() + 1 + 7) & ~size_t(7);
      if (filled + len > size) {
        if (filled == 0) return Fail(EINVAL);
        break;
      }
      auto* d = reinterpret_cast<struct dirent64*>(out + filled);
      d->d_ino = c.ino;
      d->d_off = off_t(o->cursor + 1);
      d->d_reclen = static_cast<unsigned short>(len);
      d->d_type = c.dir ? DT_DIR : Dangling(c) ? DT_LNK : DT_REG;
      std::memcpy(d->d_name, c.name.c_str(), c.name.size() + 1);
      filled += len;
      ++o->cursor;
    }
    return ssize_t(filled);
  }

  int FstatAt(int dir, const char* name, struct stat* st, int flags) override {
    Walked w;
    if (name[0] == '/') {
      if (const int e = WalkPath(name, &w); e != 0) return Fail(e);
    } else {
      OpenNode* o = Slot(dir);
      if (o == nullptr) return Fail(EBADF);
      if (!o->node->dir) return Fail(ENOTDIR);
      // A name as a folder read gave it, though no path could hold it.
      if (Node* c = Child(*o->node, name); c != nullptr) {
        w.node = c;
      } else if (const int e = Walk(o->node.get(), name, &w); e != 0) {
        return Fail(e);
      }
    }
    if (w.node == nullptr || ((flags & AT_SYMLINK_NOFOLLOW) == 0 && Dangling(*w.node))) return Fail(ENOENT);
    Fill(*w.node, st);
    return 0;
  }

  ssize_t Pread(int fd, void* buf, size_t n, off_t at) override {
    OpenNode* o = Slot(fd);
    if (o == nullptr || !o->read) return Fail(EBADF);
    if (o->node->dir) return Fail(EISDIR);
    if (at < 0) return Fail(EINVAL);
    if (const Node& placed = *o->node; placed.is_placed) {
      if (placed.placed.host.empty() || o->host_fd < 0) {  // zeros
        if (uint64_t(at) >= placed.placed.size) return 0;
        const size_t k = size_t(std::min<uint64_t>(n, placed.placed.size - uint64_t(at)));
        std::memset(buf, 0, k);
        return ssize_t(k);
      }
      return ReadAhead(*o, buf, n, uint64_t(at));
    }
    const std::string& b = o->node->bytes;
    if (uint64_t(at) >= b.size()) return 0;
    const size_t k = std::min(n, b.size() - size_t(at));
    std::memcpy(buf, b.data() + at, k);
    return ssize_t(k);
  }

  ssize_t Pwrite(int fd, const void* buf, size_t n, off_t at) override {
    OpenNode* o = Slot(fd);
    if (o == nullptr || !o->write) return Fail(EBADF);
    if (at < 0) return Fail(EINVAL);
    if (n == 0) return 0;
    if (o->node->is_placed && !TakeIn(*o->node)) return -1;  // its first write
    Put(*o->node, size_t(at), static_cast<const char*>(buf), n);
    return ssize_t(n);
  }

  int Fstat(int fd, struct stat* st) override {
    OpenNode* o = Slot(fd);
    if (o == nullptr) return Fail(EBADF);
    Fill(*o->node, st);
    return 0;
  }

  int Futimens(int fd, const timespec times[2]) override {
    OpenNode* o = Slot(fd);
    if (o == nullptr) return Fail(EBADF);
    Node& n = *o->node;
    const timespec now = Tick();
    timespec* const targets[2] = {&n.atime, &n.mtime};
    for (int i = 0; i < 2; ++i) {
      if (times == nullptr || times[i].tv_nsec == UTIME_NOW) *targets[i] = now;
      else if (times[i].tv_nsec != UTIME_OMIT) *targets[i] = times[i];
    }
    n.ctime = now;
    return 0;
  }

  ssize_t CopyFileRange(int in, off_t* from, int out, off_t* to, size_t n, unsigned flags) override {
    OpenNode* s = Slot(in);
    OpenNode* d = Slot(out);
    if (s == nullptr || d == nullptr || !s->read || !d->write) return Fail(EBADF);
    if (s->node->dir || d->node->dir) return Fail(EISDIR);
    if (s->node->is_placed || d->node->is_placed) return Fail(EXDEV);  // bytes not here: the caller copies
    // Without offsets the host would use the file position, which the memory tree does not keep.
    if (flags != 0 || from == nullptr || to == nullptr || *from < 0 || *to < 0) return Fail(EINVAL);
    const std::string& src = s->node->bytes;
    if (uint64_t(*from) >= src.size()) return 0;
    const size_t k = std::min(n, src.size() - size_t(*from));
    const bool same = s->node == d->node;
    if (same && *from < *to + off_t(k) && *to < *from + off_t(k)) return Fail(EINVAL);  // overlapping
    if (same) {
      const std::string piece = src.substr(size_t(*from), k);
      Put(*d->node, size_t(*to), piece.data(), k);
    } else {
      Put(*d->node, size_t(*to), src.data() + *from, k);
    }
    *from += off_t(k);
    *to += off_t(k);
    return ssize_t(k);
  }

  int Mkdir(const char* path, mode_t) override {
    Walked w;
    if (const int e = WalkPath(path, &w); e != 0) return Fail(e);
    if (w.node != nullptr) return Fail(EEXIST);
    if (w.parent == nullptr) return Fail(ENOENT);
    Add(*w.parent, w.last, true);
    return 0;
  }

  int Rmdir(const char* path) override {
    Walked w;
    if (const int e = WalkPath(path, &w); e != 0) return Fail(e);
    if (w.node == nullptr) return Fail(ENOENT);
    if (!w.node->dir) return Fail(ENOTDIR);
    if (w.node == top_.get()) return Fail(EBUSY);
    if (!w.node->children.empty()) return Fail(ENOTEMPTY);
    Detach(*w.node);
    return 0;
  }

  int Unlink(const char* path) override {
    Walked w;
    if (const int e = WalkPath(path, &w); e != 0) return Fail(e);
    if (w.node == nullptr) return Fail(ENOENT);
    if (w.node->dir) return Fail(EISDIR);
    Detach(*w.node);
    return 0;
  }

  int Rename(const char* from, const char* to) override {
    Walked a, b;
    if (const int e = WalkPath(from, &a); e != 0) return Fail(e);
    if (a.node == nullptr) return Fail(ENOENT);
    if (const int e = WalkPath(to, &b); e != 0) return Fail(e);
    if (a.node == top_.get() || b.node == top_.get() || b.parent == nullptr) return Fail(EBUSY);
    if (a.node == b.node) return 0;
    if (a.node->dir)
      for (const Node* p = b.parent; p != nullptr; p = p->parent)
        if (p == a.node) return Fail(EINVAL);  // into itself
    if (b.node != nullptr) {
      if (a.node->dir && !b.node->dir) return Fail(ENOTDIR);
      if (!a.node->dir && b.node->dir) return Fail(EISDIR);
      if (b.node->dir && !b.node->children.empty()) return Fail(ENOTEMPTY);
    }
    std::string name(b.last);  // `to` may lie in a name about to change
    Node* dest = b.parent;
    if (b.node != nullptr) Detach(*b.node);
    std::shared_ptr<Node> moved = Shared(*a.node);
    Detach(*moved);
    moved->name = std::move(name);
    moved->parent = dest;
    moved->ctime = Tick();
    dest->children.push_back(std::move(moved));
    dest->mtime = dest->ctime = Tick();
    return 0;
  }

 private:
  static int Fail(int e) {
    errno = e;
    return -1;
  }

  timespec Tick() {
    ++ticks_;
    return timespec{time_t(kEpoch + time_t(ticks_ / 1000)), long(ticks_ % 1000) * 1000000L};
  }

  static void Fill(const Node& n, struct stat* st) {
    *st = {};
    st->st_ino = n.ino;
    st->st_mode = n.dir ? (S_IFDIR | 0755) : Dangling(n) ? (S_IFLNK | 0777) : (S_IFREG | 0644);
    st->st_nlink = n.dir ? 2 : 1;
    st->st_size = n.dir ? 0 : n.is_placed ? off_t(n.placed.size) : off_t(n.bytes.size());
    st->st_blksize = 4096;
    st->st_blocks = n.is_placed ? 0 : blkcnt_t((n.bytes.size() + 511) / 512);
    st->st_atim = n.atime;
    st->st_mtim = n.mtime;
    st->st_ctim = n.ctime;
  }

  static bool Dangling(const Node& n) { return n.is_placed && n.placed.dangling; }

  // A placed file about to be written: its bytes into memory first.
  bool TakeIn(Node& n) {
    std::string bytes;
    if (n.placed.host.empty()) {
      bytes.assign(size_t(n.placed.size), '\0');
    } else {
      const int fd = ::open(n.placed.host.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return false;
      char buf[65536];
      for (;;) {
        const ssize_t k = ::pread(fd, buf, sizeof buf, off_t(bytes.size()));
        if (k < 0 && errno == EINTR) continue;
        if (k < 0) {
          const int e = errno;
          ::close(fd);
          errno = e;
          return false;
        }
        if (k == 0) break;
        bytes.append(buf, size_t(k));
      }
      ::close(fd);
    }
    n.bytes = std::move(bytes);
    n.is_placed = false;
    n.placed = PlacedFile{};
    return true;
  }

  void Put(Node& n, size_t at, const char* data, size_t k) {
    if (n.bytes.size() < at + k) n.bytes.resize(at + k);  // a gap reads as zeros
    std::memcpy(n.bytes.data() + at, data, k);
    n.mtime = n.ctime = Tick();
  }

  static Node* Child(const Node& dir, std::string_view name) {
    for (const auto& c : dir.children)
      if (c->name == name) return c.get();
    return nullptr;
  }

  std::shared_ptr<Node> Shared(Node& n) {
    if (&n == top_.get()) return top_;
    if (n.parent != nullptr)
      for (const auto& c : n.parent->children)
        if (c.get() == &n) return c;
    return nullptr;  // not reachable: a walk only finds what hangs in the tree
  }

  std::shared_ptr<Node> Add(Node& dir, std::string_view name, bool folder) {
    std::shared_ptr<Node> n;
    if (spare_.empty()) {
      n = std::make_shared<Node>();
      // Each of its texts and lists holds room from the start, so that using it again never
      // allocates without freeing: a run that did would look to the fuzzer like a leak.
      n->name.reserve(kMinRoom);
      n->bytes.reserve(kMinRoom);
      n->children.reserve(4);
    } else {
      n = std::move(spare_.back());
      spare_.pop_back();
    }
    n->dir = folder;
    n->is_placed = false;
    n->placed = PlacedFile{};
    n->name = name;
    n->parent = &dir;
    n->ino = ++inodes_;
    n->atime = n->mtime = n->ctime = Tick();
    dir.children.push_back(n);
    dir.mtime = dir.ctime = n->mtime;
    return n;
  }

  void ClearBelow(Node& folder) {
    while (!folder.children.empty()) {
      Node& c = *folder.children.back();
      ClearBelow(c);
      Detach(c);
    }
  }

  void Detach(Node& n) {
    Node* p = n.parent;
    if (p == nullptr) return;
    ++detached_;
    auto& c = p->children;
    const auto it = std::find_if(c.begin(), c.end(), [&](const auto& e) { return e.get() == &n; });
    std::shared_ptr<Node> keep = std::move(*it);  // the entry may hold the last reference
    c.erase(it);
    keep->parent = nullptr;
    p->mtime = p->ctime = Tick();
    // Nothing else holds it (not open, not being moved): the next Add takes it, room and all.
    if (keep.use_count() == 1 && spare_.size() < kKeptNodes && keep->children.empty()) {
      if (keep->bytes.capacity() > kKeptBytes) {
        std::string room;
        room.reserve(kMinRoom);
        keep->bytes.swap(room);
      }
      keep->bytes.clear();
      spare_.push_back(std::move(keep));
    }
  }

  // A host path: the top itself or below it; nothing else exists. Callers walk down a path
  // a part at a time, so the walk starts from the last folder reached where the path leads
  // through it; nothing taken away since then, the same walk still leads there.
  int WalkPath(const char* path, Walked* w) {
    const std::string_view p(path);
    if (p.size() >= kPathMax) return ENAMETOOLONG;
    if (reached_ != nullptr && reached_at_ == detached_ && p.size() >= reached_path_.size() &&
        p.compare(0, reached_path_.size(), reached_path_) == 0 &&
        (p.size() == reached_path_.size() || p[reached_path_.size()] == '/'))
      return Remember(p, Walk(reached_, p.substr(reached_path_.size()), w), *w);
    const size_t skip = root_ == "/" ? 0 : root_.size();
    if (p.compare(0, root_.size(), root_) != 0 || (p.size() > skip && p[skip] != '/')) return ENOENT;
    return Remember(p, Walk(top_.get(), p.substr(skip), w), *w);
  }

  // After a walk of `p` that gave `e`: the folder it reached, or the one holding its last part.
  int Remember(std::string_view p, int e, const Walked& w) {
    if (e != 0) return e;
    Node* folder = nullptr;
    size_t len = p.size();
    if (w.node != nullptr && w.node->dir) {
      folder = w.node;
    } else if (w.parent != nullptr && w.last.data() >= p.data() && w.last.data() < p.data() + p.size()) {
      folder = w.parent;
      len = size_t(w.last.data() - p.data());
    }
    if (folder == nullptr) return 0;
    while (len > 1 && p[len - 1] == '/') --len;
    reached_path_.assign(p.data(), len);
    reached_ = folder;
    reached_at_ = detached_;
    return 0;
  }

  // `rest` from the folder `at`, "." and ".." as the host takes them (no way above the top).
  int Walk(Node* at, std::string_view rest, Walked* w) {
    Node* cur = at;
    size_t i = 0;
    const bool trailing = !rest.empty() && rest.back() == '/';
    for (;;) {
      while (i < rest.size() && rest[i] == '/') ++i;
      size_t j = i;
      while (j < rest.size() && rest[j] != '/') ++j;
      const std::string_view part = rest.substr(i, j - i);
      size_t k = j;
      while (k < rest.size() && rest[k] == '/') ++k;
      const bool last = k >= rest.size();
      i = j;
      if (part.empty()) {  // no parts (left): the folder reached is the entry
        w->node = cur;
        w->parent = cur->parent;
        w->last = cur->name;
        return 0;
      }
      if (part.size() > kNameMax) return ENAMETOOLONG;
      if (!cur->dir) return ENOTDIR;
      Node* next = part == "." ? cur : part == ".." ? cur->parent : Child(*cur, part);
      if (part == ".." && next == nullptr) return ENOENT;  // above the top
      if (last && (part == "." || part == "..")) {
        w->node = next;
        w->parent = next->parent;
        w->last = next->name;
        return 0;
      }
      if (last) {
        if (next != nullptr && trailing && !next->dir) return ENOTDIR;
        w->node = next;
        w->parent = cur;
        w->last = part;
        return 0;
      }
      if (next == nullptr) return ENOENT;
      cur = next;
    }
  }

  // A read of a placed file's host file: a large one straight, a small one from the piece read
  // ahead, read anew from `at` when it does not hold [at, at + n).
  static ssize_t ReadAhead(OpenNode& o, void* buf, size_t n, uint64_t at) {
    if (n >= kReadAhead) return ::pread(o.host_fd, buf, n, off_t(at));
    if (at < o.ahead_at || at + n > o.ahead_at + o.ahead_len) {
      o.ahead.resize(kReadAhead);
      o.ahead_len = 0;
      ssize_t got;
      do got = ::pread(o.host_fd, o.ahead.data(), o.ahead.size(), off_t(at));
      while (got < 0 && errno == EINTR);
      if (got < 0) return -1;
      o.ahead_at = at;
      o.ahead_len = size_t(got);
    }
    const size_t k = size_t(std::min<uint64_t>(n, o.ahead_at + o.ahead_len - at));
    std::memcpy(buf, o.ahead.data() + (at - o.ahead_at), k);
    return ssize_t(k);
  }

  int NewFd() {
    for (size_t i = 0; i < open_.size(); ++i)
      if (open_[i].node == nullptr) return kFirstFd + int(i);
    open_.emplace_back();
    return kFirstFd + int(open_.size() - 1);
  }

  OpenNode* Slot(int fd) {
    if (fd < kFirstFd || size_t(fd - kFirstFd) >= open_.size()) return nullptr;
    OpenNode& o = open_[size_t(fd - kFirstFd)];
    return o.node == nullptr ? nullptr : &o;
  }

  static constexpr size_t kKeptNodes = 256;  // a whole boot's tree, emptied and laid out again
  static constexpr size_t kKeptBytes = 64 * 1024;  // a spare holds no more room than that
  static constexpr size_t kMinRoom = 32;            // past the text's own small buffer

  std::string root_;
  std::shared_ptr<Node> top_;
  std::vector<OpenNode> open_;
  std::vector<std::shared_ptr<Node>> spare_;  // removed entries that nothing holds
  uint64_t detached_ = 0;                     // entries taken out of the tree so far
  Node* reached_ = nullptr;                   // the last folder a walk reached, at reached_path_
  std::string reached_path_;
  uint64_t reached_at_ = 0;                   // detached_ then
  uint64_t ticks_ = 0;
  uint64_t inodes_ = 1;
};

}  // namespace

std::unique_ptr<HostFiles> MakeRealHostFiles(std::string root, bool partByPart) {
  return std::make_unique<RealHostFiles>(std::move(root), partByPart);
}

std::unique_ptr<HostFiles> MakeMemoryHostFiles(std::string root) {
  return std::make_unique<MemoryHostFiles>(std::move(root));
}

bool PlaceFile(HostFiles& tree, const char* path, const PlacedFile& file) {
  auto* memory = dynamic_cast<MemoryHostFiles*>(&tree);
  if (memory == nullptr) {
    errno = EINVAL;
    return false;
  }
  return memory->Place(path, file);
}

bool PlaceEntry(HostFiles& tree, const char* folder, std::string_view name, bool is_folder, std::string_view bytes) {
  auto* memory = dynamic_cast<MemoryHostFiles*>(&tree);
  if (memory == nullptr) {
    errno = EINVAL;
    return false;
  }
  return memory->PlaceNamed(folder, name, is_folder, bytes);
}

namespace {

class SharedHostFiles final : public HostFiles {
 public:
  explicit SharedHostFiles(std::shared_ptr<HostFiles> host) : h_(std::move(host)) {}
  int Lstat(const char* path, struct stat* st) override { return h_->Lstat(path, st); }
  int Stat(const char* path, struct stat* st) override { return h_->Stat(path, st); }
  int Open(const char* path, int flags, mode_t mode) override { return h_->Open(path, flags, mode); }
  int Close(int fd) override { return h_->Close(fd); }
  ssize_t ReadNames(int fd, void* buf, size_t size) override { return h_->ReadNames(fd, buf, size); }
  int FstatAt(int dir, const char* name, struct stat* st, int flags) override {
    return h_->FstatAt(dir, name, st, flags);
  }
  ssize_t Pread(int fd, void* buf, size_t n, off_t at) override { return h_->Pread(fd, buf, n, at); }
  ssize_t Pwrite(int fd, const void* buf, size_t n, off_t at) override { return h_->Pwrite(fd, buf, n, at); }
  int Fstat(int fd, struct stat* st) override { return h_->Fstat(fd, st); }
  int Futimens(int fd, const timespec times[2]) override { return h_->Futimens(fd, times); }
  ssize_t CopyFileRange(int in, off_t* from, int out, off_t* to, size_t n, unsigned flags) override {
    return h_->CopyFileRange(in, from, out, to, n, flags);
  }
  int Mkdir(const char* path, mode_t mode) override { return h_->Mkdir(path, mode); }
  int Rmdir(const char* path) override { return h_->Rmdir(path); }
  int Unlink(const char* path) override { return h_->Unlink(path); }
  int Rename(const char* from, const char* to) override { return h_->Rename(from, to); }
  bool Clear(const std::string& path) override { return h_->Clear(path); }

 private:
  std::shared_ptr<HostFiles> h_;
};

}  // namespace

std::unique_ptr<HostFiles> MakeSharedHostFiles(std::shared_ptr<HostFiles> host) {
  return std::make_unique<SharedHostFiles>(std::move(host));
}

}  // namespace sim
