// tesk check: what the device would do with an update folder, found out by running the shell's
// own discovery, package checks, BIN loader and tree size on a simulated device that holds a copy
// of the folder as \flashdisk\R718C-Update. Nothing is written to the folder. The application
// package is copied as files of the same names and sizes without their bytes (sparse), so its
// size costs nothing.
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "appupdate/appupdate.h"
#include "common/common.h"
#include "osupdate/osupdate.h"
#include "sim/folder.h"
#include "sim/sim.h"
#include "teskshell_config.h"
#include "tools/app_package.h"
#include "tools/commands.h"
#include "tools/package.h"
#include "tools/terminal.h"

namespace tesk {
namespace {

namespace fs = std::filesystem;

constexpr int kWouldWrite = kExitDone;
constexpr int kWouldRefuse = kExitWouldRefuse;

std::string Hex(uint64_t v) {
  char b[24];
  std::snprintf(b, sizeof b, "0x%llX", static_cast<unsigned long long>(v));
  return b;
}

std::string Narrow(const char16_t* s) { return VisibleLine(sim::ToUtf8(s)); }

// The last part of a device path.
std::string FileName(const WCHAR* path) {
  const std::u16string p = path;
  return VisibleLine(sim::ToUtf8(p.substr(p.find_last_of(u'\\') + 1)));
}

class TempRoot {
 public:
  TempRoot() {
    std::string templ = (fs::temp_directory_path() / "tesk-check-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) throw Failure{"cannot make a temporary folder"};
    path_ = templ;
  }
  ~TempRoot() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};


// The shell's log lines from `from` on, each a line of the terminal. Record lines of the loader
// are left out but for the last one, the record a failure is about.
void ShowDeviceLog(sim::Device& dev, size_t from) {
  const auto lines = dev.LogLines();
  size_t lastRecord = lines.size();
  for (size_t i = from; i < lines.size(); ++i)
    if (lines[i].rfind(u"RecNum:", 0) == 0) lastRecord = i;
  for (size_t i = from; i < lines.size(); ++i) {
    const std::string text = VisibleLine(sim::ToUtf8(lines[i]));
    if (text.empty() || (lines[i].rfind(u"RecNum:", 0) == 0 && i != lastRecord)) continue;
    std::printf("    device: %s\n", text.c_str());
  }
}

// The names the device's search of a pattern delivers.
std::vector<std::string> Candidates(const WCHAR* pattern) {
  std::vector<std::string> names;
  WIN32_FIND_DATA fd;
  HANDLE h = FindFirstFile(pattern, &fd);
  if (h == INVALID_HANDLE_VALUE) return names;
  do names.push_back(Narrow(fd.cFileName));
  while (FindNextFile(h, &fd));
  FindClose(h);
  return names;
}

std::string Among(const std::vector<std::string>& names) {
  if (names.size() == 1) return "the only one";
  std::string s = "the greatest version key of " + std::to_string(names.size()) + ":";
  for (const auto& n : names) s += " " + n;
  return s;
}

Bytes HostBytes(sim::Device& dev, const WCHAR* devicePath) {
  Bytes b;
  std::string error;
  const fs::path host = sim::HostPath(dev, devicePath);
  if (host.empty() || !ReadHostFile(host, b, error)) b.clear();
  return b;
}

// osPresent: an OS image is there, without which the device runs no system image update at all.
void CheckBootLoader(sim::Device& dev, bool osPresent) {
  WCHAR(&path)[MAX_PATH] = g_State.g_szImagePath;
  if (!BuildImagePattern(path, g_State.g_szImageDir, EBOOT_IMAGE_PATTERN)) return;
  const auto names = Candidates(path);
  if (names.empty()) {
    std::printf("boot loader: none (no R7boot_*.nb0); the device skips that step\n");
    return;
  }
  FindLatestImage(path, g_State.g_szImageDir);
  if (path[0] == 0) {
    std::printf("boot loader: no usable file among %zu (names too long)\n", names.size());
    return;
  }
  std::printf("boot loader: %s (%s)\n", FileName(path).c_str(), Among(names).c_str());
  const size_t mark = dev.LogLines().size();
  const BOOL ok = CheckCRCFile(path);
  const Bytes image = HostBytes(dev, path);
  std::u16string crcPath = std::u16string(path) + CRC_EXTENSION;
  const Bytes companion = HostBytes(dev, crcPath.c_str());
  // The device reads up to 4 bytes, little-endian, missing high bytes zero.
  uint32_t stored = 0;
  for (size_t i = 0; i < std::min<size_t>(4, companion.size()); ++i) stored |= uint32_t(companion[i]) << (8 * i);
  std::printf("  %zu bytes, check value %s; companion %s\n", image.size(),
              Hex(ChainedCheckValue(image.data(), image.size())).c_str(),
              companion.empty() ? "missing or empty" : ("holds " + Hex(stored)).c_str());
  if (ok && !osPresent) {
    std::printf("  accepted, but not written: without an OS image the device runs no system image update\n");
  } else if (ok) {
    std::printf("  accepted: written to blocks 0-4 when the flash driver allows a boot loader update and "
                "blocks 1-4 are good\n");
    if (image.size() > EBOOT_IMAGE_BYTES)
      std::printf("  only its first %u bytes go to flash\n", EBOOT_IMAGE_BYTES);
  } else {
    std::printf("  refused: the device would not write it (the OS image step runs all the same)\n");
    ShowDeviceLog(dev, mark);
  }
}

void ShowBin(const BinScan& scan) {
  if (scan.header_complete)
    std::printf("  BIN: image start %s, length %s (%u bytes), launch %s, %zu records\n", Hex(scan.start).c_str(),
                Hex(scan.length).c_str(), scan.length, scan.terminated ? Hex(scan.launch).c_str() : "none",
                scan.records.size());
  if (scan.problems.empty()) {
    std::printf("  record problems: none\n");
  } else {
    std::printf("  record problems:\n");
    for (const auto& p : scan.problems) std::printf("    - %s\n", p.c_str());
  }
  for (const auto& n : scan.notes) std::printf("  note: %s\n", n.c_str());
  if (!scan.header_complete) return;
  const uint32_t pages = scan.length / PAGE_SIZE + (scan.length % PAGE_SIZE != 0 ? 1 : 0);
  std::printf("  flash: %u pages, %u blocks from block %u on (more when some are bad); %s the %s-byte update buffer\n",
              pages, 1 + NKFollowingBlocks(scan.length), NK_FIRST_BLOCK,
              scan.length <= IMAGE_BUFFER_SIZE ? "fits" : "does not fit", Hex(IMAGE_BUFFER_SIZE).c_str());
}

// The OS image step up to the write; true when the device would write the image.
bool CheckOsImage(sim::Device& dev) {
  WCHAR(&path)[MAX_PATH] = g_State.g_szImagePath;
  if (!BuildImagePattern(path, g_State.g_szImageDir, NK_IMAGE_PATTERN)) return false;
  const auto names = Candidates(path);
  if (names.empty()) {
    std::printf("OS image: none (no R7nk_*.bin)\nverdict: the device does not run the system image update\n");
    return false;
  }
  FindLatestImage(path, g_State.g_szImageDir);
  if (path[0] == 0) {
    std::printf("OS image: no usable file among %zu (names too long)\nverdict: the device would refuse it\n",
                names.size());
    return false;
  }
  std::printf("OS image: %s (%s)\n", FileName(path).c_str(), Among(names).c_str());
  const Bytes file = HostBytes(dev, path);

  size_t mark = dev.LogLines().size();
  const BOOL signatureOk = CheckImageSignature(path);
  if (file.size() >= SIGNATURE_TRAILER_SIZE) {
    const TrailerFields t = ReadTrailer(file.data() + file.size() - SIGNATURE_TRAILER_SIZE);
    std::printf("  trailer: company %s, product %s, version %s, language %s\n", VisibleLine(t.company).c_str(),
                VisibleLine(t.product).c_str(), VisibleLine(t.version).c_str(), VisibleLine(t.language).c_str());
  }
  std::printf("  trailer %s (this build expects company %s, product %s)\n", signatureOk ? "accepted" : "refused",
              Narrow(TESK_COMPANY_TAG).c_str(), Narrow(TESK_PRODUCT_TAG).c_str());
  if (!signatureOk) ShowDeviceLog(dev, mark);

  mark = dev.LogLines().size();
  std::unique_ptr<BYTE[]> buffer(new BYTE[IMAGE_BUFFER_SIZE]());
  const BOOL loadOk = LoadBinImage(buffer.get());
  const BinScan scan = ScanBin(file);
  ShowBin(scan);
  std::printf("  BIN loader: %s\n", loadOk ? "every record verified up to the terminating record" : "fails");
  if (!loadOk) ShowDeviceLog(dev, mark);

  if (!signatureOk) {
    std::printf("verdict: the device would refuse this OS image: its trailer names another device (it plays "
                "\\windows\\firmware.wav and writes nothing to the OS region)\n");
    return false;
  }
  if (!loadOk) {
    std::printf("verdict: the device would refuse this OS image: the BIN loader fails (nothing is written to "
                "the OS region)\n");
    return false;
  }
  std::printf("verdict: the device would write this OS image from block %u on, record it in the TOC, delete the "
              "file and restart\n",
              NK_FIRST_BLOCK);
  return true;
}

// ---- the application package -------------------------------------------------------------

struct PackageFound {
  std::vector<fs::path> candidates;  // entries named APP_DATA without regard to case
  bool folder = false;               // the first of them is a folder (not a link)
  AppScan scan;
  std::vector<AppProblem> rootProblems;  // about APP_DATA itself
};

PackageFound ScanPackage(const fs::path& folder) {
  PackageFound p;
  p.candidates = FindWithoutCase(folder, "APP_DATA");
  if (p.candidates.empty()) return p;
  if (p.candidates.size() > 1) {
    std::string names;
    for (const auto& c : p.candidates) names += " " + ShownName(c.filename().string());
    p.rootProblems.push_back({"", "the update folder holds" + names +
                                      "; the device's flash disk holds one of them, this check looks at the first"});
  }
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(p.candidates.front(), ec);
  p.folder = fs::is_directory(st);
  if (p.folder)
    p.scan = ScanAppPackage(p.candidates.front());
  else
    p.rootProblems.push_back({"", fs::is_symlink(st) ? "APP_DATA is a symbolic link, not a folder"
                                                     : "APP_DATA is not a folder: the device finds it, copies nothing "
                                                       "and sounds success"});
  return p;
}

// Files of the same sizes without their bytes, in the same layout.
void MakeSparseCopy(const PackageFound& p, const fs::path& to) {
  std::error_code ec;
  fs::create_directories(to, ec);
  for (const AppEntry& e : p.scan.entries) {
    const fs::path target = to / e.host.lexically_relative(p.candidates.front());
    if (e.folder) {
      fs::create_directory(target, ec);
    } else {
      std::ofstream(target, std::ios::binary).close();
      fs::resize_file(target, e.size, ec);
    }
    if (ec) throw Failure{"cannot make the simulated copy of " + e.host.string() + ": " + ec.message()};
  }
}

std::string Join(const std::vector<std::string>& names) {
  std::string s;
  for (const auto& n : names) s += (s.empty() ? "" : ", ") + n;
  return s;
}

bool ReportProblems(const std::vector<AppProblem>& problems) {
  if (problems.empty()) {
    std::printf("  problems: none\nverdict: the device would install this package\n");
    return true;
  }
  std::printf("  problems: %zu\n", problems.size());
  for (const AppProblem& p : problems)
    std::printf("    - %s%s%s\n", p.where.c_str(), p.where.empty() ? "" : ": ", p.why.c_str());
  std::printf("verdict: the device could not install this package as it is\n");
  return false;
}

// True when the device would install the package as it is.
bool ReportPackage(sim::Device& dev, const PackageFound& p) {
  std::printf("application package: %s, copied into \\NAND\\ as it is\n",
              ShownName(p.candidates.front().filename().string()).c_str());
  if (!p.folder) return ReportProblems(p.rootProblems);
  const AppScan& s = p.scan;
  std::printf("  content folders: flag %s\n", AppFlagText(s.flag).c_str());
  for (const AppScan::Content& c : s.content) {
    if (c.bit == APPFOLDER_APPS)
      std::printf("    %s replaces \\NAND\\apps; the old one is kept as \\NAND\\apps_bk until the copy is proven\n",
                  c.name.c_str());
    else
      std::printf("    %s: \\NAND\\%s is emptied first, then takes the package's files\n", c.name.c_str(),
                  c.folder.c_str());
  }
  std::printf("  other entries, copied over what \\NAND\\ holds: %s\n",
              s.others.empty() ? "none" : Join(s.others).c_str());
  std::printf("  %llu files in %llu folders, %llu bytes\n", static_cast<unsigned long long>(s.files),
              static_cast<unsigned long long>(s.folders), static_cast<unsigned long long>(s.bytes));

  const size_t mark = dev.LogLines().size();
  const auto counted = static_cast<unsigned long long>(GetTreeSize(kPackageSourceRoot));
  if (counted == s.bytes)
    std::printf("  the progress counts %llu bytes (the device's GetTreeSize)\n", counted);
  else
    std::printf("  the progress counts %llu bytes (the device's GetTreeSize adds in single precision; exact: %llu)\n",
                counted, static_cast<unsigned long long>(s.bytes));
  ShowDeviceLog(dev, mark);
  std::printf("  longest device path: %zu of %zu characters, %s\n", s.longest, kDevicePathLimit, s.longestPath.c_str());

  std::vector<AppProblem> problems = p.rootProblems;
  problems.insert(problems.end(), s.problems.begin(), s.problems.end());
  return ReportProblems(problems);
}

// A device folder (it holds device.toml) stands for the update folder on its flash disk, found
// as the device finds it, in any case; the device itself must be whole. Empty when it has none.
fs::path UpdateFolderOfDevice(const fs::path& dir) {
  std::string error;
  if (sim::OpenDeviceFolder(dir, &error) == nullptr) throw Failure{error};
  for (const fs::path& flashdisk : FindWithoutCase(dir / "fs", "flashdisk"))
    for (const fs::path& update : FindWithoutCase(flashdisk, "R718C-Update")) {
      std::error_code ec;
      if (fs::is_directory(fs::symlink_status(update, ec))) return update;
    }
  return {};
}

int RunCheck(const std::string& given) {
  std::error_code ec;
  if (!fs::is_directory(given, ec))
    throw Failure{given + (fs::exists(given, ec) ? " is not a folder" : " does not exist")};
  std::string folder = given;
  if (fs::exists(fs::path(given) / "device.toml", ec)) {
    const fs::path update = UpdateFolderOfDevice(given);
    if (update.empty()) {
      std::printf("device %s: its flash disk holds no update folder \\flashdisk\\R718C-Update\n"
                  "verdict: the device finds nothing to update\n",
                  VisibleLine(given).c_str());
      return kWouldRefuse;
    }
    folder = update.string();
  }

  TempRoot root;
  const fs::path update = root.path() / "flashdisk" / "R718C-Update";
  fs::create_directories(update);
  for (const auto& e : fs::directory_iterator(folder)) {
    if (!e.is_regular_file(ec)) continue;
    fs::copy_file(e.path(), update / e.path().filename(), ec);
    if (ec) throw Failure{"cannot copy " + e.path().string() + ": " + ec.message()};
  }
  const PackageFound package = ScanPackage(folder);
  if (package.folder) MakeSparseCopy(package, update / "APP_DATA");

  sim::DeviceConfig config;
  config.nand.blocks = 16;  // nothing here touches the flash
  config.virtual_sleep = true;
  sim::Device dev(config, root.path());
  sim::ScopedInstall installed(dev);
  ResetShellState();

  std::printf("update folder %s, as the device's \\flashdisk\\R718C-Update\n", VisibleLine(folder).c_str());
  if (!FindUpdateFolder(g_State.g_szImageDir)) throw Failure{"the simulated device cannot see the copied folder"};
  WCHAR nkPattern[MAX_PATH];
  const bool osPresent =
      BuildImagePattern(nkPattern, g_State.g_szImageDir, NK_IMAGE_PATTERN) && FileExists(nkPattern);
  CheckBootLoader(dev, osPresent);
  const bool osWritten = CheckOsImage(dev);
  if (package.candidates.empty()) return osWritten ? kWouldWrite : kWouldRefuse;
  const bool installs = ReportPackage(dev, package);
  return installs && (osWritten || !osPresent) ? kWouldWrite : kWouldRefuse;
}

const Command kCheck(40, [](CLI::App& app, int* status) {
  auto folder = std::make_shared<std::string>();
  CLI::App* cmd = app.add_subcommand(
      "check", "Say what the device would do with an update folder, without writing anything: the boot loader "
               "and OS image it would choose, the trailer and its verdict, every BIN record problem, the "
               "image's start, length, launch address and size in flash, and the boot loader's check value; "
               "for an APP_DATA package, its content folders and flag, the other entries it puts into \\NAND\\, "
               "its files and size as the progress counts it, the longest device path it forms and "
               "everything the device could not hold or would fail to install.");
  cmd->footer(
      "A device folder (one holding device.toml) stands for the update folder on its flash disk; a device "
      "without nand.img is refused. Exit status 0 when the device would do all it finds: write the OS image "
      "and install the APP_DATA package (a folder with only one of them is fine); 1 when it would refuse the "
      "OS image, could not install the package as it is, or finds neither; 3 when a file or the folder cannot "
      "be read.");
  cmd->add_option("UPDATEDIR", *folder,
                  "a folder laid out as the flash disk's R718C-Update, or a device folder")
      ->required();
  cmd->callback([folder, status] { *status = RunCheck(*folder); });
});

}  // namespace
}  // namespace tesk
