// Two whole boots of the shell (TeskShellMain) over a device whose flash disk and NAND come from
// the input: the TOC (erased, holding an identity, or a valid page with bytes changed), an OS
// image (in one setup of four) and a boot loader with its .crc (built to pass the checks, built
// and then changed, or raw bytes), a MAC address file, a system-information file, an
// application package and a leftover of an earlier removal, each tree of any names (any UTF-16
// unit; "\", "/" and ":" in them, ".", ".." and none, and the names of the package's folders
// and of \NAND's files among them), sizes and depths, searched in any order. Besides the
// sanitizers and a clean balance after each boot, the oracle holds:
// - nothing changes outside the update folder, the names it is set aside under, \NAND, the
//   BINFS log and the MAC address file (which is consumed, its folder with it): \windows, the
//   rest of \flashdisk and the attributes kept for them stay as they were;
// - an identity the TOC held at the start is there after both boots: the same serial number,
//   and the same MAC address or the MAC address file's; and it can be restored: a
//   system-information file names that serial number and holds that MAC address (unless the
//   input put another one in \NAND first), and no such file appeared that names another.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "common/common.h"
#include "flash/flash.h"
#include "fuzz_device.h"
#include "fuzz_input.h"
#include "sim/host_files.h"
#include "sim/nand.h"
#include "startup/startup.h"
#include "toc/toc.h"
#include "tools/package.h"

namespace {

using fuzz_support::FuzzDevice;
using fuzz_support::InputReader;

constexpr unsigned kMaxEntries = 12;  // of the package
constexpr unsigned kMaxLeftover = 4;  // of the leftover \flashdisk\R718C-Update.del
constexpr unsigned kNameMax = 12;
constexpr unsigned kContentMax = 32;
constexpr unsigned kMaxDepth = 5;

// Names a package meets or an attacker would choose, picked by a byte below 0x40.
const char16_t* const kNames[] = {
    u"apps", u"sound", u"lumhelp", u"manual", u"LumTask.exe", u"APPS", u"K3_1234567890.sys", u"K3_zzzzzzzzzz.sys",
    u"..\\..\\NAND", u"..\\windows", u"..\\windows\\R718CFunctionTest.exe", u"..\\..\\NAND\\APPS\\LumTask.exe",
    u"a\\b", u"c:d", u"\\", u"..\\", u"R7nk_9.bin", u"K3_SysInfo", u"x.wav", u"..\\..\\windows\\success.wav",
    u"..", u".", u"", u"../../NAND", u"../windows/success.wav", u"/",
};

struct Entry {
  int parent = -1;  // index of the folder holding it; -1 for the tree's top
  bool folder = false;
  std::string host;  // path below the tree's top, "/" between the parts, UTF-8; for an odd
                     // entry its folder's
  std::string name;  // an odd entry's name, UTF-8
  bool odd = false;  // a name no host path holds ("/" in it, none, "." or ".."): an empty folder
                     // or a file, placed as a flash disk written by hand may hold it
  std::string content;
  unsigned depth = 1;
};

// A name a host folder can hold: not empty, ".", ".." or holding "/" or NUL (with `odd`, those
// but NUL too), no half of a surrogate pair, at most 255 bytes.
bool HostName(const std::u16string& n, bool odd = false) {
  if (!odd && (n.empty() || n == u"." || n == u"..")) return false;
  for (size_t i = 0; i < n.size(); ++i) {
    const char16_t c = n[i];
    if (c == 0 || (c == u'/' && !odd)) return false;
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n.size() && n[i + 1] >= 0xDC00 && n[i + 1] <= 0xDFFF) {
      ++i;
      continue;
    }
    if (c >= 0xD800 && c <= 0xDFFF) return false;
  }
  return sim::ToUtf8(n).size() <= 255;
}

std::u16string ReadName(InputReader& in) {
  const uint8_t b = in.Byte();
  std::u16string n = b < 0x40 ? std::u16string(kNames[b % (sizeof kNames / sizeof kNames[0])])
                              : fuzz_support::WideFromBytes(in.Text(kNameMax));
  if (b & 0x80) n.append(size_t(40 + in.Below(80)), u'n');  // long: deep paths may not fit
  return n;
}

std::vector<Entry> ReadTree(InputReader& in, unsigned count) {
  std::vector<Entry> t;
  for (unsigned i = 0; i < count && !in.empty(); ++i) {
    const uint8_t kind = in.Byte();
    Entry e;
    e.folder = (kind & 1) != 0;
    int folders[kMaxEntries + 1] = {-1};
    size_t n = 1;
    for (size_t k = 0; k < t.size(); ++k)
      if (t[k].folder && !t[k].odd && t[k].depth < kMaxDepth) folders[n++] = int(k);
    e.parent = folders[(kind >> 1) % n];
    const std::u16string name = ReadName(in);
    if (!e.folder) e.content = in.Text(kContentMax);
    if (!HostName(name)) {
      // A folder of its own has "." and "..": a folder of such a name is none.
      if (!HostName(name, true) || (e.folder && (name == u"." || name == u".."))) continue;
      e.odd = true;
      e.name = sim::ToUtf8(name);
      e.host = e.parent >= 0 ? t[size_t(e.parent)].host : std::string();
      bool taken = false;
      for (const Entry& o : t) taken = taken || (o.odd && o.host == e.host && o.name == e.name);
      if (!taken) t.push_back(std::move(e));
      continue;
    }
    const std::string utf8 = sim::ToUtf8(name);
    if (e.parent >= 0) {
      e.depth = t[size_t(e.parent)].depth + 1;
      e.host = t[size_t(e.parent)].host + "/" + utf8;
    } else {
      e.host = utf8;
    }
    bool taken = false;  // the same host name twice; names alike but for case may both be there
    for (const Entry& o : t) taken = taken || o.host == e.host;
    if (!taken) t.push_back(std::move(e));
  }
  return t;
}

tesk::Bytes Pattern(size_t n, uint8_t seed) {
  tesk::Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(seed + i * 131 + (i >> 9));
  return b;
}

std::string Str(const tesk::Bytes& b) { return std::string(b.begin(), b.end()); }

char Fold(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }
std::string Folded(std::string s) {
  for (char& c : s) c = Fold(c);
  return s;
}

// Whether a host path below the root (parts between "/") lies where a boot may change things.
bool MayChange(const std::string& rel) {
  const std::string f = Folded(rel);
  auto under = [&](const std::string& top) { return f == top || f.compare(0, top.size() + 1, top + "/") == 0; };
  return under("nand") || under("flashdisk/r718c-update") || under("flashdisk/r718c-update.del") ||
         under("flashdisk/r718c-del.1") || under("flashdisk/r718c-del.2") ||
         f == "flashdisk/binfs_check.log" || f == "flashdisk/k3_sysinfo" || f == "flashdisk/k3_sysinfo/k3macaddr";
}

constexpr char kAttributes[] = ".teskshell-attributes";

// What lies where a boot must change nothing: each entry with its kind and bytes, and the
// attributes the simulator keeps for them.
void Snapshot(sim::HostFiles& files, const std::string& root, const std::string& rel,
              std::map<std::string, std::string>& out) {
  const std::string dir = rel.empty() ? root : root + "/" + rel;
  for (const std::string& name : files.Names(dir.c_str())) {
    // An odd name (none, "." or "..", one holding "/") names no host path of its own: as a path it
    // would lead back into a folder already walked. The harness places such names only where
    // the boot may change things.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) continue;
    const std::string r = rel.empty() ? name : rel + "/" + name;
    const std::string p = root + "/" + r;
    struct stat st {};
    if (files.Lstat(p.c_str(), &st) != 0) continue;
    if (rel.empty() && name == kAttributes) {
      std::string text;
      (void)files.ReadWhole(p.c_str(), &text);
      for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        if (line.size() > 9 && !MayChange(line.substr(9))) out["attributes of " + line.substr(9)] = line.substr(0, 8);
      }
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      if (!MayChange(r)) out[r] = "folder";
      Snapshot(files, root, r, out);
    } else if (!MayChange(r)) {
      std::string bytes;
      (void)files.ReadWhole(p.c_str(), &bytes);
      out[r] = "file " + bytes;
    }
  }
}

struct Identity {
  uint8_t serial[16] = {};
  uint8_t mac[6] = {};
  bool valid = false;  // the page is a TOC
};

// The TOC as the shell's own TOC_Read takes it (signature, spare bit, boot loader version).
Identity ReadIdentity(sim::Device& d) {
  TOC toc;
  std::memcpy(&toc, d.nand().page(TOC_PAGE), sizeof toc);
  Identity id;
  HANDLE h = CreateFile(FLASH_DEVICE_NAME, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  id.valid = h != INVALID_HANDLE_VALUE && TOC_Read(h);
  if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  ResetShellState();
  std::memcpy(id.serial, toc.BootCfg.SerialNumber, sizeof id.serial);
  std::memcpy(id.mac, toc.BootCfg.MacAddress, sizeof id.mac);
  return id;
}

bool Any(const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (p[i] != 0) return true;
  return false;
}

// The system-information files of \NAND: folded name -> bytes.
std::map<std::string, std::string> SysFiles(sim::HostFiles& files, const std::string& root) {
  std::map<std::string, std::string> out;
  std::string nand;
  for (const std::string& n : files.Names(root.c_str()))
    if (Folded(n) == "nand") nand = root + "/" + n;
  if (nand.empty()) return out;
  for (const std::string& n : files.Names(nand.c_str())) {
    const std::string f = Folded(n);
    if (f.size() < 7 || f.compare(0, 3, "k3_") != 0 || f.compare(f.size() - 4, 4, ".sys") != 0) continue;
    std::string bytes;
    if (files.ReadWhole((nand + "/" + n).c_str(), &bytes)) out[f] = bytes;
  }
  return out;
}

// The backup name a serial number is kept under, folded: its digits 6 to 15, hex letters for 10
// to 15 (which the name-to-TOC rule reads back to the same bytes).
std::string BackupName(const uint8_t* serial) {
  std::string s = "k3_";
  for (int i = 6; i < 16; ++i) s += "0123456789abcdef"[serial[i] & 15];
  return s + ".sys";
}

std::string Hex(const uint8_t* p, size_t n) {
  std::string s;
  char b[4];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%02X", p[i]);
    s += b;
  }
  return s;
}

[[noreturn]] void Wrong(const std::string& what) {
  std::fprintf(stderr, "fuzz_boot: %s\n", what.c_str());
  std::abort();
}

void Boot(FuzzDevice& fd, const char* what) {
  ResetShellState();
  (void)TeskShellMain();
  fd.CheckBalance(what);
  // The program it started ends: its handles are no longer the device's to keep.
  for (HANDLE h : {g_State.g_ProcInfo.hProcess, g_State.g_ProcInfo.hThread})
    if (h != nullptr) (void)CloseHandle(h);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  InputReader in(data, size);
  const uint8_t setup = in.Byte();
  const uint8_t more = in.Byte();
  const uint8_t seed = in.Byte();
  // An OS image costs a run two fills of the update's 45 MB buffer, twenty times the rest of a
  // boot: one setup in four has one, so that the other stages get their share of the runs.
  const unsigned tocMode = setup & 3, bootMode = (setup >> 4) & 3;
  const unsigned osMode = ((setup >> 2) & 3) == 3 ? 1 + in.Below(3) : 0;
  const bool macFile = (setup & 0x40) != 0, sysFile = (setup & 0x80) != 0;

  FuzzDevice& fd = FuzzDevice::Get({});
  sim::Device& dev = fd.dev();
  const std::string root = fd.root().string();
  // An empty file system and an erased chip for every input. The tree is emptied, not made
  // anew, so that its entries serve again: a run whose allocations outlived it would look to
  // the fuzzer like a leak, and each such run costs a search for one. The device takes it
  // afresh, through a wrapper, to forget the attributes it kept.
  static const std::shared_ptr<sim::HostFiles> tree = sim::MakeMemoryHostFiles(root);
  sim::HostFiles& files = *tree;
  (void)files.Clear(root);
  dev.UseHostFiles(sim::MakeSharedHostFiles(tree));
  static const std::vector<uint8_t> erased = dev.nand().Snapshot();
  (void)dev.nand().Restore(erased);
  dev.power() = sim::PowerState{};
  dev.SetOrder(sim::Order(more & 3), seed);
  fd.BeginRun();

  auto put = [&](const std::string& rel, const std::string& bytes) {
    fd.WriteHost(root + "/" + rel, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  };
  auto folder = [&](const std::string& rel) {
    if (!dev.MakeHostFolder(root + "/" + rel)) FuzzDevice::Die("cannot make a folder of the device");
  };
  // The device as a boot before left it.
  for (const char* f : {"flashdisk", "NAND/apps", "NAND/sound", "windows"}) folder(f);
  put("NAND/apps/LumTask.exe", "old main application");
  put("NAND/sound/old.wav", "old sound");
  for (const char* f : {"R718CFunctionTest.exe", "update_start.wav", "updatefail.wav", "success.wav", "reboot.wav",
                        "firmware.wav", "keyclick.wav"})
    put(std::string("windows/") + f, f);
  put("flashdisk/notes.txt", "the user's own");

  // The TOC.
  if (tocMode != 0) {
    (void)TOC_Init();
    TOC& toc = g_State.g_TOC;
    if (tocMode != 2) {
      uint8_t serial[16];
      for (int i = 0; i < 16; ++i) {
        const uint8_t b = in.Byte();
        serial[i] = i < 6 ? b : uint8_t(b < 160 ? b % 10 : b % 16);
      }
      std::memcpy(toc.BootCfg.SerialNumber, serial, sizeof serial);
      for (int i = 0; i < 6; ++i) reinterpret_cast<uint8_t*>(toc.BootCfg.MacAddress)[i] = in.Byte();
    }
    uint8_t* page = dev.nand().page(TOC_PAGE);
    std::memcpy(page, &toc, sizeof toc);
    const uint8_t spare[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF};
    std::memcpy(page + sizeof toc, spare, sizeof spare);
    if (tocMode == 3) {  // bytes of the page changed
      const unsigned n = in.Below(5);
      for (unsigned i = 0; i < n; ++i) page[in.U16() % (sizeof toc + 8)] = in.Byte();
    }
    ResetShellState();
  }
  const Identity start = ReadIdentity(dev);

  const std::string update = "flashdisk/R718C-Update";
  // The OS image.
  if (osMode != 0) {
    const std::string name = "R7nk_" + sim::ToUtf8(fuzz_support::WideFromBytes(in.Text(8))) + ".bin";
    std::string bytes;
    if (osMode == 2) {
      bytes = in.Text(200);
    } else {
      const tesk::Bytes raw = Pattern(2048 * size_t(1 + in.Below(100)), in.Byte());
      bytes = Str(tesk::BuildOsImageFile(raw, {}, tesk::BuildTags("1")));
      if (osMode == 3) bytes[bytes.size() - 1 - in.Below(30)] ^= char(1 + in.Below(255));
    }
    if (HostName(sim::FromUtf8(name))) {
      folder(update);
      put(update + "/" + name, bytes);
    }
  }
  // The boot loader and its check value.
  if (bootMode != 0) {
    const std::string name = "R7boot_" + sim::ToUtf8(fuzz_support::WideFromBytes(in.Text(8))) + ".nb0";
    std::string image, crc;
    if (bootMode == 3) {
      image = in.Text(200);
      crc = in.Text(8);
    } else {
      const tesk::Bytes raw = Pattern(512 * size_t(1 + in.Below(64)), in.Byte());
      image = Str(raw);
      const auto c = tesk::BuildCrcCompanion(raw.data(), raw.size());
      crc.assign(c.begin(), c.end());
      if (bootMode == 2) crc[in.Below(4)] ^= 0x5A;
    }
    if (HostName(sim::FromUtf8(name))) {
      folder(update);
      put(update + "/" + name, image);
      put(update + "/" + name + ".crc", crc);
    }
  }
  // The MAC address file and a system-information file.
  if (macFile) {
    folder("flashdisk/K3_SysInfo");
    put("flashdisk/K3_SysInfo/K3MacAddr", in.Text(8));
  }
  std::string macContent;
  if (macFile) (void)files.ReadWhole((root + "/flashdisk/K3_SysInfo/K3MacAddr").c_str(), &macContent);
  if (sysFile) {
    const std::u16string name = u"K3_" + fuzz_support::WideFromBytes(in.Text(kNameMax)) + u".sys";
    const std::string content = in.Text(8);
    if (HostName(name)) put("NAND/" + sim::ToUtf8(name), content);
  }
  // The package and a leftover of an earlier removal.
  const std::vector<Entry> package = ReadTree(in, in.Below(kMaxEntries + 1));
  const std::vector<Entry> leftover = (more & 4) != 0 ? ReadTree(in, in.Below(kMaxLeftover + 1)) : std::vector<Entry>();
  for (const auto& [top, entries] : {std::make_pair(update + "/APP_DATA", &package),
                                     std::make_pair(std::string("flashdisk/R718C-Update.del"), &leftover)}) {
    if (entries->empty()) continue;
    folder(top);
    for (const Entry& e : *entries) {
      if (e.odd) {
        const std::string holder = root + "/" + top + (e.host.empty() ? "" : "/" + e.host);
        // Into the tree itself: the device holds it through a wrapper.
        if (!sim::PlaceEntry(files, holder.c_str(), e.name, e.folder, e.content))
          FuzzDevice::Die("cannot place an odd name");
      } else if (e.folder) {
        folder(top + "/" + e.host);
      } else {
        put(top + "/" + e.host, e.content);
      }
    }
  }

  std::map<std::string, std::string> before;
  Snapshot(files, root, "", before);
  const std::map<std::string, std::string> sysBefore = SysFiles(files, root);

  Boot(fd, "the first boot");
  Boot(fd, "the boot after it");

  std::map<std::string, std::string> after;
  Snapshot(files, root, "", after);
  if (after != before) {
    std::string what = "a boot changed what lies outside the update folder and \\NAND:";
    for (const auto& [k, v] : before)
      if (after.count(k) == 0 || after.at(k) != v) what += "\n  before: " + k + " = " + v.substr(0, 40);
    for (const auto& [k, v] : after)
      if (before.count(k) == 0 || before.at(k) != v) what += "\n  after:  " + k + " = " + v.substr(0, 40);
    Wrong(what);
  }

  const bool identity = start.valid && Any(start.serial, 16) && Any(start.mac, 6);
  if (identity) {
    const Identity end = ReadIdentity(dev);
    uint8_t fromFile[6] = {};
    std::memcpy(fromFile, macContent.data(), std::min<size_t>(macContent.size(), 6));
    if (!end.valid) Wrong("the TOC that held the identity is gone");
    if (std::memcmp(end.serial, start.serial, 16) != 0)
      Wrong("the serial number changed: " + Hex(start.serial, 16) + " -> " + Hex(end.serial, 16));
    const bool macKept = std::memcmp(end.mac, start.mac, 6) == 0;
    const bool macFromFile = macFile && std::memcmp(end.mac, fromFile, 6) == 0;
    if (!macKept && !macFromFile) Wrong("the MAC address changed: " + Hex(start.mac, 6) + " -> " + Hex(end.mac, 6));
    // A backup's name holds a digit or a hex letter for each of bytes 6 to 15: a serial number
    // with a greater byte has no name that reads back to it.
    bool named = true;
    for (int i = 6; i < 16; ++i) named = named && end.serial[i] <= 15;
    const std::map<std::string, std::string> sysAfter = named ? SysFiles(files, root) : sysBefore;
    const std::string backup = BackupName(end.serial);
    const std::string mac(reinterpret_cast<const char*>(end.mac), 6);
    for (const auto& [name, bytes] : sysAfter)
      if (sysBefore.count(name) == 0 && name != backup)
        Wrong("a system-information file " + name + " appeared that names another serial number than " + backup);
    if (named && sysBefore.empty()) {
      const auto it = sysAfter.find(backup);
      if (it == sysAfter.end()) Wrong("no system-information file " + backup + " keeps the identity");
      if (it->second.compare(0, 6, mac) != 0)
        Wrong("the system-information file does not hold the TOC's MAC address " + Hex(end.mac, 6));
    }
  }
  dev.SetOrder(sim::Order::AsStored);
  fd.EndRun("the boots");
  return 0;
}
