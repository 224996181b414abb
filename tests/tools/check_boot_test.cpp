// `tesk check` against `tesk boot`: each case puts an update on a device folder, asks check what
// the device would do, boots the device, and compares the verdict with what the boot did: the
// OS image in the NAND as its TOC records it, the package's files in \NAND, the boot loader in
// blocks 0-4, the identity stage's course. Check itself must leave the folder as it was.
//
// Run as root, every command goes without the power to ignore permission bits, so that an
// unreadable file is unreadable to the boot as well.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "support/support.h"
#include "support/tool_files.h"
#include "tools/package.h"

namespace {

namespace fs = std::filesystem;
using testing_support::Has;
using testing_support::Put;
using testing_support::SlurpBytes;
using testing_support::ToolRun;
using nlohmann::json;
using tesk::Bytes;

constexpr size_t kPage = 2048;
constexpr size_t kRawPage = 2056;
constexpr size_t kBlock = 64 * kPage;
constexpr size_t kFirstBlock = kBlock - kPage;  // the first OS block keeps its page 0

Bytes Pattern(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& x : b) x = uint8_t(rng());
  return b;
}

std::string Text(const Bytes& b) { return {b.begin(), b.end()}; }

// Every file under a folder with its bytes, links by their target.
std::map<std::string, std::string> Snapshot(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = fs::relative(it->path(), dir).string();
    if (it->is_symlink())
      out[rel] = "-> " + fs::read_symlink(it->path()).string();
    else if (it->is_regular_file())
      out[rel] = Text(SlurpBytes(it->path()));
  }
  return out;
}

// The file the device's file system finds for a path written in any case; empty when none.
fs::path FindWithoutCase(const fs::path& root, const std::string& rel) {
  fs::path cur = root;
  for (const auto& part : fs::path(rel)) {
    fs::path next;
    std::error_code ec;
    for (auto it = fs::directory_iterator(cur, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
      std::string a = it->path().filename().string(), b = part.string();
      for (auto* s : {&a, &b})
        for (char& c : *s) c = char(std::tolower(static_cast<unsigned char>(c)));
      if (a == b) next = it->path();
    }
    if (next.empty()) return {};
    cur = next;
  }
  return cur;
}

// ---- building an update ------------------------------------------------------------------

// What a case put on the device, for the comparison with the boot.
struct Update {
  fs::path dev, update;  // the device folder and its update folder
  Bytes osRaw;           // the raw image inside the OS image the device would choose
  Bytes boot;            // the boot loader image, when there is one
  std::map<std::string, Bytes> package;  // APP_DATA's files the device would copy into \NAND
};

Bytes OsFile(const Bytes& raw, const tesk::TrailerFields& tags = tesk::BuildTags("1")) {
  return tesk::BuildOsImageFile(raw, {}, tags);
}

// An image that takes `blocks` blocks from block 6 on, in whole pages.
Bytes RawOfBlocks(size_t blocks, uint32_t seed) { return Pattern(kFirstBlock + (blocks - 1) * kBlock, seed); }

void GoodOs(Update& u, size_t blocks = 2) {
  u.osRaw = RawOfBlocks(blocks, 11);
  Put(u.update / "R7nk_1.bin", OsFile(u.osRaw));
}

void GoodBoot(Update& u) {
  u.boot = Pattern(150000, 12);
  const auto crc = tesk::BuildCrcCompanion(u.boot.data(), u.boot.size());
  Put(u.update / "R7boot_1.nb0", u.boot);
  Put(u.update / "R7boot_1.nb0.crc", Bytes(crc.begin(), crc.end()));
}

void PackageFile(Update& u, const std::string& rel, const std::string& content) {
  Put(u.update / "APP_DATA" / rel, content);
  u.package[rel] = Bytes(content.begin(), content.end());
}

void GoodPackage(Update& u) {
  PackageFile(u, "apps/LumTask.exe", "the new main application");
  PackageFile(u, "sound/bell.wav", "ding");
}

void Unreadable(const fs::path& file) { fs::permissions(file, fs::perms::none); }

// ---- the cases ---------------------------------------------------------------------------

struct Case {
  const char* name;
  std::string init;  // `tesk init` options
  std::function<void(Update&)> make;
  int status;             // check's exit status
  std::string says = {};  // a line of check's report
  std::string tomlFrom = {}, tomlTo = {};  // an edit of device.toml
  int plain = -1;         // of the update folder checked on its own, when the device makes the difference
  std::string never = "\x01";  // text check's report must not hold
  int boot = 0;           // tesk boot's exit status: 3 when the host refuses a file the boot opens
  bool keepsAside = false;  // a name the device cannot reach stays in the folder it set aside
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

const Case kCases[] = {
    {"GoodImageAndBootLoader", "--serial 1234567890 --mac 00:1A:2B:3C:4D:5E",
     [](Update& u) {
       GoodOs(u);
       GoodBoot(u);
     },
     0, "identity: creates \\NAND\\K3_1234567890.sys holding the MAC address 00:1A:2B:3C:4D:5E"},
    {"OtherCompany", "",
     [](Update& u) {
       u.osRaw = RawOfBlocks(2, 13);
       Put(u.update / "R7nk_1.bin", OsFile(u.osRaw, {"ACME", "R718C", "1", "ENU"}));
     },
     1, "its trailer names another device"},
    {"ZeroImageLength", "",
     [](Update& u) {
       Bytes f;
       tesk::AppendBinHeader(f, IMAGE_RAM_BASE, 0);
       tesk::AppendBinEnd(f, IMAGE_RAM_BASE);
       const auto t = tesk::BuildTrailer(tesk::BuildTags("1"));
       f.insert(f.end(), t.begin(), t.end());
       Put(u.update / "R7nk_1.bin", f);
     },
     1, "image length 0: the device refuses an image with nothing to write", "", "", -1, "flash: 0 pages"},
    {"ImageFillsTheOsRegion", "--blocks 16", [](Update& u) { GoodOs(u, 10); }, 0,
     "the device has 10 good blocks from block 6 on, the image needs 10"},
    {"ImageLargerThanTheOsRegion", "--blocks 16", [](Update& u) { GoodOs(u, 11); }, 1,
     "it needs 11 blocks from block 6 on and the chip has 10 good ones there", "", "", 0},
    {"BadBlockLeavesTooFew", "--blocks 16 --bad 7", [](Update& u) { GoodOs(u, 10); }, 1,
     "it needs 10 blocks from block 6 on and the chip has 9 good ones there", "", "", 0},
    {"TocBlockBad", "--bad 5", [](Update& u) { GoodOs(u); }, 1,
     "writing it to a copy of the chip fails (the shell logs: [TeskShell]FMD DeviceIoControl IOCTL_FMD_ERASE_BLOCK fail; TOC_Write ERROR: EraseBlock[5]", "", "", 0},
    {"BootLoaderBlockBad", "--bad 2",
     [](Update& u) {
       GoodOs(u);
       GoodBoot(u);
     },
     1, "accepted, but not written: block 2 among 1-4 bad", "", "", 0},
    {"BootLoaderFirstBlockBad", "--bad 0",
     [](Update& u) {
       GoodOs(u);
       GoodBoot(u);
     },
     1, "accepted, but not written: block 0 is bad, so the writer's first erase fails there", "", "", 0},
    {"BootLoaderUpdateOff", "",
     [](Update& u) {
       GoodOs(u);
       GoodBoot(u);
     },
     1, "verdict: the device would not write the boot loader: the flash driver does not allow a boot loader update",
     "eboot_update = 1", "eboot_update = 0", 0},
    // The device passes over a name its path buffer cannot hold, whatever its version key.
    {"ImageNameTooLong", "",
     [](Update& u) {
       GoodOs(u);
       Put(u.update / ("R7nk_" + std::string(231, 'z') + ".bin"), OsFile(RawOfBlocks(2, 18)));
     },
     1, "  skipped: R7nk_zzzz", "", "", -1, "\x01", 0, true},
    {"LeftoverAsideFolder", "",
     [](Update& u) {
       GoodOs(u);
       Put(u.dev / "fs" / "flashdisk" / "R718C-Update.del" / "R7nk_0.bin", "an earlier update");
     },
     0, "R718C-Update.del is a folder an earlier boot set aside to remove and did not finish: the device empties and "
        "removes it first"},
    {"LeftoverUnderTheFirstAsideName", "",
     [](Update& u) {
       GoodOs(u);
       Put(u.dev / "fs" / "flashdisk" / "r718c-del.1" / "APP_DATA" / "apps" / "LumTask.exe", "a removal cut short");
     },
     0, "r718c-del.1 is a folder an earlier boot set aside to remove and did not finish"},
    // Damaged images, each with its own reason.
    {"EmptyOsImage", "", [](Update& u) { Put(u.update / "R7nk_1.bin", Bytes{}); }, 1,
     "the device would refuse this OS image: it is empty", "", "", -1, "names another device"},
    {"TruncatedOsImage", "",
     [](Update& u) {
       GoodOs(u);
       fs::resize_file(u.update / "R7nk_1.bin", 100000);
       u.osRaw.clear();
     },
     1, "the device would refuse this OS image: it is truncated at byte 100000", "", "", -1, "names another device"},
    {"UnreadableOsImage", "",
     [](Update& u) {
       GoodOs(u);
       Unreadable(u.update / "R7nk_1.bin");
     },
     3, "it cannot open the file, unreadable (Permission denied)", "", "", -1, "does not start with", 3},
    {"UnreadableBootLoader", "",
     [](Update& u) {
       GoodOs(u);
       GoodBoot(u);
       Unreadable(u.update / "R7boot_1.nb0");
     },
     3, "refused: the device would not write it: it is unreadable (Permission denied)", "", "", -1, "check value 0x0",
     3},
    {"BootLoaderCheckValueDiffers", "",
     [](Update& u) {
       GoodOs(u);
       GoodBoot(u);
       Put(u.update / "R7boot_1.nb0.crc", Bytes{1, 2, 3, 4});
       u.boot.clear();
     },
     1, "verdict: the device would refuse the boot loader: its check value 0x"},
    {"UnreadableUnrelatedFile", "",
     [](Update& u) {
       GoodOs(u);
       Put(u.update / "notes.txt", "private");
       Unreadable(u.update / "notes.txt");
     },
     0, "notes.txt: cannot be read (Permission denied)"},
    {"UnreadableImage", "",
     [](Update& u) {
       GoodOs(u);
       Unreadable(u.update / "R7nk_1.bin");
     },
     3, "the host does not let \\flashdisk\\R718C-Update\\R7nk_1.bin (Permission denied) be read: a boot stops there as "
     "at a power cut", "", "", -1, "\x01", 3},
    {"ImageNamesDifferOnlyByCase", "",
     [](Update& u) {
       // Keys "ABC.bi" and "abc.bi": the lower-case one is greater, and it is another device's.
       Put(u.update / "R7nk_ABC.bin", OsFile(RawOfBlocks(2, 16)));
       u.osRaw = RawOfBlocks(2, 17);
       Put(u.update / "R7nk_abc.bin", OsFile(u.osRaw, {"ACME", "R718C", "1", "ENU"}));
     },
     1, "R7nk_abc.bin: differs only by case from R7nk_ABC.bin"},
    {"PackageOnly", "", [](Update& u) { GoodPackage(u); }, 0, "verdict: the device would install this package"},
    // The longest device path check lets through: installed, and its update folder goes after it.
    {"PackagePathAtTheLimit", "",
     [](Update& u) {
       GoodPackage(u);
       PackageFile(u, "apps/" + std::string(221, 'f'), "at the limit");  // \flashdisk\R718C-Update\APP_DATA\apps\ is 38
     },
     0, "longest device path: 259 of 259 characters"},
    {"PackageWithUnreadableFile", "",
     [](Update& u) {
       GoodPackage(u);
       Put(u.update / "APP_DATA" / "sound" / "locked.wav", "x");
       Unreadable(u.update / "APP_DATA" / "sound" / "locked.wav");
     },
     3, "sound\\locked.wav: cannot be read (Permission denied): the device's copy fails there", "", "", -1, "\x01", 3},
    // The progress counts what the device's search lists, the file it cannot read too.
    {"PackageWithUnreadableFileCounted", "",
     [](Update& u) {
       GoodPackage(u);
       Put(u.update / "APP_DATA" / "sound" / "locked.wav", std::string(5000, 'w'));
       Unreadable(u.update / "APP_DATA" / "sound" / "locked.wav");
     },
     3, "the progress counts 5028 bytes (the device's GetTreeSize counts the 5000 bytes of the files it cannot read "
        "too; the files it copies hold 28)", "", "", -1, "single precision", 3},
    {"ImageAndPackage", "",
     [](Update& u) {
       GoodOs(u);
       GoodPackage(u);
     },
     0, "verdict: the device would write this OS image"},
    {"PackageWithoutMainApplication", "",
     [](Update& u) {
       PackageFile(u, "apps/help.dll", "a library");
       PackageFile(u, "sound/bell.wav", "ding");
     },
     1, "apps: holds no LumTask.exe: the device refuses the package"},
    {"PackageWhoseAppsIsAFile", "",
     [](Update& u) {
       Put(u.update / "APP_DATA" / "apps", "not a folder");
       PackageFile(u, "sound/bell.wav", "ding");
     },
     1, "apps: a file, not a folder: the device takes it for its apps folder (flag bit 0x1) and refuses the package"},
    {"PackageCarriesSysInfoFile", "--serial 1234567890 --mac 00:1A:2B:3C:4D:5E",
     [](Update& u) {
       GoodPackage(u);
       Put(u.update / "APP_DATA" / "K3_9999999999.sys", Bytes{0x02, 0, 0, 0, 0, 0x09});
     },
     0, "K3_9999999999.sys: left out, the device never takes a system information file from a package"},
    {"MacAddressFile", "--serial 1234567890 --mac 00:1A:2B:3C:4D:5E",
     [](Update& u) {
       GoodOs(u);
       Put(u.dev / "fs" / "flashdisk" / "K3_SysInfo" / "K3MacAddr", Bytes{0x02, 0, 0, 0, 0, 0x07});
     },
     0, "applies \\flashdisk\\K3_SysInfo\\K3MacAddr to the TOC and removes it"},
};

class CheckBootTest : public ::testing::TestWithParam<Case> {
 protected:
  ToolRun Tesk(const std::string& args) {
    std::string tool;
    if (const char* env = std::getenv("TESK_TOOL")) tool = env;
    else tool = (fs::read_symlink("/proc/self/exe").parent_path() / "tesk").string();
    const std::string asUser = ::geteuid() == 0 ? "setpriv --bounding-set=-dac_override,-dac_read_search " : "";
    const fs::path out = tmp_.path() / "stdout", err = tmp_.path() / "stderr";
    const std::string cmd = asUser + "'" + tool + "' " + args + " >'" + out.string() + "' 2>'" + err.string() + "'";
    const int rc = std::system(cmd.c_str());
    ToolRun r;
    r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    r.out = Text(SlurpBytes(out));
    r.err = Text(SlurpBytes(err));
    return r;
  }
  static std::string Q(const fs::path& p) { return "'" + p.string() + "'"; }

  // `said`: the run ended with a line on standard error.
  json Json(const ToolRun& r, bool said = false) {
    if (said) {
      EXPECT_EQ(r.err.rfind("tesk: ", 0), 0u) << r.err;
    } else {
      EXPECT_EQ(r.err, "");
    }
    try {
      return json::parse(r.out);
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what() << "\n" << r.out;
      return json::object();
    }
  }

  // The image the TOC records, as `tesk extract` takes it out; empty when there is none.
  Bytes Recorded(const fs::path& dev) {
    const fs::path out = tmp_.path() / "extracted.bin";
    fs::remove(out);
    return Tesk("extract " + Q(dev) + " " + Q(out)).status == 0 ? SlurpBytes(out) : Bytes{};
  }

  // The data of the first page of block 1, where the boot loader's bytes from 16 KiB on go.
  static Bytes BootBlockOne(const fs::path& dev) {
    std::ifstream f(dev / "nand.img", std::ios::binary);
    f.seekg(std::streamoff(64 * kRawPage));
    Bytes b(kPage);
    f.read(reinterpret_cast<char*>(b.data()), std::streamsize(b.size()));
    return b;
  }

  // What the flash disk holds at its top.
  static std::set<std::string> FlashDiskNames(const fs::path& dev) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dev / "fs" / "flashdisk")) names.insert(e.path().filename().string());
    return names;
  }

  testing_support::TempDir tmp_;
};

TEST_P(CheckBootTest, Verdict_IsWhatTheBootDoes) {
  const Case& c = GetParam();
  if (::geteuid() == 0 && std::system("setpriv --version >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "setpriv is needed to run without the power to ignore permission bits";
  Update u;
  u.dev = tmp_.path() / "dev";
  const std::string blocks = c.init.find("--blocks") == std::string::npos ? " --blocks 64 " : " ";
  ASSERT_EQ(Tesk("init " + Q(u.dev) + blocks + c.init).status, 0);
  if (!c.tomlFrom.empty()) {
    std::string toml = Text(SlurpBytes(u.dev / "device.toml"));
    const size_t at = toml.find(c.tomlFrom);
    ASSERT_NE(at, std::string::npos);
    Put(u.dev / "device.toml", toml.replace(at, c.tomlFrom.size(), c.tomlTo));
  }
  u.update = u.dev / "fs" / "flashdisk" / "R718C-Update";
  fs::create_directories(u.update);
  c.make(u);

  const auto before = Snapshot(u.dev);
  const ToolRun text = Tesk("check " + Q(u.dev));
  EXPECT_EQ(text.status, c.status) << text.out << text.err;
  EXPECT_NE(text.out.find(c.says), std::string::npos) << c.says << "\n---\n" << text.out;
  EXPECT_EQ(text.out.find(c.never), std::string::npos) << c.never << "\n---\n" << text.out;
  const ToolRun plain = Tesk("check " + Q(u.update));
  EXPECT_EQ(plain.status, c.plain < 0 ? c.status : c.plain) << plain.out << plain.err;
  const ToolRun asJson = Tesk("check " + Q(u.dev) + " --json");
  EXPECT_EQ(asJson.status, c.status);
  const json check = Json(asJson, c.status == 3);
  EXPECT_EQ(Snapshot(u.dev), before) << "check changes nothing in the device folder";

  const Bytes bootBlockBefore = BootBlockOne(u.dev);
  const std::set<std::string> flashDiskBefore = FlashDiskNames(u.dev);
  const ToolRun booted = Tesk("boot " + Q(u.dev) + " --json");
  ASSERT_EQ(booted.status, c.boot) << booted.err;
  const json boot = Json(booted, c.boot == 3);

  const json& verdict = check["verdict"];
  EXPECT_EQ(verdict["status"], c.status);
  const Bytes recorded = Recorded(u.dev);
  const bool imageRecorded = !u.osRaw.empty() && recorded == u.osRaw;
  EXPECT_EQ(verdict["writes_os_image"].get<bool>(), imageRecorded) << check.dump(2);
  EXPECT_EQ(boot["stages"]["system_image"]["result"] == 1, imageRecorded) << boot.dump(2);
  if (c.boot == 3) {  // stopped as at a power cut: what a cut leaves is the power sweeps' to judge
    EXPECT_TRUE(Has(booted.err, "Permission denied")) << booted.err;
    EXPECT_FALSE(verdict["installs_package"].get<bool>());
    return;
  }

  bool installed = !u.package.empty();
  for (const auto& [rel, bytes] : u.package) {
    const fs::path file = FindWithoutCase(u.dev / "fs" / "NAND", rel);
    installed = installed && !file.empty() && SlurpBytes(file) == bytes;
  }
  EXPECT_EQ(verdict["installs_package"].get<bool>(), installed) << check.dump(2);
  if (!u.package.empty()) {
    EXPECT_EQ(boot["stages"]["content"]["installed"].get<bool>(), installed) << boot.dump(2);
  }

  if (!u.boot.empty()) {
    const Bytes expected(u.boot.begin() + 16384, u.boot.begin() + 16384 + kPage);
    const bool written = BootBlockOne(u.dev) == expected && bootBlockBefore != expected;
    EXPECT_EQ(check["boot_loader"]["written"].get<bool>(), written) << check.dump(2);
    EXPECT_EQ(boot["stages"]["system_image"]["boot_loader_written"] == true, written) << boot.dump(2);
  }
  EXPECT_EQ(check["identity"]["action"], boot["stages"]["identity"]["action"]);
  EXPECT_FALSE(boot["stages"]["update_folder"]["remains"].get<bool>()) << boot.dump(2);
  // Nothing of the update folder stays under any name, but a path too long to name: the device
  // cannot reach it, so cannot delete it.
  if (!c.keepsAside) {
    for (const std::string& name : FlashDiskNames(u.dev))
      EXPECT_TRUE(flashDiskBefore.count(name) != 0 && name != "R718C-Update") << name << " left on the flash disk";
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, CheckBootTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& p) { return std::string(p.param.name); });

}  // namespace
