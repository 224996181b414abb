/*
 * Walks a host directory tree and records which entries the simulated device could hold and copy,
 * and why others would fail. ScanAppPackage first lets Walker fill the AppScan, depth first;
 * ContentRules then reads the collected entries to derive the flag bits and check the apps folder,
 * so it has to run after the walk. Names are compared through Fold and made printable through
 * ShownName, while the entries keep the raw text.
 */
#include "tools/app_package.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <map>
#include <memory>
#include <system_error>

#include "appupdate/appupdate.h"
#include "sim/host_files.h"
#include "sim/names.h"
#include "sim/sim.h"

namespace tesk {

namespace {

namespace fs = std::filesystem;

// The name must be in lower case: it is compared with the result of Fold, which lowers ASCII
// letters.
struct ContentFolder {
  DWORD bit;
  const char* name;  // in the package root, and the folder it replaces in \NAND
};

// In the order the device probes them.
constexpr std::array<ContentFolder, 4> kContentFolders = {{{APPFOLDER_APPS, "apps"},
                                                          {APPFOLDER_LUMHELP, "lumhelp"},
                                                          {APPFOLDER_MANUAL, "manual"},
                                                          {APPFOLDER_SOUND, "sound"}}};
constexpr char kMainApplication[] = "lumtask.exe";
constexpr uint64_t kProofSizeLimit = uint64_t{1} << 32;
constexpr size_t kSearchTail = 4;  // "\*.*" after a folder's path

const size_t kRootChars = std::char_traits<char16_t>::length(kPackageSourceRoot);

bool IsUtf8(const std::string& s) { return sim::ToUtf8(sim::FromUtf8(s)) == s; }

// Why the device's file system refuses the name, or "".
std::string RefusedName(const std::string& name) {
  // Goes first, so the tests below look at the bytes of well-formed text. The name must not be
  // empty, because back() is read further down.
  if (!IsUtf8(name)) return "the name is not UTF-8 text, which the device's names are";
  for (const char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    if (!sim::FatRefusesChar(c)) continue;
    char b[64];
    if (c < 0x20) std::snprintf(b, sizeof b, "the name holds the control character 0x%02X", c);
    else std::snprintf(b, sizeof b, "the name holds '%c'", ch);
    return std::string(b) + ", which the device's file system refuses";
  }
  // Win32 drops these before a name reaches the file system: the copy would look for another name.
  if (name.back() == '.' || name.back() == ' ')
    return std::string("the name ends in ") + (name.back() == '.' ? "a dot" : "a space") +
           ", which the device's file system drops: the copy looks for the name without it and fails there";
  return {};
}

std::string DevicePath(const std::string& rel) { return sim::ToUtf8(kPackageSourceRoot) + rel; }

// Counts the device's characters and not bytes, since the path limit is in characters: "é" takes
// two bytes in UTF-8 but counts as one.
size_t Chars(const std::string& utf8) { return sim::FromUtf8(utf8).size(); }

// Holds references to the scan and the host files, so both must outlive it. A folder that breaks a
// rule is not entered, so its contents raise no problems of their own.
class Walker {
 public:
  Walker(AppScan& scan, Links links, sim::HostFiles& files) : scan_(scan), links_(links), files_(files) {}

  // rel: the folder from the package root with its trailing "\" ("" for the root).
  void Folder(const fs::path& host, const std::string& rel) {
    // Names are gathered first so that the directory is closed before the recursion, which keeps
    // deep trees from holding one descriptor open per level.
    std::vector<std::string> names;
    const int dir = files_.Open(host.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (dir < 0) {
      Problem(rel, std::string("cannot be read: ") + std::strerror(errno));
      return;
    }
    files_.ForEachName(dir, [&](const char* name, unsigned char) {
      names.emplace_back(name);
      return true;
    });
    files_.Close(dir);
    std::sort(names.begin(), names.end());
    std::map<std::string, std::string> seen;  // folded name -> the name held
    for (const std::string& name : names) {
      const fs::path child = host / name;
      const std::string where = rel + name;
      struct stat st {};
      // Lstat describes a link itself; with Stat a link would pass for its target and the walk
      // could run in a loop.
      if (files_.Lstat(child.c_str(), &st) != 0) {
        Problem(where, std::string("cannot be read: ") + std::strerror(errno));
        continue;
      }
      if (S_ISLNK(st.st_mode)) {
        struct stat target {};
        if (links_ == Links::Refused)
          Problem(where, "a symbolic link; the device's file system holds only files and folders");
        else if (files_.Stat(child.c_str(), &target) != 0)
          Problem(where, "a symbolic link to nothing: the device lists it, and its copy fails there");
        continue;  // else out of the device's sight: not copied, and nothing fails
      }
      const bool folder = S_ISDIR(st.st_mode);
      if (!folder && !S_ISREG(st.st_mode)) {
        Problem(where,
                "a special file (device, pipe or socket); the device's file system holds only files and folders");
        continue;
      }
      if (const std::string why = RefusedName(name); !why.empty()) {
        Problem(where, why);
        continue;
      }
      // emplace keeps the name already there, so the first in byte order wins: of "Sound" and
      // "sound", the capital S (0x53) sorts before s (0x73), and "sound" is the one reported.
      const auto [held, fresh] = seen.emplace(Fold(name), name);
      if (!fresh) {
        Problem(where, "differs only by case from " + ShownName(rel + held->second) +
                           "; the device's file system cannot hold both in one folder");
        continue;
      }
      // A folder's longest path is its search pattern.
      const std::string formed = DevicePath(where) + (folder ? "\\*.*" : "");
      // The root's 33 characters plus the relative path: the file apps\a.txt gives 33 + 10 = 43,
      // the folder apps gives 33 + 4 + 4 = 41.
      const size_t chars = kRootChars + Chars(where) + (folder ? kSearchTail : 0);
      if (chars > kDevicePathLimit) {
        Problem(where, std::string(folder ? "the device's search of it (\\*.* appended)" : "the device's path to it") +
                           " has " + std::to_string(chars) + " characters; at most " +
                           std::to_string(kDevicePathLimit) + " fit, so the copy fails there");
        continue;
      }
      if (chars > scan_.longest) {
        scan_.longest = chars;
        scan_.longestPath = ShownName(formed);
      }
      AppEntry e{child, where, folder, 0};
      if (folder) {
        ++scan_.folders;
        // Added before the recursion, so a folder precedes its contents in the list.
        scan_.entries.push_back(e);
        // Each level adds at least two characters to the path, a name and a backslash, so the path
        // limit also bounds the depth of the recursion.
        Folder(child, where + "\\");
      } else {
        e.size = uint64_t(st.st_size);
        e.read_only = (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0;
        // Tried for real because the mode bits alone do not tell whether this process may read the
        // file. O_NONBLOCK keeps the open from waiting if the path has become a pipe since Lstat.
        if (const int fd = files_.Open(child.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK, 0); fd >= 0) {
          files_.Close(fd);
        } else {
          const std::string reason = std::strerror(errno);
          Problem(where, "cannot be read (" + reason + "): the device's copy fails there");
          scan_.unreadable.push_back(DevicePath(where) + " (" + reason + ")");
          scan_.unreadableBytes += e.size;
          continue;
        }
        ++scan_.files;
        scan_.bytes += e.size;
        scan_.entries.push_back(e);
      }
    }
  }

  // Callers pass `where` raw, as it is made printable here; `why` is stored unchanged, so a name
  // quoted in it must go through ShownName first.
  void Problem(const std::string& where, const std::string& why) { scan_.problems.push_back({ShownName(where), why}); }

 private:
  AppScan& scan_;
  const Links links_;
  sim::HostFiles& files_;
};

// `folded` must already be in Fold's form. The result points into scan.entries, so it must not be
// kept while that vector grows; null means no match.
const AppEntry* TopLevel(const AppScan& scan, const std::string& folded) {
  for (const AppEntry& e : scan.entries)
    if (e.rel.find('\\') == std::string::npos && Fold(e.rel) == folded) return &e;
  return nullptr;
}

// What the device makes of the four content folders.
void ContentRules(AppScan& scan, Walker& walker) {
  for (const ContentFolder& c : kContentFolders) {
    const AppEntry* e = TopLevel(scan, c.name);
    if (e == nullptr) continue;
    // The bit is set from the name alone, so a plain file called apps sets it as well.
    scan.flag |= c.bit;
    scan.content.push_back({c.bit, c.name, ShownName(e->rel)});
    if (!e->folder) {
      char bit[8];
      std::snprintf(bit, sizeof bit, "0x%X", unsigned(c.bit));
      walker.Problem(e->rel, std::string("a file, not a folder: the device takes it for its ") + c.name +
                                 " folder (flag bit " + bit + ")" +
                                 (c.bit == APPFOLDER_APPS ? " and refuses the package: it holds no LumTask.exe" : ""));
    }
  }
  const AppEntry* apps = TopLevel(scan, "apps");
  if (apps == nullptr || !apps->folder) return;
  const std::string prefix = Fold(apps->rel) + "\\";
  bool mainApplication = false;
  for (const AppEntry& e : scan.entries) {
    const std::string rel = Fold(e.rel);
    if (rel.rfind(prefix, 0) != 0) continue;
    // The file has to lie directly in apps: apps\bin\lumtask.exe does not count.
    mainApplication |= !e.folder && rel == prefix + kMainApplication;
    if (!e.folder && e.size >= kProofSizeLimit)
      walker.Problem(e.rel, std::to_string(e.size) +
                                " bytes: the device's proof compares 32-bit sizes and refuses a file of 4 GiB or "
                                "more, so it would put the old applications back");
  }
  if (!mainApplication)
    walker.Problem(apps->rel, "holds no LumTask.exe: the device refuses the package, as it would leave no "
                              "\\NAND\\APPS\\LumTask.exe to start; the installed content stays, the update folder "
                              "is removed");
}

}  // namespace

AppScan ScanAppPackage(const fs::path& root, Links links, sim::HostFiles* files) {
  AppScan scan;
  std::unique_ptr<sim::HostFiles> host;
  if (files == nullptr) {
    host = sim::MakeRealHostFiles();
    files = host.get();
  }
  Walker walker(scan, links, *files);
  // 33 + 3 = 36: the root already ends in a backslash, so its pattern adds *.* alone. An empty
  // package thus still has a longest path.
  scan.longest = kRootChars + 3;  // the search of the root itself
  scan.longestPath = DevicePath("*.*");
  walker.Folder(root, "");
  ContentRules(scan, walker);
  for (const AppEntry& e : scan.entries) {
    const bool topLevel = e.rel.find('\\') == std::string::npos;
    const auto isContent = [&](const ContentFolder& c) { return Fold(e.rel) == c.name; };
    if (topLevel && std::none_of(kContentFolders.begin(), kContentFolders.end(), isContent))
      scan.others.push_back(ShownName(e.rel) + (e.folder ? "\\" : ""));
  }
  return scan;
}

std::string AppFlagText(DWORD flag) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%X: ", unsigned(flag));
  std::string names;
  for (const ContentFolder& c : kContentFolders)
    if ((flag & c.bit) != 0) names += std::string(names.empty() ? "" : ", ") + c.name;
  return b + (names.empty() ? std::string("none of apps, lumhelp, manual, sound") : names);
}

std::string Fold(const std::string& name) {
  std::string s = sim::FoldName(std::string_view(name));
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return s;
}

std::vector<fs::path> FindWithoutCase(const fs::path& folder, const std::string& name) {
  std::vector<fs::path> found;
  std::error_code ec;
  const std::string folded = Fold(name);
  // A folder that cannot be opened gives an empty result, and an error part way ends the loop with
  // the matches so far; the error_code forms keep either from throwing.
  for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    if (Fold(it->path().filename().string()) == folded) found.push_back(it->path());
  std::sort(found.begin(), found.end());
  return found;
}

std::string ShownName(const std::string& name) {
  std::string out;
  for (size_t i = 0; i < name.size();) {
    const auto c = static_cast<unsigned char>(name[i]);
    // Length from the lead byte: 0x41 gives 1, 0xC3 gives 2, 0xE2 gives 3, 0xF0 gives 4; a stray
    // continuation byte such as 0x80 gives 0.
    size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    if (len > 1 && (i + len > name.size() || !IsUtf8(name.substr(i, len)))) len = 0;
    if (len == 0 || c < 0x20 || c == 0x7F) {
      char b[8];
      std::snprintf(b, sizeof b, "\\x%02X", c);
      out += b;
      // Moves on by a single byte, so valid text after a bad one is still shown: the bytes FF 41
      // become \xFF followed by A.
      ++i;
    } else {
      out.append(name, i, len);
      i += len;
    }
  }
  return out;
}

}  // namespace tesk
