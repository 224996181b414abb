// What the simulated file system asks of the host it lives on, POSIX-shaped (host path strings,
// -1 and errno on failure) so that its logic and errno mapping serve either backing: the real
// host folder, or a tree in memory that only this process sees (the fuzz targets, which would
// otherwise spend half their time in system calls).
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace sim {

class HostFiles {
 public:
  virtual ~HostFiles() = default;

  virtual int Lstat(const char* path, struct stat* st) = 0;
  virtual int Stat(const char* path, struct stat* st) = 0;
  // Files and folders (O_DIRECTORY) alike; the flags and mode of open(2).
  virtual int Open(const char* path, int flags, mode_t mode) = 0;
  virtual int Close(int fd) = 0;
  // The names of an open folder as getdents64(2) gives them: records of struct dirent64 in
  // `buf`, the bytes filled, 0 at the end.
  virtual ssize_t ReadNames(int fd, void* buf, size_t size) = 0;
  virtual int FstatAt(int dir, const char* name, struct stat* st, int flags) = 0;
  virtual ssize_t Pread(int fd, void* buf, size_t n, off_t at) = 0;
  virtual ssize_t Pwrite(int fd, const void* buf, size_t n, off_t at) = 0;
  virtual int Fstat(int fd, struct stat* st) = 0;
  virtual int Futimens(int fd, const timespec times[2]) = 0;
  virtual ssize_t CopyFileRange(int in, off_t* from, int out, off_t* to, size_t n, unsigned flags) = 0;
  virtual int Mkdir(const char* path, mode_t mode) = 0;
  virtual int Rmdir(const char* path) = 0;
  virtual int Unlink(const char* path) = 0;
  virtual int Rename(const char* from, const char* to) = 0;

  // Built on the calls above, for either backing.
  // The whole file into `out`; false (errno set) when it cannot be opened or read.
  bool ReadWhole(const char* path, std::string* out);
  // Makes or replaces the file with `size` bytes.
  bool WriteWhole(const char* path, const void* data, size_t size);
  // Calls f(name, d_type) for each name of the open folder `fd` but "." and "..", until f
  // returns false. No allocation.
  template <class F>
  void ForEachName(int fd, F&& f);
  // The names in `path` but "." and "..", as the folder holds them.
  std::vector<std::string> Names(const char* path);
  // The folder `path` and those above it that are missing; true when it is there.
  bool MakeFolders(const std::string& path);
  // Everything below the folder `path`, links not followed; the folder stays.
  virtual bool Clear(const std::string& path);
};

template <class F>
void HostFiles::ForEachName(int fd, F&& f) {
  alignas(8) char buf[8192];
  for (;;) {
    const ssize_t n = ReadNames(fd, buf, sizeof buf);
    if (n <= 0) return;
    for (ssize_t off = 0; off < n;) {
      const auto* d = reinterpret_cast<const struct dirent64*>(buf + off);
      off += d->d_reclen;
      const char* name = d->d_name;
      // A folder's own entries; a file of that name only a tree in memory can hold.
      const bool dots = name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0));
      if (dots && (d->d_type == DT_DIR || d->d_type == DT_UNKNOWN)) continue;
      if (!f(name, d->d_type)) return;
    }
  }
}

// The host's own file system. Below `root` (a canonical host path; "" for none) no call follows
// a link, in any part of a path: Stat is Lstat there, and an open of a link, or through one,
// fails (ELOOP, ENOTDIR). `partByPart`: the walk a part at a time that serves where the kernel
// cannot refuse links itself, taken always.
std::unique_ptr<HostFiles> MakeRealHostFiles(std::string root = "", bool partByPart = false);
// One host for more than one device: every call goes to `host`.
std::unique_ptr<HostFiles> MakeSharedHostFiles(std::shared_ptr<HostFiles> host);
// A tree in memory holding the folder `root` (a host path string, no trailing "/") and what is
// made below it; nothing else exists there. No links.
std::unique_ptr<HostFiles> MakeMemoryHostFiles(std::string root);

// A file of a tree in memory that stands for one on the host, whose bytes stay where they are.
struct PlacedFile {
  std::string host;       // the host file it reads in place until it is first written (then its
                          // bytes are taken into memory); "" for `size` zero bytes
  uint64_t size = 0;
  int refuse = 0;         // not 0: every open fails with this errno (a file the host cannot read)
  bool dangling = false;  // a link to nothing: listed, but it cannot be opened or followed
};
// Puts `file` at `path` of the tree in memory `tree`, in a folder that is there. False (errno
// set) when `tree` is no tree in memory, the folder is missing or the name is taken.
bool PlaceFile(HostFiles& tree, const char* path, const PlacedFile& file);

// Puts an entry named `name` into the folder `folder` of the tree in memory `tree`, whatever the
// name holds: "/", nothing at all, or "." or ".." for a file, which no host path can give, so
// that a search returns it as a flash disk written by hand may. A folder (`is_folder`) is empty;
// a file holds `bytes`. A search lists it and a stat of its name in the folder finds it; a path
// whose parts would have to hold it does not lead to it, and Clear removes it. False (errno
// set) as PlaceFile, and for a folder named "." or "..", which a search gives for every folder.
bool PlaceEntry(HostFiles& tree, const char* folder, std::string_view name, bool is_folder,
                std::string_view bytes = {});

}  // namespace sim
