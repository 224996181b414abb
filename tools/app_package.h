// An application package as the device takes it: the host tree that becomes
// \flashdisk\R718C-Update\APP_DATA, what of it the device's file system could not hold, the
// paths the device's copy forms, and the flag the device derives from it. `tesk check` reports
// a scan, `tesk pack app` refuses a tree whose scan has problems.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace sim {
class HostFiles;
}

namespace tesk {

// The package as the device walks it; every path it forms starts here.
constexpr char16_t kPackageSourceRoot[] = u"\\flashdisk\\R718C-Update\\APP_DATA\\";
// Characters of the longest path a device buffer holds, its terminator aside.
constexpr size_t kDevicePathLimit = MAX_PATH - 1;

struct AppEntry {
  std::filesystem::path host;  // the entry on the host
  std::string rel;             // from the package root, "\" separated, as the device names it
  bool folder = false;
  uint64_t size = 0;           // files only
  bool read_only = false;      // a file no one may write, which Wine takes for read-only
};

struct AppProblem {
  std::string where;  // from the package root, shown safely ("" = the package root itself)
  std::string why;
};

struct AppScan {
  std::vector<AppEntry> entries;     // what the device could hold, each folder before its contents
  std::vector<AppProblem> problems;  // what it could not hold, or would fail to install
  DWORD flag = 0;                    // gdwAppFolderFlag of this package
  struct Content {
    DWORD bit;
    std::string folder;  // its name in \NAND ("sound")
    std::string name;    // as the package names it ("Sound"), shown safely
  };
  std::vector<Content> content;      // the content folders found, in flag order
  std::vector<std::string> others;   // the other top-level entries (folders end with "\")
  uint64_t files = 0, folders = 0, bytes = 0;
  std::vector<std::string> unreadable;  // files the host does not let be read ("where (reason)")
  uint64_t unreadableBytes = 0;         // their sizes (not in bytes)
  size_t longest = 0;                // characters of the longest device path the copy forms
  std::string longestPath;           // that path, shown safely
};

// What a link in the scanned tree is.
enum class Links {
  Refused,   // a host tree to pack: the device's file system holds no links
  Mirrored,  // a tree made by MirrorAsDeviceSees: a link left there is one the device cannot
             // open (it leads to nothing)
};

// Walks the tree under root (links are not followed) in name order and applies the device's
// rules: names it refuses (':' < > " | * ? \, control characters, text that is not UTF-8, a
// final dot or space), two names in one folder that differ only by case (across Unicode), links
// (as `links` says) and special files, files that cannot be read, device paths over kDevicePathLimit, a content folder that is a file, an
// apps folder without LumTask.exe (the device replaces its applications whole) and files of
// 4 GiB or more under apps (the proof compares 32-bit sizes). An entry with a problem is not
// held and not entered.
// `files`: the host the tree lies on (the host's own when null), a tree in memory for a mirror.
AppScan ScanAppPackage(const std::filesystem::path& root, Links links = Links::Refused,
                       sim::HostFiles* files = nullptr);

// "0x9: apps, sound"; "0x0: none of apps, lumhelp, manual, sound".
std::string AppFlagText(DWORD flag);

// Entries of folder whose name is `name` without regard to case (the device sees one of them).
std::vector<std::filesystem::path> FindWithoutCase(const std::filesystem::path& folder, const std::string& name);

// A name as the device's file system compares it (sim/names.h), ASCII letters then in lower
// case, so that it compares with the lower-case names the tools look for ("apps").
std::string Fold(const std::string& name);

// A host name as text for a terminal: control characters and bytes that are not UTF-8 as \xNN.
std::string ShownName(const std::string& name);

}  // namespace tesk
