/*
 * Finds what a device's fs/ may not hold and turns it into a single refusal. RefuseForeignEntries
 * first judges fs/ itself, then calls ForeignEntries, which opens the root and lets Scan go down
 * from descriptor to descriptor. One Scan serves the whole walk, gathering the total and the first
 * few entries, each described by KindOf. Folders that cannot be opened and entries that vanish
 * during the walk are passed over without an error.
 */
#include "tools/device_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "sim/sim.h"
#include "tools/commands.h"

namespace tesk {

namespace fs = std::filesystem;

namespace {

constexpr size_t kShown = 5;
constexpr size_t kDevicePathMax = 259;  // units of a device path, "\" and the name included

// Called for entries already found to be foreign, so a regular file gets here only with more than
// one name. readlinkat adds no terminator, hence the string built from its returned length; a
// target over 511 bytes is cut there.
std::string KindOf(int dir, const char* name, const struct stat& st) {
  if (S_ISLNK(st.st_mode)) {
    char target[512];
    const ssize_t n = ::readlinkat(dir, name, target, sizeof target - 1);
    return n < 0 ? "a symbolic link" : "a symbolic link to " + std::string(target, size_t(n));
  }
  if (S_ISFIFO(st.st_mode)) return "a fifo";
  if (S_ISSOCK(st.st_mode)) return "a socket";
  if (S_ISBLK(st.st_mode)) return "a block device";
  if (S_ISCHR(st.st_mode)) return "a character device";
  if (S_ISREG(st.st_mode)) return "a file with " + std::to_string(st.st_nlink) + " names (a hard link)";
  return "not a file or folder";
}

struct Scan {
  size_t keep, total = 0;
  std::vector<ForeignEntry> found;

  // The open folder `dir` at `rel`, `units` long as a device path.
  void Folder(int dir, const std::string& rel, size_t units) {
    // Folder owns `dir` from the moment it is called: after fdopendir succeeds closedir closes it,
    // and when it fails the descriptor has to be closed by hand.
    DIR* d = ::fdopendir(dir);
    if (d == nullptr) {
      ::close(dir);
      return;
    }
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(d)) {
      const char* n = e->d_name;
      if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0))) continue;
      names.emplace_back(n);
    }
    // readdir gives names in no set order; sorting makes the kept entries the same from run to
    // run.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      // One unit for the separator plus the name: folder "a" at the top is 2 units, and "b.txt" in
      // it 2 + 1 + 5 = 8, the length of "\a\b.txt". Since each level adds at least one unit, the
      // limit also bounds the recursion and the descriptors it holds open.
      const size_t here = units + 1 + sim::FromUtf8(name).size();
      if (here > kDevicePathMax) continue;
      struct stat st {};
      if (::fstatat(dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone since
      const std::string childRel = rel.empty() ? name : rel + "/" + name;
      if (S_ISDIR(st.st_mode)) {
        // O_NOFOLLOW covers a folder replaced by a link after the fstatat: the open fails and the
        // walk stays inside fs/.
        const int child = ::openat(dirfd(d), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (child >= 0) Folder(child, childRel, here);  // one the host cannot read: the device cannot either
      } else if (!S_ISREG(st.st_mode) || st.st_nlink > 1) {
        if (found.size() < keep) found.push_back({childRel, KindOf(dirfd(d), name.c_str(), st)});
        // Counted even when `found` is full, so the message can say how many were not named.
        ++total;
      }
    }
    ::closedir(d);
  }
};

}  // namespace

std::vector<ForeignEntry> ForeignEntries(const fs::path& fsRoot, size_t keep, size_t* total) {
  Scan s;
  s.keep = keep;
  // A root that cannot be opened gives an empty list and a total of 0, the same as a folder with
  // nothing foreign in it.
  const int top = ::open(fsRoot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (top >= 0) s.Folder(top, "", 0);
  *total = s.total;
  return std::move(s.found);
}

void RefuseForeignEntries(const fs::path& device) {
  const fs::path root = device / "fs";
  std::error_code ec;
  // symlink_status looks at fs/ itself, not at what it leads to. The link must be refused here,
  // because ForeignEntries opens its root without O_NOFOLLOW and would follow it.
  const fs::file_status st = fs::symlink_status(root, ec);
  if (fs::is_symlink(st))
    throw Failure{root.string() + " is a symbolic link: the device's file system must be a folder of the device "
                  "folder itself; put a copy of it there (cp -a --dereference), and run this again"};
  if (!fs::is_directory(st)) return;
  size_t total = 0;
  const std::vector<ForeignEntry> found = ForeignEntries(root, kShown, &total);
  if (total == 0) return;
  std::string list;
  for (const ForeignEntry& e : found) list += (list.empty() ? "" : ", ") + e.rel + " (" + e.kind + ")";
  // With 8 foreign entries and kShown at 5, this adds " and 3 more".
  if (total > found.size()) list += " and " + std::to_string(total - found.size()) + " more";
  throw Failure{root.string() + " holds " + std::to_string(total) + (total == 1 ? " entry" : " entries") +
                " no device's file system can (its FAT volumes hold files and folders only): " + list +
                "; nothing was written. Put a copy in place of each link (cp -a --dereference, or remove the link and "
                "copy what it leads to), give each file one name, remove the rest, and run this again"};
}

}  // namespace tesk
