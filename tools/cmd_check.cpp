// tesk check: what the device would do with an update folder, found out by running the shell's
// own discovery, package checks, BIN loader and tree size on a simulated device whose file
// system is laid out in memory from the folder as the device sees it (links, unreadable files
// and names that differ only by case as the simulator treats them). The folder is read in
// place: image files are read where they lie, every other file is only its size, and what the
// shell writes stays in memory. For a device folder the same runs against the device itself:
// its drivers, and its chip mapped copy-on-write, on which the OS image step and the identity
// stage are run as the boot would run them. Nothing is written anywhere.
#include <stdlib.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "appupdate/appupdate.h"
#include "common/common.h"
#include "identity/identity.h"
#include "osupdate/osupdate.h"
#include "startup/startup.h"
#include "sim/folder.h"
#include "sim/host_files.h"
#include "sim/nand.h"
#include "sim/sim.h"
#include "teskshell_config.h"
#include "toc/toc.h"
#include "tools/app_package.h"
#include "tools/boot_outcome.h"
#include "tools/commands.h"
#include "tools/device_files.h"
#include "tools/device_lock.h"
#include "tools/json.h"
#include "tools/nand_view.h"
#include "tools/package.h"
#include "tools/terminal.h"

namespace tesk {
namespace {

namespace fs = std::filesystem;

constexpr char kCheckFormat[] = "tesk-check/1";
constexpr char16_t kUpdateFolder[] = u"\\flashdisk\\R718C-Update";
constexpr char16_t kMacFolder[] = u"\\flashdisk\\K3_SysInfo";
constexpr char16_t kMacFile[] = u"\\flashdisk\\K3_SysInfo\\K3MacAddr";
constexpr char16_t kNandFolder[] = u"\\NAND";
// The names the device sets its update folder aside under and removes first at every boot.
const WCHAR* const kUpdateAsides[] = {UPDATE_FOLDER_ASIDE_FIRST, UPDATE_FOLDER_ASIDE_SECOND, UPDATE_FOLDER_ASIDE_OLD};
constexpr BYTE kBootBlockFactoryOk = 0xFC;  // the boot loader writer's exception to a 0 mark

constexpr char kJsonShape[] =
    "With --json, one document on standard output; numbers are JSON numbers, a value that is not there "
    "is null:\n"
    "  format         \"tesk-check/1\"\n"
    "  target         the UPDATEDIR or DEVICE argument\n"
    "  update_folder  the host folder checked as \\flashdisk\\R718C-Update, null when a device has none\n"
    "  device         null for a plain folder; else {folder, blocks, flash_driver: DSK1: opens, "
    "eboot_update: the driver's answer to the boot loader query (null when it fails), toc: {accepted, "
    "failed_check, message, serial_number, mac_address, os_image: {name, pages} or null}, "
    "boot_loader_blocks: {good, bad: [blocks among 1-4 the writer takes for bad], first_block_bad: block 0 is "
    "bad and the writer's first erase fails there}, os_region: "
    "{first_block, good_blocks}}\n"
    "  seen           [{where: a device path, why}]: what the device sees otherwise than the host shows "
    "it (links, unreadable files, special files, names that differ only by case, names that hold a path)\n"
    "  leftover_aside the host path of what an earlier boot left under a name the device sets its update folder "
    "aside under (\\flashdisk\\R718C-Del.1, \\flashdisk\\R718C-Del.2, or \\flashdisk\\R718C-Update.del of earlier "
    "shells), which the device removes first; the first of them, null when there is none\n"
    "  boot_loader    null when there is none; {file, candidates, skipped: [names the device passes over, their "
    "paths too long or holding a path], bytes: its size on the host, check_value (null "
    "when it cannot be read), stored_value (null without a companion), file_problem: null, \"empty\", "
    "\"unreadable (the host's reason)\" or \"larger than the device can read (...)\", accepted: the check value "
    "matches, written: the device writes it (null for a plain folder when that is up to the device), reason, "
    "log}\n"
    "  os_image       null when there is none; {file, candidates, skipped, bytes, file_problem: null, \"empty\", "
    "\"truncated at byte N\", \"unreadable (...)\" or \"larger than the device can read (...)\", trailer: "
    "{company, product, version, language} or null, trailer_accepted, bin: {start, length, launch, records, "
    "problems, notes, pages, blocks_needed} or null, loader_accepted, written: the device writes it and records "
    "it in the TOC, reason, log}\n"
    "  package        null when there is no APP_DATA; {folder, flag, content, others, files, folders, "
    "bytes, progress_bytes, longest_path: {characters, path}, problems: [{where, why}], installed: the "
    "device installs it as it is, reason}\n"
    "  identity       null for a plain folder; {action: as `tesk boot --json` names it, next_action: the "
    "one line, log}\n"
    "  verdict        {status: the exit status, 0, 1, or 3 for a file the boot opens that the host does not let "
    "be read (a boot stops there as at a power cut); writes_os_image; installs_package; reason; "
    "refuses_boot_loader: a boot loader is there and the device refuses it or would not write it}\n"
    "Keys are only ever added; a change of meaning gets a new format.";

// ---- output ------------------------------------------------------------------------------

bool g_text = true;  // the text report; with --json only the document

void Say(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void Say(const char* fmt, ...) {
  if (!g_text) return;
  va_list args;
  va_start(args, fmt);
  std::vprintf(fmt, args);
  va_end(args);
}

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

Json Strings(const std::vector<std::string>& v) {
  Json a = Json::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}

std::string MacText(const BYTE* mac) {
  char b[24];
  std::snprintf(b, sizeof b, "%02X:%02X:%02X:%02X:%02X:%02X", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
  return b;
}

bool SerialPresent(const BootCfg& cfg) {
  return std::any_of(std::begin(cfg.SerialNumber), std::end(cfg.SerialNumber), [](BYTE b) { return b != 0; });
}

bool MacPresent(const BootCfg& cfg) {
  return std::any_of(std::begin(cfg.MacAddress), std::end(cfg.MacAddress), [](WORD w) { return w != 0; });
}

const BYTE* MacBytes(const BootCfg& cfg) { return reinterpret_cast<const BYTE*>(cfg.MacAddress); }

// The shell's log lines from piece `from` on, for the terminal and the document: the pieces
// joined into lines. Record lines of the loader are left out but for the last one, the record
// a failure is about.
std::vector<std::string> DeviceLog(const sim::Device& dev, size_t from) {
  const auto pieces = dev.LogLines();
  std::string text;
  for (size_t i = from; i < pieces.size(); ++i) text += sim::ToUtf8(pieces[i]);
  std::vector<std::string> lines;
  for (size_t at = 0; at < text.size();) {
    const size_t end = std::min(text.find('\n', at), text.size());
    lines.push_back(VisibleLine(text.substr(at, end - at)));
    at = end + 1;
  }
  size_t lastRecord = lines.size();
  for (size_t i = 0; i < lines.size(); ++i)
    if (lines[i].rfind("RecNum:", 0) == 0) lastRecord = i;
  std::vector<std::string> out;
  for (size_t i = 0; i < lines.size(); ++i)
    if (!lines[i].empty() && (lines[i].rfind("RecNum:", 0) != 0 || i == lastRecord)) out.push_back(lines[i]);
  return out;
}

void ShowLog(const std::vector<std::string>& log) {
  for (const auto& line : log) Say("    device: %s\n", line.c_str());
}

bool LogHas(const std::vector<std::string>& log, const char* text) {
  return std::any_of(log.begin(), log.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

// ---- the device's view -------------------------------------------------------------------

bool Matches(const std::string& name, const char* head, const char* tail) {
  const std::string f = Fold(name);
  const size_t h = std::strlen(head), t = std::strlen(tail);
  return f.size() >= h + t && f.compare(0, h, head) == 0 && f.compare(f.size() - t, t, tail) == 0;
}

// The files of the update folder the shell reads: the images and the boot loader's companion.
bool ImageFile(const std::string& rel) {
  if (rel.find('/') != std::string::npos) return false;
  return Matches(rel, "r7nk_", ".bin") || Matches(rel, "r7boot_", ".nb0") || Matches(rel, "r7boot_", ".nb0.crc");
}

bool SysInfoFile(const std::string& name) { return Matches(name, "k3_", ".sys"); }

std::string DevicePath(const std::u16string& base, const std::string& rel) {
  std::string p = sim::ToUtf8(base);
  if (!rel.empty() && rel != ".") {
    std::string r = rel;
    std::replace(r.begin(), r.end(), '/', '\\');
    p += "\\" + r;
  }
  return p;
}

// The root of the file system the check's devices see: a tree in memory, a name only.
constexpr char kViewRoot[] = "/tesk-check";

std::string InView(const std::string& rel) { return std::string(kViewRoot) + "/" + rel; }

// The device a check runs on: a file system in memory that lays out what the shell reads of
// the real one, its files read where they lie (what the shell writes stays in memory), and for
// a device folder its configuration and its chip, copy-on-write. The checks run on it without
// the faults device.toml plans, which count the boot's calls, not these.
struct View {
  std::shared_ptr<sim::HostFiles> tree = sim::MakeMemoryHostFiles(kViewRoot);
  std::unique_ptr<sim::Device> dev;
  sim::DeviceConfig config;         // as device.toml gives it
  fs::path chip;                    // nand.img of a device folder
  bool device = false;              // a device folder is checked
  fs::path updateHost;              // the host folder the device takes for its update folder
  std::vector<fs::path> leftoversAside;  // what earlier boots set aside and did not remove, in kUpdateAsides order
  std::vector<SeenNote> seen;       // where: device paths
  struct Attr {
    std::u16string path;
    DWORD bits;
  };
  std::vector<Attr> attrs;  // attributes the device folder's simulator keeps
};

// A plain folder that is the update folder of a device folder is seen with that device's file
// system around it (a link in it may lead into the rest of that file system).
fs::path FileSystemAround(const fs::path& folder) {
  std::error_code ec;
  const fs::path real = fs::weakly_canonical(folder, ec);
  const fs::path flashdisk = real.parent_path(), root = flashdisk.parent_path();
  if (Fold(real.filename().string()) == "r718c-update" && Fold(flashdisk.filename().string()) == "flashdisk" &&
      root.filename() == "fs" && fs::exists(root.parent_path() / "device.toml", ec))
    return root;
  return real;
}

void Carry(View& v, const Mirrored& m, const std::u16string& base) {
  for (const SeenNote& n : m.notes) v.seen.push_back({DevicePath(base, n.where), n.why});
}

// What the simulator keeps of attributes, read with the device's own search.
void CollectAttributes(View& v, const std::u16string& base, const Mirrored& m) {
  for (const std::string& folder : m.folders) {
    const std::u16string dir = sim::FromUtf8(DevicePath(base, folder));
    const std::u16string pattern = dir + u"\\*.*";
    WIN32_FIND_DATA fd;
    HANDLE h = FindFirstFile(pattern.c_str(), &fd);
    if (h == INVALID_HANDLE_VALUE) continue;
    do {
      const std::u16string name = fd.cFileName;
      const DWORD bits = fd.dwFileAttributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
      if (bits != 0 && name != u"." && name != u"..") v.attrs.push_back({dir + u"\\" + name, bits});
    } while (FindNextFile(h, &fd));
    FindClose(h);
  }
}

// Lays one device path of the real device out in the view, at the same host names.
void MirrorPart(View& v, sim::Device& real, const std::u16string& devicePath, MirrorRules rules) {
  const fs::path host = sim::HostPath(real, devicePath);
  std::error_code ec;
  if (host.empty() || !fs::is_directory(host, ec)) return;
  const std::string to = InView(host.lexically_relative(real.fs_root()).string());
  (void)v.tree->MakeFolders(fs::path(to).parent_path().string());
  rules.deviceChars = devicePath.size();
  const Mirrored m = MirrorAsDeviceSees(host, *v.tree, to, rules);
  Carry(v, m, devicePath);
  CollectAttributes(v, devicePath, m);
}

std::unique_ptr<sim::Device> OnChip(const sim::DeviceConfig& config, const View& v);

std::unique_ptr<View> MakeView(const std::string& given) {
  auto v = std::make_unique<View>();
  std::error_code ec;
  v->device = fs::exists(fs::path(given) / "device.toml", ec);
  sim::DeviceConfig config;
  if (v->device) {
    std::string error;
    std::unique_ptr<sim::Device> real = sim::OpenDeviceFolder(given, &error);
    if (real == nullptr) throw Failure{error};
    const fs::path root = real->fs_root();
    {
      sim::ScopedInstall installed(*real);
      const fs::path update = sim::HostPath(*real, kUpdateFolder);
      if (!update.empty() && fs::is_directory(update, ec)) v->updateHost = update;
      for (const WCHAR* name : kUpdateAsides)
        if (const fs::path aside = sim::HostPath(*real, name); !aside.empty() && fs::exists(aside, ec))
          v->leftoversAside.push_back(aside);
      MirrorPart(*v, *real, kUpdateFolder, {root, ImageFile, {}});
      MirrorPart(*v, *real, kMacFolder, {root, [](const std::string&) { return true; }, {}});
      MirrorPart(*v, *real, kNandFolder,
                 {root, [](const std::string&) { return true; },
                  [](const std::string& rel) { return rel.find('/') == std::string::npos && SysInfoFile(rel); }});
    }
    config = real->config();
  } else {
    v->updateHost = given;
    // On a flash disk seen by the host, the update folder's sibling.
    const fs::path real = fs::weakly_canonical(given, ec);
    if (Fold(real.filename().string()) == "r718c-update")
      for (const WCHAR* name : kUpdateAsides) {
        const std::u16string path = name;
        for (const fs::path& aside : FindWithoutCase(real.parent_path(), sim::ToUtf8(path.substr(path.rfind(u'\\') + 1))))
          v->leftoversAside.push_back(aside);
      }
    (void)v->tree->MakeFolders(InView("flashdisk"));
    const std::u16string update = kUpdateFolder;
    Carry(*v,
          MirrorAsDeviceSees(given, *v->tree, InView("flashdisk/R718C-Update"),
                             {FileSystemAround(given), ImageFile, {}, update.size()}),
          kUpdateFolder);
    config.nand.blocks = 16;  // nothing here touches the flash
  }
  config.virtual_sleep = true;
  v->config = config;
  config.fail.clear();
  config.power_cut = 0;
  v->chip = v->device ? fs::path(given) / "nand.img" : fs::path();
  v->dev = OnChip(config, *v);
  return v;
}

// A device on the view's file system, over a fresh copy-on-write mapping of the chip.
std::unique_ptr<sim::Device> OnChip(const sim::DeviceConfig& config, const View& v) {
  sim::DeviceConfig inMemory = config;
  inMemory.files_in_memory = true;
  auto dev = std::make_unique<sim::Device>(inMemory, kViewRoot);
  dev->UseHostFiles(sim::MakeSharedHostFiles(v.tree));
  std::string error;
  if (!v.chip.empty() && !dev->nand().Open(v.chip, sim::ImageMode::CopyOnWrite, &error))
    throw Failure{v.chip.string() + ": " + error};
  return dev;
}

// Two names in the update folder that the device takes for one.
void NoteCaseTwins(View& v) {
  std::vector<std::string> names = v.tree->Names(sim::HostPath(*v.dev, kUpdateFolder).c_str());
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    return Fold(a) != Fold(b) ? Fold(a) < Fold(b) : a < b;
  });
  for (size_t i = 1; i < names.size(); ++i)
    if (Fold(names[i]) == Fold(names[i - 1]))
      v.seen.push_back({DevicePath(kUpdateFolder, ShownName(names[i])),
                        "differs only by case from " + ShownName(names[i - 1]) +
                            ": a flash disk holds one of them; the simulated device lists both, and opens the one "
                            "named exactly, else the first in byte order"});
}

// Entries of the update folder whose names hold "\" or ":", which a host name may and a
// hand-written flash disk may too: the device takes no such name from a search.
void NoteOddNames(View& v) {
  if (v.updateHost.empty()) return;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(v.updateHost, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const size_t odd = name.find_first_of("\\:");
    if (odd == std::string::npos) continue;
    it.disable_recursion_pending();  // nor does the device look inside
    v.seen.push_back({DevicePath(kUpdateFolder, it->path().lexically_relative(v.updateHost).string()),
                      std::string("the name holds '") + name[odd] +
                          "', so appended to its folder's path it would lead elsewhere: the device leaves it out of "
                          "every walk (size, copy, proof, the update folder's removal) and of the image search, with "
                          "a line, and it stays on the flash disk with the folders above it"});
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

// ---- the device itself -------------------------------------------------------------------

struct DeviceFacts {
  bool flashOpens = false;
  std::optional<DWORD> ebootUpdate;  // none: the query fails
  TocVerdict toc;
  TOC tocRead{};
  std::vector<DWORD> badBootBlocks;  // among 1-4, by the boot loader writer's test
  bool firstBootBlockBad = false;    // block 0, which the writer erases without a test
  DWORD goodOsBlocks = 0;            // from block 6 on, by the OS image writer's rule
};

// The OS image writer's view of a block: its status, or when that is refused, whether its
// first page reads (past the chip's end nothing does).
enum class OsBlock { Good, Skipped, End };
OsBlock QueryOsBlock(HANDLE h, DWORD block) {
  DWORD status = 0;
  if (NandGetBlockStatus(h, block, &status))
    return (status & (BLOCK_STATUS_BAD | BLOCK_STATUS_RESERVED)) != 0 ? OsBlock::Skipped : OsBlock::Good;
  return NandReadPage(h, block * PAGES_PER_BLOCK, nullptr, nullptr) ? OsBlock::Good : OsBlock::End;
}

DeviceFacts ReadDeviceFacts(sim::Device& dev) {
  DeviceFacts f;
  HANDLE h = CreateFile(FLASH_DEVICE_NAME, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  f.flashOpens = h != INVALID_HANDLE_VALUE;
  if (!f.flashOpens) return f;
  DWORD answer = 0, returned = 0;
  if (DeviceIoControl(h, IOCTL_FMD_GET_EBOOT_UPDATE, nullptr, 0, &answer, sizeof answer, &returned, nullptr))
    f.ebootUpdate = answer;
  f.toc = ReadTocAsShell(h, dev, false);
  if (f.toc.accepted) f.tocRead = g_State.g_TOC;
  DWORD status = 0;
  f.firstBootBlockBad = NandGetBlockStatus(h, EBOOT_FIRST_BLOCK, &status) && (status & BLOCK_STATUS_BAD) != 0;
  for (DWORD block = EBOOT_FIRST_BLOCK + 1; block < EBOOT_FIRST_BLOCK + EBOOT_BLOCKS; ++block) {
    SectorInfo first;
    std::memset(&first, 0xFF, sizeof first);
    const BOOL read = NandReadPage(h, block * PAGES_PER_BLOCK, nullptr, reinterpret_cast<BYTE*>(&first));
    if (!read || (first.bBadBlock == 0 && first.bOEMReserved != kBootBlockFactoryOk)) f.badBootBlocks.push_back(block);
  }
  for (DWORD block = NK_FIRST_BLOCK; block < NAND_BLOCK_LIMIT; ++block) {
    const OsBlock b = QueryOsBlock(h, block);
    if (b == OsBlock::End) break;
    if (b == OsBlock::Good) ++f.goodOsBlocks;
  }
  CloseHandle(h);
  ResetShellState();
  return f;
}

std::string BlockList(const std::vector<DWORD>& blocks) {
  std::string s;
  for (DWORD b : blocks) s += (s.empty() ? "" : ", ") + std::to_string(b);
  return s;
}

Json ReportDevice(const std::string& given, sim::Device& dev, const DeviceFacts& f) {
  Say("device %s: %u blocks\n", VisibleLine(given).c_str(), dev.nand().blocks());
  Json j;
  j["folder"] = given;
  j["blocks"] = dev.nand().blocks();
  j["flash_driver"] = f.flashOpens;
  j["eboot_update"] = f.ebootUpdate ? Json(*f.ebootUpdate) : Json();
  if (!f.flashOpens) {
    Say("  flash driver DSK1: cannot be opened: the device writes nothing to its flash\n");
    for (const char* key : {"toc", "boot_loader_blocks", "os_region"}) j[key] = nullptr;
    return j;
  }
  if (!f.ebootUpdate)
    Say("  flash driver DSK1: opens; the boot loader update query fails, so no boot loader is written\n");
  else
    Say("  flash driver DSK1: opens; the boot loader update query answers %u (%s)\n", *f.ebootUpdate,
        *f.ebootUpdate != 0 ? "a boot loader may be written" : "no boot loader is written");

  Json toc;
  toc["accepted"] = f.toc.accepted;
  toc["failed_check"] = f.toc.accepted ? Json() : Json(TocCheckName(f.toc.failed));
  toc["message"] = f.toc.accepted ? Json() : Json(f.toc.message);
  if (f.toc.accepted) {
    const BootCfg& cfg = f.tocRead.BootCfg;
    const ImageDescriptor& nk = f.tocRead.id[NK_SLOT];
    const bool image = IsValidImageSignature(&nk) != 0;
    toc["serial_number"] = SerialPresent(cfg) ? Json(SerialText(cfg)) : Json();
    toc["mac_address"] = MacPresent(cfg) ? Json(MacText(MacBytes(cfg))) : Json();
    toc["os_image"] = image ? Json{{"name", ImageName(nk)}, {"pages", nk.dwTtlSectors}} : Json();
    Say("  TOC: accepted; serial number %s, MAC address %s; slot 3 %s\n",
        SerialPresent(cfg) ? SerialText(cfg).c_str() : "none", MacPresent(cfg) ? MacText(MacBytes(cfg)).c_str() : "none",
        image ? (VisibleLine(ImageName(nk)) + ", " + std::to_string(nk.dwTtlSectors) + " pages").c_str()
              : "holds no image");
  } else {
    for (const char* key : {"serial_number", "mac_address", "os_image"}) toc[key] = nullptr;
    Say("  TOC: refused (%s): the update starts from the default TOC, which reaches the flash only with a new OS "
        "image\n",
        f.toc.message.c_str());
  }
  j["toc"] = toc;

  j["boot_loader_blocks"] = {
      {"good", f.badBootBlocks.empty()}, {"bad", f.badBootBlocks}, {"first_block_bad", f.firstBootBlockBad}};
  if (f.badBootBlocks.empty())
    Say("  boot loader blocks 1-4: good\n");
  else
    Say("  boot loader blocks 1-4: %s %s bad: the boot loader writer stops before erasing anything\n",
        f.badBootBlocks.size() == 1 ? "block" : "blocks", BlockList(f.badBootBlocks).c_str());
  if (f.firstBootBlockBad) Say("  boot loader block 0: bad: the boot loader writer's first erase fails there\n");
  j["os_region"] = {{"first_block", NK_FIRST_BLOCK}, {"good_blocks", f.goodOsBlocks}};
  Say("  OS region: %s from block %u on\n", Count(f.goodOsBlocks, "good block").c_str(), NK_FIRST_BLOCK);
  return j;
}

// ---- the boot loader ---------------------------------------------------------------------

struct BootLoaderCheck {
  bool present = false;
  bool accepted = false;
  bool written = false;  // or, for a plain folder, up to the device
  std::string why;       // of a refusal, or why it is not written
  std::vector<std::string> skipped;  // names too long to be taken
  std::string refusedByHost;         // "path (reason)" of a file the boot opens that the host refuses
};

// The most a device file call can give: its sizes are 32-bit, and 0xFFFFFFFF means none.
constexpr uint64_t kDeviceReadable = 0xFFFFFFFEull;

// An image file as the host holds it, read where it lies: its bytes, or why the device gets
// none of them.
struct HostImage {
  uint64_t size = 0;
  Bytes bytes;          // unless only its check value is asked for
  uint32_t check = 0;   // the chained check value, when asked for
  bool missing = false;
  bool readable = false;
  std::string problem;  // "empty", "unreadable (...)", "larger than the device can read (...)", or ""
};

enum class Read {
  Whole,       // its bytes kept, and its check value
  CheckValue,  // read a piece at a time for its check value, not kept
  OpenOnly,    // opened and closed again: nothing read
};

HostImage ReadImage(sim::Device& dev, sim::HostFiles& tree, const WCHAR* path, Read read = Read::Whole) {
  const bool checkOnly = read != Read::Whole;
  HostImage im;
  const fs::path host = sim::HostPath(dev, path);
  struct stat st {};
  if (host.empty() || tree.Stat(host.c_str(), &st) != 0) {
    im.missing = host.empty() || errno == ENOENT;
    im.problem = im.missing ? "missing" : std::string("unreadable (") + std::strerror(errno) + ")";
    return im;
  }
  im.size = uint64_t(st.st_size);
  if (im.size > kDeviceReadable) {
    im.problem = "larger than the device can read (" + Count(im.size, "byte") + "; its 32-bit file size reads " +
                 std::to_string(im.size & 0xFFFFFFFFull) + ")";
    return im;
  }
  const int fd = tree.Open(host.c_str(), O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) {
    im.problem = std::string("unreadable (") + std::strerror(errno) + ")";
    return im;
  }
  if (read == Read::OpenOnly) {
    tree.Close(fd);
    im.readable = true;
    if (im.size == 0) im.problem = "empty";
    return im;
  }
  if (!checkOnly) im.bytes.reserve(size_t(im.size));
  Bytes piece(CRC_PIECE_SIZE);  // the pieces the device's check value is chained over
  uint64_t at = 0;
  int error = 0;
  for (bool end = false; !end && error == 0;) {
    size_t got = 0;
    while (got < piece.size()) {
      const ssize_t n = tree.Pread(fd, piece.data() + got, piece.size() - got, off_t(at + got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) error = errno;
      if (n <= 0) {
        end = true;
        break;
      }
      got += size_t(n);
    }
    if (got == 0) break;
    im.check = CalcCRC32(piece.data(), DWORD(got), im.check);
    if (!checkOnly) im.bytes.insert(im.bytes.end(), piece.begin(), piece.begin() + std::ptrdiff_t(got));
    at += got;
  }
  tree.Close(fd);
  if (error != 0) {
    im.problem = std::string("unreadable (") + std::strerror(error) + ")";
    im.bytes.clear();
    return im;
  }
  im.readable = true;
  im.size = at;  // as far as it reads
  if (at == 0) im.problem = "empty";
  return im;
}

// A file the host does not let be read stops a boot there as at a power cut: "path (reason)".
std::string RefusedByHost(const WCHAR* path, const HostImage& image) {
  if (image.problem.rfind("unreadable (", 0) != 0) return {};
  return VisibleLine(sim::ToUtf8(path)) + image.problem.substr(std::strlen("unreadable"));
}

// The names FindLatestImage passed over since log piece `mark` because their paths do not fit.
std::vector<std::string> SkippedNames(const sim::Device& dev, size_t mark) {
  constexpr char kSkipped[] = "FindLatestImage: name too long for the path, skipped: ";
  std::vector<std::string> names;
  for (std::string line : DeviceLog(dev, mark)) {
    if (line.rfind(kSkipped, 0) != 0) continue;
    line.erase(0, sizeof kSkipped - 1);
    while (!line.empty() && line.back() == ' ') line.pop_back();
    names.push_back(line);
  }
  return names;
}

void ShowSkipped(const std::vector<std::string>& skipped, Json& j) {
  for (const std::string& name : skipped)
    Say("  skipped: %s: its path does not fit the device's path buffer, so the device never takes it; give it a "
        "shorter name\n",
        name.c_str());
  j["skipped"] = Strings(skipped);
}

// The check value the shell's check logs when it does not match ("CAL: 0x...").
std::optional<uint32_t> LoggedCheckValue(const std::vector<std::string>& log) {
  for (const std::string& line : log)
    if (const size_t at = line.find("CAL: 0x"); at != std::string::npos)
      return uint32_t(std::strtoul(line.c_str() + at + 7, nullptr, 16));
  return std::nullopt;
}

// osPresent: an OS image is there, without which the device runs no system image update at all.
BootLoaderCheck CheckBootLoader(sim::Device& dev, sim::HostFiles& tree, bool osPresent, const DeviceFacts* facts,
                                Json& out) {
  BootLoaderCheck r;
  out = nullptr;
  WCHAR(&path)[MAX_PATH] = g_State.g_szImagePath;
  if (!BuildImagePattern(path, g_State.g_szImageDir, EBOOT_IMAGE_PATTERN)) return r;
  const auto names = Candidates(path);
  if (names.empty()) {
    Say("boot loader: none (no R7boot_*.nb0); the device skips that step\n");
    return r;
  }
  r.present = true;
  Json j;
  j["file"] = nullptr;
  j["candidates"] = Strings(names);
  const size_t chooseMark = dev.LogLines().size();
  FindLatestImage(path, g_State.g_szImageDir);
  r.skipped = SkippedNames(dev, chooseMark);
  if (path[0] == 0) {
    Say("boot loader: no usable file among %zu (names too long or holding a path)\n", names.size());
    ShowSkipped(r.skipped, j);
    j["file"] = nullptr;
    for (const char* key : {"bytes", "check_value", "stored_value", "file_problem"}) j[key] = nullptr;
    j["accepted"] = false;
    r.why = "no usable file (names too long or holding a path)";
    j["written"] = false;
    j["reason"] = "no usable file (names too long or holding a path)";
    j["log"] = Json::array();
    out = j;
    return r;
  }
  Say("boot loader: %s (%s)\n", FileName(path).c_str(), Among(names).c_str());
  ShowSkipped(r.skipped, j);
  HostImage image = ReadImage(dev, tree, path, Read::OpenOnly);
  const std::u16string crcPath = std::u16string(path) + CRC_EXTENSION;
  const HostImage companion = ReadImage(dev, tree, crcPath.c_str());
  // The device reads up to 4 bytes, little-endian, missing high bytes zero.
  uint32_t stored = 0;
  for (size_t i = 0; i < std::min<size_t>(4, companion.bytes.size()); ++i)
    stored |= uint32_t(companion.bytes[i]) << (8 * i);
  // The boot opens them only when it runs the boot loader step.
  if (osPresent && (facts == nullptr || (facts->flashOpens && facts->ebootUpdate && *facts->ebootUpdate != 0))) {
    r.refusedByHost = RefusedByHost(path, image);
    if (r.refusedByHost.empty() && image.readable && image.size >= CRC_MIN_IMAGE_SIZE)
      r.refusedByHost = RefusedByHost(crcPath.c_str(), companion);
  }
  std::vector<std::string> log;
  if (image.readable) {  // the shell's own check, on a file it can read
    const size_t mark = dev.LogLines().size();
    r.accepted = CheckCRCFile(path) != 0;
    log = DeviceLog(dev, mark);
    if (!dev.host_failure().empty())
      throw Failure{"cannot read " + sim::HostPath(dev, path).string() + ": the host failed " + dev.host_failure()};
    // The file is read once: the shell's own value, unless it stopped before reading it.
    const std::optional<uint32_t> logged = r.accepted ? std::optional<uint32_t>(stored) : LoggedCheckValue(log);
    if (logged) image.check = *logged;
    else image = ReadImage(dev, tree, path, Read::CheckValue);
  }
  const uint32_t value = image.check;
  const std::string crcName = FileName(crcPath.c_str());
  if (image.readable)
    Say("  %s, check value %s; companion %s\n", Count(image.size, "byte").c_str(), CheckValueText(value).c_str(),
        companion.missing || companion.bytes.empty() ? "missing or empty"
        : !companion.readable                        ? companion.problem.c_str()
                                                     : ("holds " + CheckValueText(stored)).c_str());
  else
    Say("  %s: %s\n", Count(image.size, "byte").c_str(), image.problem.c_str());
  j["file"] = FileName(path);
  j["bytes"] = image.size;
  j["check_value"] = image.readable ? Json(value) : Json();
  j["stored_value"] = companion.readable && !companion.bytes.empty() ? Json(stored) : Json();
  j["file_problem"] = image.problem.empty() ? Json() : Json(image.problem);
  j["accepted"] = r.accepted;
  if (!r.accepted) {
    if (!image.readable || image.size == 0) r.why = "it is " + image.problem;
    else if (image.size < CRC_MIN_IMAGE_SIZE)
      r.why = "it holds " + Count(image.size, "byte") + "; the device refuses a boot loader of " +
              std::to_string(CRC_MIN_IMAGE_SIZE - 1) + " bytes or fewer";
    else if (companion.missing) r.why = "it has no companion " + crcName;
    else if (!companion.readable || companion.bytes.empty()) r.why = "its companion " + crcName + " is " + companion.problem;
    else if (stored != value)
      r.why = "its check value " + CheckValueText(value) + " does not match " + CheckValueText(stored) + ", which " + crcName + " holds";
    else r.why = "the shell's check refuses it";
  }

  std::string reason;
  bool written = false;
  Json writtenJson;
  if (!r.accepted) {
    reason = "refused: the device would not write it: " + r.why + " (the OS image step runs all the same)";
  } else if (!osPresent) {
    r.why = "without an OS image the device runs no system image update";
  } else if (facts == nullptr) {
    written = true;
    writtenJson = nullptr;  // up to the device
    reason = "accepted: written to blocks 0-4 when the flash driver allows a boot loader update and blocks 1-4 are good";
  } else if (!facts->flashOpens || !facts->ebootUpdate || *facts->ebootUpdate == 0) {
    r.why = "the flash driver does not allow a boot loader update";
  } else if (!facts->badBootBlocks.empty()) {
    r.why = std::string(facts->badBootBlocks.size() == 1 ? "block " : "blocks ") + BlockList(facts->badBootBlocks) +
            " among 1-4 bad, the writer stops before erasing anything";
  } else if (facts->firstBootBlockBad) {
    r.why = "block 0 is bad, so the writer's first erase fails there";
  } else {
    written = true;
    reason = "accepted: the device writes it to blocks 0-4";
  }
  if (r.accepted && !written) reason = "accepted, but not written: " + r.why;
  r.written = written;
  Say("  %s\n", reason.c_str());
  if (written && image.size > EBOOT_IMAGE_BYTES) Say("  only its first %u bytes go to flash\n", EBOOT_IMAGE_BYTES);
  if (!r.accepted) ShowLog(log);
  j["written"] = facts == nullptr && written ? writtenJson : Json(written);
  j["reason"] = reason;
  j["log"] = Strings(log);
  out = j;
  return r;
}

// ---- the OS image ------------------------------------------------------------------------

void ShowBin(const BinScan& scan) {
  if (scan.header_complete)
    Say("  BIN: image start %s, length %s (%u bytes), launch %s, %zu records\n", Hex(scan.start).c_str(),
        Hex(scan.length).c_str(), scan.length, scan.terminated ? Hex(scan.launch).c_str() : "none",
        scan.records.size());
  if (scan.problems.empty()) {
    Say("  record problems: none\n");
  } else {
    Say("  record problems:\n");
    for (const auto& p : scan.problems) Say("    - %s\n", p.c_str());
  }
  for (const auto& n : scan.notes) Say("  note: %s\n", n.c_str());
  if (!scan.header_complete || scan.length == 0) return;  // nothing would go to flash
  const uint32_t pages = scan.length / PAGE_SIZE + (scan.length % PAGE_SIZE != 0 ? 1 : 0);
  Say("  flash: %u pages, %u blocks from block %u on (more when some are bad); %s the %s-byte update buffer\n", pages,
      1 + NKFollowingBlocks(scan.length), NK_FIRST_BLOCK, scan.length <= IMAGE_BUFFER_SIZE ? "fits" : "does not fit",
      Hex(IMAGE_BUFFER_SIZE).c_str());
}

Json BinJson(const BinScan& scan) {
  if (!scan.header_complete) return nullptr;
  const uint32_t pages = scan.length / PAGE_SIZE + (scan.length % PAGE_SIZE != 0 ? 1 : 0);
  const bool stored = scan.length != 0 && scan.length <= IMAGE_BUFFER_SIZE;
  return {{"start", scan.start},
          {"length", scan.length},
          {"launch", scan.terminated ? Json(scan.launch) : Json()},
          {"records", scan.records.size()},
          {"problems", Strings(scan.problems)},
          {"notes", Strings(scan.notes)},
          {"pages", stored ? Json(pages) : Json()},
          {"blocks_needed", stored ? Json(1 + NKFollowingBlocks(scan.length)) : Json()}};
}

struct OsImageCheck {
  bool present = false;  // the device runs the system image update
  bool written = false;
  std::vector<std::string> skipped;  // names too long to be taken
  std::string refusedByHost;         // "path (reason)" of a file the boot opens that the host refuses
};

// Runs the write as the boot would; true when it succeeds, else with the shell's failing lines.
using Trial = std::function<bool(std::vector<std::string>& failure)>;

// The OS image step up to the write; on a device, the write itself on a copy of the chip.
OsImageCheck CheckOsImage(sim::Device& dev, sim::HostFiles& tree, const DeviceFacts* facts, const Trial& trial,
                          Json& out) {
  OsImageCheck r;
  out = nullptr;
  WCHAR(&path)[MAX_PATH] = g_State.g_szImagePath;
  if (!BuildImagePattern(path, g_State.g_szImageDir, NK_IMAGE_PATTERN)) return r;
  const auto names = Candidates(path);
  if (names.empty()) {
    Say("OS image: none (no R7nk_*.bin)\nverdict: the device does not run the system image update\n");
    return r;
  }
  r.present = true;
  Json j;
  j["file"] = nullptr;
  j["candidates"] = Strings(names);
  auto finish = [&](const std::string& reason, const std::vector<std::string>& log) {
    Say("verdict: %s\n", reason.c_str());
    j["written"] = r.written;
    j["reason"] = reason;
    j["log"] = Strings(log);
    out = j;
    return r;
  };
  const size_t chooseMark = dev.LogLines().size();
  FindLatestImage(path, g_State.g_szImageDir);
  r.skipped = SkippedNames(dev, chooseMark);
  if (path[0] == 0) {
    Say("OS image: no usable file among %zu (names too long or holding a path)\n", names.size());
    ShowSkipped(r.skipped, j);
    for (const char* key : {"file", "bytes", "file_problem", "trailer", "bin"}) j[key] = nullptr;
    j["trailer_accepted"] = false;
    j["loader_accepted"] = false;
    return finish("the device would refuse it", {});
  }
  Say("OS image: %s (%s)\n", FileName(path).c_str(), Among(names).c_str());
  ShowSkipped(r.skipped, j);
  j["file"] = FileName(path);
  const HostImage image = ReadImage(dev, tree, path);
  const Bytes& file = image.bytes;
  j["bytes"] = image.size;
  const std::string kRefusedWithSound = " (it plays \\windows\\firmware.wav and writes nothing to the OS region)";
  if (!image.readable) {  // the shell's steps are not run on what the host cannot give them
    Say("  %s: %s\n", Count(image.size, "byte").c_str(), image.problem.c_str());
    j["file_problem"] = image.problem;
    for (const char* key : {"trailer", "bin"}) j[key] = nullptr;
    j["trailer_accepted"] = false;
    j["loader_accepted"] = false;
    r.refusedByHost = RefusedByHost(path, image);
    if (!r.refusedByHost.empty())
      return finish("the device would not write this OS image: it cannot open the file, " + image.problem +
                        ": the host refuses it, and a boot stops there as at a power cut",
                    {});
    return finish("the device would refuse this OS image: it is " + image.problem +
                      " (nothing is written to the OS region)",
                  {});
  }
  const BinScan scan = ScanBin(file);
  // A file cut short: its last bytes are record data, no trailer.
  const std::string damage = file.empty()   ? "empty"
                             : scan.truncated ? "truncated at byte " + std::to_string(file.size())
                                              : "";
  j["file_problem"] = damage.empty() ? Json() : Json(damage);

  size_t mark = dev.LogLines().size();
  const bool signatureOk = CheckImageSignature(path) != 0;
  const std::vector<std::string> signatureLog = DeviceLog(dev, mark);
  j["trailer"] = nullptr;
  if (file.empty()) {
    Say("  the file is empty\n");
  } else if (scan.truncated) {
    Say("  trailer: none; the file is truncated at byte %zu, so its last %u bytes are record data\n", file.size(),
        unsigned(std::min<size_t>(file.size(), SIGNATURE_TRAILER_SIZE)));
  } else if (file.size() >= SIGNATURE_TRAILER_SIZE) {
    const TrailerFields t = ReadTrailer(file.data() + file.size() - SIGNATURE_TRAILER_SIZE);
    Say("  trailer: company %s, product %s, version %s, language %s\n", VisibleLine(t.company).c_str(),
        VisibleLine(t.product).c_str(), VisibleLine(t.version).c_str(), VisibleLine(t.language).c_str());
    j["trailer"] = {{"company", t.company}, {"product", t.product}, {"version", t.version}, {"language", t.language}};
  }
  Say("  trailer %s (this build expects company %s, product %s)\n", signatureOk ? "accepted" : "refused",
      Narrow(TESK_COMPANY_TAG).c_str(), Narrow(TESK_PRODUCT_TAG).c_str());
  if (!signatureOk) ShowLog(signatureLog);
  j["trailer_accepted"] = signatureOk;

  mark = dev.LogLines().size();
  std::unique_ptr<BYTE[]> buffer(new BYTE[IMAGE_BUFFER_SIZE]());
  const bool loadOk = LoadBinImage(buffer.get()) != 0;
  const std::vector<std::string> loadLog = DeviceLog(dev, mark);
  const DWORD length = g_State.g_dwImageLen;
  ShowBin(scan);
  Say("  BIN loader: %s\n", loadOk ? "every record verified up to the terminating record" : "fails");
  if (!loadOk) ShowLog(loadLog);
  j["bin"] = BinJson(scan);
  j["loader_accepted"] = loadOk;

  if (!signatureOk) {
    if (LogHas(signatureLog, "Open file handle fail"))
      return finish("the device would refuse this OS image: it cannot open the file" + kRefusedWithSound, signatureLog);
    if (!damage.empty())
      return finish("the device would refuse this OS image: it is " + damage + (scan.truncated ? ", " + scan.ends : "") +
                        kRefusedWithSound,
                    signatureLog);
    if (file.size() < SIGNATURE_TRAILER_SIZE)
      return finish("the device would refuse this OS image: it holds " + Count(file.size(), "byte") + ", too few for the " +
                        std::to_string(SIGNATURE_TRAILER_SIZE) + "-byte trailer" + kRefusedWithSound,
                    signatureLog);
    return finish("the device would refuse this OS image: its trailer names another device" + kRefusedWithSound,
                  signatureLog);
  }
  if (!loadOk && scan.truncated)
    return finish("the device would refuse this OS image: it is " + damage + ", " + scan.ends +
                      " (nothing is written to the OS region)",
                  loadLog);
  if (!loadOk)
    return finish("the device would refuse this OS image: the BIN loader fails (nothing is written to the OS "
                  "region)",
                  loadLog);
  if (facts != nullptr) {
    if (!facts->flashOpens)
      return finish("the device would refuse this OS image: its flash driver DSK1: cannot be opened", {});
    const DWORD needed = 1 + NKFollowingBlocks(length);
    Say("  the device has %s from block %u on, the image needs %u\n", Count(facts->goodOsBlocks, "good block").c_str(),
        NK_FIRST_BLOCK, needed);
    if (facts->goodOsBlocks < needed)
      return finish("the device would refuse this OS image: it needs " + std::to_string(needed) +
                        " blocks from block 6 on and the chip has " + std::to_string(facts->goodOsBlocks) +
                        " good ones there (WriteNK refuses before erasing anything)",
                    {});
    std::vector<std::string> failure;
    if (!trial(failure)) {
      std::string lines;
      for (std::string l : failure) {
        while (!l.empty() && l.back() == ' ') l.pop_back();
        lines += (lines.empty() ? "" : "; ") + l;
      }
      return finish("the device would refuse this OS image: writing it to a copy of the chip fails" +
                        (lines.empty() ? std::string() : " (the shell logs: " + lines + ")"),
                    failure);
    }
    Say("  written to a copy of the chip as the boot writes it: done\n");
  }
  r.written = true;
  return finish("the device would write this OS image from block 6 on, record it in the TOC, delete the file and "
                "restart",
                {});
}

// The system image update as the boot runs it, on the copy-on-write chip: the write itself can
// still fail (a TOC block that cannot be erased). True when it succeeds. The shell's state is
// its own again afterwards.
bool TrialUpdate(sim::Device& dev, std::vector<std::string>& failure) {
  const ShellState kept = g_State;
  sim::Device* const was = sim::Installed();
  sim::Install(&dev);
  ResetShellState();
  const size_t mark = dev.LogLines().size();
  const bool written = IsExistImageFile(MEDIA_FLASHDISK) == 1 && UpdateSystemImage(MEDIA_FLASHDISK) == 1;
  // The failing lines of the write, when it got that far; a missing boot loader or TOC before
  // it is no failure of the write.
  if (!written) {
    const std::vector<std::string> log = DeviceLog(dev, mark);
    auto from = std::find_if(log.begin(), log.end(),
                             [](const std::string& l) { return l.rfind("[TeskShell] WriteNK ++", 0) == 0; });
    if (from == log.end()) from = log.begin();
    for (auto it = from; it != log.end(); ++it)
      if ((it->find("fail") != std::string::npos || it->find("ERROR") != std::string::npos) &&
          it->rfind("TOC_Read", 0) != 0 && it->find("So Initialize TOC") == std::string::npos &&
          it->find("Cannot find EBoot image file") == std::string::npos)
        failure.push_back(*it);
  }
  sim::Install(was);
  g_State = kept;
  return written;
}

// ---- the application package -------------------------------------------------------------

struct PackageCheck {
  bool present = false;
  bool installs = false;
  std::string refusedByHost;  // "path (reason)" of a file the boot opens that the host refuses
};

Json ProblemsJson(const std::vector<AppProblem>& problems) {
  Json a = Json::array();
  for (const AppProblem& p : problems) a.push_back({{"where", p.where}, {"why", p.why}});
  return a;
}

std::string Join(const std::vector<std::string>& names) {
  std::string s;
  for (const auto& n : names) s += (s.empty() ? "" : ", ") + n;
  return s;
}

// The package as the device finds it: \flashdisk\R718C-Update\APP_DATA in the mirror.
PackageCheck CheckPackage(sim::Device& dev, sim::HostFiles& tree, bool device, Json& out) {
  PackageCheck r;
  out = nullptr;
  WCHAR root[MAX_PATH];
  if (!PathSet(root, kPackageSourceRoot)) return r;
  root[WLen(root) - 1] = 0;  // the folder, not its contents
  if (!FileExists(root)) return r;
  r.present = true;
  const fs::path host = sim::HostPath(dev, root);
  struct stat st {};
  const bool folder = tree.Lstat(host.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  const std::string name = ShownName(host.filename().string());
  Say("application package: %s, copied into \\NAND\\ as it is\n", name.c_str());
  Json j;
  j["folder"] = name;
  std::vector<AppProblem> problems;
  AppScan s;
  if (!folder) {
    problems.push_back({"", "APP_DATA is not a folder: the device finds it, copies nothing and sounds success"});
  } else {
    s = ScanAppPackage(host, Links::Mirrored, &tree);
    Say("  content folders: flag %s\n", AppFlagText(s.flag).c_str());
    for (const AppScan::Content& c : s.content) {
      if (c.bit == APPFOLDER_APPS)
        Say("    %s replaces \\NAND\\apps; the old one is kept as \\NAND\\apps_bk until the copy is proven\n",
            c.name.c_str());
      else
        Say("    %s: \\NAND\\%s is emptied first, then takes the package's files\n", c.name.c_str(), c.folder.c_str());
    }
    Say("  other entries, copied over what \\NAND\\ holds: %s\n", s.others.empty() ? "none" : Join(s.others).c_str());
    for (const std::string& other : s.others) {
      const std::string entry = !other.empty() && other.back() == '\\' ? other.substr(0, other.size() - 1) : other;
      if (SysInfoFile(entry))
        Say("    %s: left out, the device never takes a system information file from a package\n", entry.c_str());
    }
    Say("  %s in %s, %s\n", Count(s.files, "file").c_str(), Count(s.folders, "folder").c_str(),
        Count(s.bytes, "byte").c_str());
    const size_t mark = dev.LogLines().size();
    const auto counted = static_cast<unsigned long long>(GetTreeSize(kPackageSourceRoot));
    const auto exact = static_cast<unsigned long long>(s.bytes);
    const auto listed = static_cast<unsigned long long>(s.bytes + s.unreadableBytes);
    // The device's sum takes every file its search lists, the ones its copy cannot read too.
    const std::string unreadable =
        s.unreadableBytes == 0 ? ""
                               : "counts the " + Count(s.unreadableBytes, "byte") + " of the files it cannot read too";
    if (counted == exact)
      Say("  the progress counts %llu bytes (the device's GetTreeSize)\n", counted);
    else if (!unreadable.empty() && counted == listed)
      Say("  the progress counts %llu bytes (the device's GetTreeSize %s; the files it copies hold %llu)\n", counted,
          unreadable.c_str(), exact);
    else if (!unreadable.empty())
      Say("  the progress counts %llu bytes (the device's GetTreeSize %s and adds in single precision; exact: %llu, "
          "of which the files it copies hold %llu)\n",
          counted, unreadable.c_str(), listed, exact);
    else
      Say("  the progress counts %llu bytes (the device's GetTreeSize adds in single precision; exact: %llu)\n",
          counted, exact);
    ShowLog(DeviceLog(dev, mark));
    Say("  longest device path: %zu of %zu characters, %s\n", s.longest, kDevicePathLimit, s.longestPath.c_str());
    j["progress_bytes"] = counted;
    problems = s.problems;
    if (!s.unreadable.empty()) r.refusedByHost = s.unreadable.front();
    for (const AppEntry& e : s.entries)
      if (e.rel.find('\\') == std::string::npos && Fold(e.rel) == "apps_bk")
        problems.push_back(
            {ShownName(e.rel),
             std::string("\\NAND\\apps_bk is where the device sets its old applications aside: ") +
                 ((s.flag & APPFOLDER_APPS) != 0
                      ? "it copies this in beside them and deletes it with them once the new applications are proven"
                      : "this stays there, and the next update with an apps folder cannot set the old applications "
                        "aside, so it copies the new ones over them")});
    // The content update needs the NAND file system before it copies anything.
    if (device && !FileExists(kNandFolder))
      problems.push_back({"", "the device has no \\NAND folder: the content update stops before copying anything"});
  }
  Json content = Json::array();
  for (const AppScan::Content& c : s.content) content.push_back(c.name);
  j["flag"] = s.flag;
  j["content"] = content;
  j["others"] = Strings(s.others);
  j["files"] = s.files;
  j["folders"] = s.folders;
  j["bytes"] = s.bytes;
  if (!j.contains("progress_bytes")) j["progress_bytes"] = nullptr;
  j["longest_path"] = folder ? Json{{"characters", s.longest}, {"path", s.longestPath}} : Json();
  j["problems"] = ProblemsJson(problems);
  // Keys in the documented order.
  Json ordered;
  for (const char* key : {"folder", "flag", "content", "others", "files", "folders", "bytes", "progress_bytes",
                          "longest_path", "problems"})
    ordered[key] = j[key];

  r.installs = problems.empty();
  std::string reason;
  if (r.installs) {
    Say("  problems: none\n");
    reason = "the device would install this package";
  } else {
    Say("  problems: %zu\n", problems.size());
    for (const AppProblem& p : problems)
      Say("    - %s%s%s\n", p.where.c_str(), p.where.empty() ? "" : ": ", p.why.c_str());
    reason = "the device could not install this package as it is";
  }
  Say("verdict: %s\n", reason.c_str());
  ordered["installed"] = r.installs;
  ordered["reason"] = reason;
  out = ordered;
  return r;
}

// ---- the identity stage ------------------------------------------------------------------

struct IdentityState {
  bool tocValid = false;
  BootCfg cfg{};
  bool macFile = false;
  std::vector<std::pair<std::string, Bytes>> sysFiles;  // \NAND\K3_*.sys as the host holds them
};

IdentityState ReadIdentity(sim::Device& dev, sim::HostFiles& tree) {
  IdentityState s;
  HANDLE h = CreateFile(FLASH_DEVICE_NAME, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h != INVALID_HANDLE_VALUE) {
    ResetShellState();
    s.tocValid = TOC_Read(h) != 0;
    if (s.tocValid) s.cfg = g_State.g_TOC.BootCfg;
    CloseHandle(h);
  }
  const fs::path mac = sim::HostPath(dev, kMacFile);
  struct stat st {};
  s.macFile = !mac.empty() && tree.Lstat(mac.c_str(), &st) == 0;
  const fs::path nand = sim::HostPath(dev, kNandFolder);
  for (const std::string& name : nand.empty() ? std::vector<std::string>() : tree.Names(nand.c_str())) {
    if (!SysInfoFile(name)) continue;
    std::string text;
    (void)tree.ReadWhole((nand / name).c_str(), &text);
    s.sysFiles.push_back({name, Bytes(text.begin(), text.end())});
  }
  std::sort(s.sysFiles.begin(), s.sysFiles.end());
  return s;
}

const Bytes* SysFile(const IdentityState& s, const std::string& name) {
  for (const auto& [n, b] : s.sysFiles)
    if (n == name) return &b;
  return nullptr;
}

std::string MacOfFile(const Bytes& b) {
  BYTE mac[6] = {};
  std::memcpy(mac, b.data(), std::min<size_t>(6, b.size()));
  return MacText(mac);
}

// CheckSystemInfo on the scratch device, after the OS image step: what it changes, in one line,
// against `before`, the device as it was before the OS image step (which may make the
// system-information file ahead of its TOC write).
Json CheckIdentity(sim::Device& dev, sim::HostFiles& tree, const IdentityState& before) {
  ResetShellState();
  const size_t mark = dev.LogLines().size();
  CheckSystemInfo();
  const std::vector<std::string> log = DeviceLog(dev, mark);
  std::string logText;
  for (const auto& l : log) logText += l + "\n";
  const IdentityState after = ReadIdentity(dev, tree);

  std::vector<std::string> did;
  std::string source;  // the system-information file the stage read
  for (const auto& [name, bytes] : before.sysFiles)
    if (source.empty() && LogHas(log, ("Sys File Name: \\NAND\\" + name).c_str())) source = "\\NAND\\" + name;
  if (source.empty() && !before.sysFiles.empty()) source = "\\NAND\\" + before.sysFiles.front().first;
  if (before.macFile)
    did.push_back(after.macFile ? "finds \\flashdisk\\K3_SysInfo\\K3MacAddr but leaves it there"
                                : "applies \\flashdisk\\K3_SysInfo\\K3MacAddr to the TOC and removes it");
  if (after.tocValid && std::memcmp(before.cfg.SerialNumber, after.cfg.SerialNumber, sizeof before.cfg.SerialNumber))
    did.push_back("takes the serial number " + SerialText(after.cfg) + " from " + source + " into the TOC");
  if (after.tocValid && std::memcmp(before.cfg.MacAddress, after.cfg.MacAddress, sizeof before.cfg.MacAddress))
    did.push_back("sets the TOC's MAC address to " + MacText(MacBytes(after.cfg)) +
                  (before.macFile && !after.macFile ? "" : " from " + source));
  for (const auto& [name, bytes] : after.sysFiles) {
    const Bytes* old = SysFile(before, name);
    if (old == nullptr)
      did.push_back("creates \\NAND\\" + name + " holding the MAC address " + MacOfFile(bytes));
    else if (*old != bytes)
      did.push_back("rewrites the MAC address in \\NAND\\" + name + " to " + MacOfFile(bytes) + " (it held " +
                    MacOfFile(*old) + ")");
  }
  const std::string action = IdentityAction(logText);
  std::string line;
  if (!did.empty()) {
    for (const auto& d : did) line += (line.empty() ? "" : "; ") + d;
  } else if (action == "skipped") {
    line = "skipped: the flash driver DSK1: cannot be opened";
  } else if (action == "nothing_to_restore") {
    line = "nothing to do: the TOC lacks the serial number or the MAC address, and \\NAND holds no K3_*.sys to take "
           "them from";
  } else if (action == "compare") {
    line = "nothing to do: " + source + " holds the TOC's MAC address " + MacText(MacBytes(after.cfg));
  } else {
    line = "nothing changes";
  }
  if (!before.tocValid && action != "skipped")
    line = "(the TOC is refused, so the stage starts from the default one, without serial number or MAC address) " +
           line;
  for (std::string l : log) {
    if (action == "skipped" || l.find("fail") == std::string::npos || l.find("So Initialize TOC") != std::string::npos)
      continue;
    while (!l.empty() && l.back() == ' ') l.pop_back();
    line += "; the shell logs \"" + l + "\"";
  }
  Say("identity: %s\n", line.c_str());
  return {{"action", action.empty() ? Json() : Json(action)}, {"next_action", line}, {"log", Strings(log)}};
}

// ---- the check ---------------------------------------------------------------------------

int RunCheck(const std::string& given, bool json, bool wait) {
  g_text = !json;
  std::error_code ec;
  if (!fs::is_directory(given, ec))
    throw Failure{given + (fs::exists(given, ec) ? " is not a folder" : " does not exist")};
  // Read while no boot writes the device: a verdict on a folder half way through a boot is none.
  const fs::path device = fs::exists(fs::path(given) / "device.toml", ec) ? fs::path(given) : DeviceHolding(given);
  const DeviceLock lock = LockDevice(device, LockKind::Shared, wait);
  if (!device.empty()) RefuseForeignEntries(device);
  fs::directory_iterator(given, ec);
  if (ec) throw Failure{"cannot read " + given + ": " + ec.message()};
  std::unique_ptr<View> view = MakeView(given);

  Json doc = JsonDocument(kCheckFormat);
  doc["target"] = given;
  Json bootLoader = nullptr, osImage = nullptr, package = nullptr;
  BootLoaderCheck boot;
  OsImageCheck os;
  PackageCheck pkg;
  std::string reason;
  // The OS image step and the identity stage as the boot runs them, faults as planned, on a
  // chip of their own.
  std::unique_ptr<sim::Device> trial;
  IdentityState identityBefore;
  const Trial write = [&trial](std::vector<std::string>& failure) { return TrialUpdate(*trial, failure); };
  {
    sim::Device& dev = *view->dev;
    sim::ScopedInstall installed(dev);
    for (const View::Attr& a : view->attrs) (void)SetFileAttributes(a.path.c_str(), a.bits);
    if (view->device) trial = OnChip(view->config, *view);  // with the attributes just kept
    if (trial) {
      sim::ScopedInstall onTrial(*trial);
      identityBefore = ReadIdentity(*trial, *view->tree);
    }
    sim::Install(&dev);
    ResetShellState();
    NoteCaseTwins(*view);
    NoteOddNames(*view);
    const bool hasFolder = !view->updateHost.empty() && FindUpdateFolder(g_State.g_szImageDir);
    doc["update_folder"] = hasFolder ? Json(view->updateHost.string()) : Json();

    std::optional<DeviceFacts> facts;
    doc["device"] = nullptr;
    if (view->device) {
      facts = ReadDeviceFacts(dev);
      doc["device"] = ReportDevice(given, dev, *facts);
    }
    Json seen = Json::array();
    for (const SeenNote& n : view->seen) {
      seen.push_back({{"where", n.where}, {"why", n.why}});
      Say("seen by the device: %s: %s\n", VisibleLine(n.where).c_str(), n.why.c_str());
    }
    doc["seen"] = seen;
    doc["leftover_aside"] = view->leftoversAside.empty() ? Json() : Json(view->leftoversAside.front().string());
    for (const fs::path& aside : view->leftoversAside)
      Say("leftover: %s is a folder an earlier boot set aside to remove and did not finish: the device empties and "
          "removes it first, before it looks for an update, and what it holds is lost\n",
          VisibleLine(aside.string()).c_str());

    if (!hasFolder) {
      Say("device %s: its flash disk holds no update folder \\flashdisk\\R718C-Update\n", VisibleLine(given).c_str());
    } else {
      ResetShellState();
      if (!FindUpdateFolder(g_State.g_szImageDir)) throw Failure{"the simulated device cannot see the copied folder"};
      Say("update folder %s, as the device's \\flashdisk\\R718C-Update\n", VisibleLine(view->updateHost.string()).c_str());
      WCHAR nkPattern[MAX_PATH];
      const bool osPresent = BuildImagePattern(nkPattern, g_State.g_szImageDir, NK_IMAGE_PATTERN) && FileExists(nkPattern);
      const DeviceFacts* f = facts ? &*facts : nullptr;
      boot = CheckBootLoader(dev, *view->tree, osPresent, f, bootLoader);
      os = CheckOsImage(dev, *view->tree, f, write, osImage);
      pkg = CheckPackage(dev, *view->tree, view->device, package);
    }
  }

  Json identity = nullptr;
  if (view->device) {
    sim::ScopedInstall installed(*trial);
    identity = CheckIdentity(*trial, *view->tree, identityBefore);
  }

  if (!os.present && !pkg.present)
    reason = "the device finds nothing to update";
  else if (os.present && !os.written)
    reason = osImage["reason"].get<std::string>();
  else if (pkg.present && !pkg.installs)
    reason = "the device could not install the package as it is";
  else if (boot.present && !boot.accepted)
    reason = "the device would refuse the boot loader: " + boot.why;
  else if (boot.present && !boot.written)
    reason = "the device would not write the boot loader: " + boot.why;
  else if (!boot.skipped.empty() || !os.skipped.empty())
    reason = "the device skips " + (boot.skipped.empty() ? os.skipped : boot.skipped).front() +
             ": its name is too long for the device's path buffer";
  else
    reason = os.present && pkg.present ? "the device would write the OS image and install the package"
             : os.present             ? "the device would write the OS image"
                                      : "the device would install the package";
  // The boot stops at the first file the host refuses it, in the order it opens them.
  const std::string refusedByHost = !boot.refusedByHost.empty() ? boot.refusedByHost
                                    : !os.refusedByHost.empty() ? os.refusedByHost
                                                                : pkg.refusedByHost;
  if (!refusedByHost.empty())
    reason = "the host does not let " + refusedByHost +
             " be read: a boot stops there as at a power cut; make it readable and check again";
  // Not written is refused too: a gate on the flag must not pass a boot loader that never reaches the flash.
  const bool bootRefused = boot.present && (!boot.accepted || !boot.written);
  const bool skipped = !boot.skipped.empty() || !os.skipped.empty();
  if ((!os.present && !pkg.present && doc["update_folder"].is_null()) ||
      reason.rfind("the device would refuse the boot loader", 0) == 0 ||
      reason.rfind("the device would not write the boot loader", 0) == 0 || reason.rfind("the device skips", 0) == 0 ||
      !refusedByHost.empty())
    Say("verdict: %s\n", reason.c_str());
  doc["boot_loader"] = bootLoader;
  doc["os_image"] = osImage;
  doc["package"] = package;
  doc["identity"] = identity;

  const bool ok = (os.present || pkg.present) && (!os.present || os.written) && (!pkg.present || pkg.installs) &&
                  !bootRefused && !skipped;
  const int status = !refusedByHost.empty() ? kExitCannotAccess : ok ? kExitDone : kExitWouldRefuse;
  const bool osStopped = !boot.refusedByHost.empty() || !os.refusedByHost.empty();
  doc["verdict"] = {{"status", status},
                    {"writes_os_image", os.written && !osStopped},
                    {"installs_package", pkg.present && pkg.installs},
                    {"reason", reason},
                    {"refuses_boot_loader", bootRefused}};
  if (json) PrintJson(doc);
  std::fflush(stdout);
  if (!refusedByHost.empty()) std::fprintf(stderr, "tesk: %s\n", reason.c_str());
  return status;
}

const Command kCheck(40, [](CLI::App& app, int* status) {
  struct Options {
    std::string folder;
    bool json = false;
    bool wait = false;
  };
  auto opts = std::make_shared<Options>();
  CLI::App* cmd = app.add_subcommand(
      "check", "Say what the device would do with an update folder, without writing anything: the boot loader "
               "and OS image it would choose, the trailer and its verdict, every BIN record problem, the "
               "image's start, length, launch address and size in flash, and the boot loader's check value; "
               "for an APP_DATA package, its content folders and flag, the other entries it puts into \\NAND\\, "
               "its files and size as the progress counts it, the longest device path it forms and "
               "everything the device could not hold or would fail to install. The folder is seen as the "
               "device's file system shows it: a link as the simulator resolves it, an unreadable file as "
               "unreadable, two names that differ only by case as both there.");
  cmd->footer(
      std::string("A device folder (one holding device.toml) stands for the update folder on its flash disk, "
                  "checked against the device itself: the good blocks from block 6 on against the blocks the "
                  "image needs, blocks 1-4 for a boot loader, the driver's answer to the boot loader query, the "
                  "TOC as it stands, the OS image written to a copy-on-write copy of the chip, and what the "
                  "identity stage would do next; nothing in the device folder changes. A device without "
                  "nand.img, or whose fs/ holds a link or a special file (`tesk verify`), is refused with 3, as "
                  "is a folder inside such a device's fs/. Exit status 0 when the device would do all it finds: "
                  "write the OS image "
                  "and install the APP_DATA package (a folder with only one of them is fine), and write the boot "
                  "loader when there is one; 1 when it would refuse the OS image or the boot loader (an empty, "
                  "truncated, unreadable or too large file, a check value that does not match), would not write "
                  "the boot loader (no OS image beside it, the driver's answer 0, a bad block among 0-4), skips an "
                  "image whose name is too long, could not install the package as it is (an apps_bk in it "
                  "among the reasons), or finds neither; "
                  "3 when the folder cannot be read, or a file the boot opens (an image, the companion, a file of the "
                  "package) is one the host does not let be read: a boot stops there as at a power cut. A file in "
                  "the folder the device does not use changes nothing, readable or not.\n\n") +
      kJsonShape);
  cmd->add_option("UPDATEDIR", opts->folder, "a folder laid out as the flash disk's R718C-Update, or a device folder")
      ->required()
      ->check(NonEmptyPath("folder", "give the update folder or the device folder"));
  AddJsonFlag(cmd, &opts->json, "shape below");
  cmd->add_flag("--wait", opts->wait, kWaitHelp);
  cmd->callback([opts, status] { *status = RunCheck(opts->folder, opts->json, opts->wait); });
});

}  // namespace
}  // namespace tesk
