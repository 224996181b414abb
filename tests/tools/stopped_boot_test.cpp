// A `tesk boot` process that stops in the middle of a full update (killed, or out of disk): the
// device folder holds what a power cut at that moment would, the log and journal end there, and
// the next boot finishes the update.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "flash/flash.h"
#include "support/support.h"
#include "support/tool_files.h"

namespace {

namespace fs = std::filesystem;
using testing_support::Put;
using testing_support::SlurpBytes;
using testing_support::Has;
using Bytes = std::vector<uint8_t>;

constexpr size_t kPage = 2056;

std::string Text(const fs::path& file) {
  const Bytes b = SlurpBytes(file);
  return {b.begin(), b.end()};
}

Bytes Pattern(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& x : b) x = uint8_t(rng());
  return b;
}

std::string HexOf(const uint8_t* p, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) out += {digits[p[i] >> 4], digits[p[i] & 15]};
  return out;
}

uint32_t Le32Hex(const std::string& hex) {
  uint32_t v = 0;
  for (size_t i = 0; i + 1 < hex.size() && i < 8; i += 2) v |= uint32_t(std::stoul(hex.substr(i, 2), nullptr, 16)) << (4 * i);
  return v;
}

uint32_t CodeOf(const nlohmann::json& e) { return uint32_t(std::stoul(e.at("code").get<std::string>(), nullptr, 16)); }

// A journal.jsonl, every line parsed: a line that is not a whole JSON object fails the test.
std::vector<nlohmann::json> Journal(const fs::path& dev) {
  std::vector<nlohmann::json> out;
  std::istringstream in(Text(dev / "journal.jsonl"));
  for (std::string line; std::getline(in, line);) {
    nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
    EXPECT_TRUE(j.is_object()) << "journal line " << out.size() + 1 << ": " << line;
    out.push_back(std::move(j));
  }
  return out;
}

// The NAND operations in a journal, numbered as the driver counts them for a power cut or a kill.
struct NandOp {
  uint64_t n;
  uint32_t code;
  uint32_t arg;  // block of an erase or status query
};
std::vector<NandOp> NandOps(const std::vector<nlohmann::json>& journal) {
  std::vector<NandOp> out;
  for (const auto& e : journal) {
    if (e.at("kind") != "Ioctl" || e.at("device") != "DSK1:") continue;
    const uint32_t code = CodeOf(e);
    if (code != IOCTL_FMD_READ_SECTOR && code != IOCTL_FMD_WRITE_SECTOR && code != IOCTL_FMD_ERASE_BLOCK &&
        code != IOCTL_FMD_GET_BLOCK_STATUS)
      continue;
    const uint32_t arg = e.contains("input") ? Le32Hex(e.at("input").get<std::string>()) : 0;
    out.push_back({out.size() + 1, code, arg});
  }
  return out;
}

uint64_t FirstErase(const std::vector<NandOp>& ops, uint32_t block) {
  for (const auto& op : ops)
    if (op.code == IOCTL_FMD_ERASE_BLOCK && op.arg == block) return op.n;
  ADD_FAILURE() << "no erase of block " << block;
  return 0;
}

class StoppedBootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* t = std::getenv("TESK_TOOL")) tool_ = t;
    if (tool_.empty() || !fs::exists(tool_)) FAIL() << "TESK_TOOL does not name the tesk program";
  }

  // The raw wait status of `tesk ARGS`, after `prefix` in the same shell, started by `through`
  // when given.
  int Tesk(const std::string& args, const std::string& prefix = "", const std::string& through = "") {
    const std::string cmd = prefix + "exec " + through + "'" + tool_ + "' " + args + " >'" + (tmp_.path() / "out").string() + "' 2>'" +
                            (tmp_.path() / "err").string() + "'";
    return std::system(cmd.c_str());
  }
  int Exit(const std::string& args) {
    const int raw = Tesk(args);
    return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  }
  std::string Err() const { return Text(tmp_.path() / "err"); }
  fs::path P(const std::string& name) const { return tmp_.path() / name; }
  static std::string Q(const fs::path& p) { return "'" + p.string() + "'"; }
  fs::path Update(const fs::path& dev) const { return dev / "fs" / "flashdisk" / "R718C-Update"; }

  // A device that took an old boot loader and OS image, with the new ones waiting on its flash
  // disk: the state just before a full update.
  fs::path Prepare() {
    const fs::path dev = P("prepared");
    EXPECT_EQ(Exit("init " + Q(dev) + " --blocks 64 --serial 1234567890 --mac 00:1A:2B:3C:4D:5E"), 0) << Err();
    struct Version {
      const char* key;
      Bytes os, boot;
    };
    const Version versions[] = {{"1", Pattern(200 * 2048, 1), Pattern(20000, 2)}, {"2", newOs_, Pattern(30000, 4)}};
    for (const Version& v : versions) {
      Put(P("os.raw"), v.os);
      Put(P("boot.raw"), v.boot);
      EXPECT_EQ(Exit("pack os " + Q(P("os.raw")) + " " + Q(Update(dev)) + " --version " + v.key), 0) << Err();
      EXPECT_EQ(Exit("pack boot " + Q(P("boot.raw")) + " " + Q(Update(dev)) + " --version " + v.key), 0) << Err();
      if (&v == &versions[0]) {  // the old one in
        EXPECT_EQ(Exit("boot " + Q(dev) + " --virtual-sleep"), 0) << Err();
      }
    }
    return dev;
  }
  fs::path CopyOf(const fs::path& dev, const std::string& name) {
    fs::remove_all(P(name));
    fs::copy(dev, P(name), fs::copy_options::recursive);
    return P(name);
  }
  // The OS image as the TOC in nand.img records it; empty when `tesk extract` refuses.
  Bytes Extracted(const fs::path& dev) {
    fs::remove(P("extracted.bin"));
    if (Exit("extract " + Q(dev) + " " + Q(P("extracted.bin"))) != 0) return {};
    return SlurpBytes(P("extracted.bin"));
  }
  static Bytes BootRegion(const fs::path& dev) {
    const Bytes img = SlurpBytes(dev / "nand.img");
    return {img.begin(), img.begin() + std::ptrdiff_t(5 * 64 * kPage)};
  }

  testing_support::TempDir tmp_;
  std::string tool_;
  const Bytes newOs_ = Pattern(300 * 2048, 3);  // whole pages: extract gives it back exactly
};

TEST_F(StoppedBootTest, KilledDuringUpdate_FolderIsAPowerCutState_NextBootEndsWithNewImage) {
  const fs::path prepared = Prepare();
  const fs::path clean = CopyOf(prepared, "clean");
  ASSERT_EQ(Exit("boot " + Q(clean) + " --virtual-sleep"), 0) << Err();
  ASSERT_EQ(Extracted(clean), newOs_);
  const std::vector<NandOp> ops = NandOps(Journal(clean));
  ASSERT_FALSE(ops.empty());
  const Bytes newBoot = BootRegion(clean);

  struct Point {
    const char* label;
    uint64_t n;  // killed right before this NAND operation
  };
  const uint64_t toc = FirstErase(ops, 5);
  const std::vector<Point> points = {
      {"boot loader half written", FirstErase(ops, 2) + 5},
      {"OS image half written", FirstErase(ops, 7) + 10},
      {"image written, old TOC still there", toc},
      {"TOC erased, not yet written", toc + 1},
      {"update done, folder removed, identity stage reading", ops.back().n},
  };
  for (const Point& p : points) {
    SCOPED_TRACE(std::string(p.label) + ": killed before NAND operation " + std::to_string(p.n));
    const fs::path dev = CopyOf(prepared, "run");
    const int raw = Tesk("boot " + Q(dev) + " --virtual-sleep --kill-before-nand-op " + std::to_string(p.n));
    ASSERT_TRUE(WIFSIGNALED(raw) && WTERMSIG(raw) == SIGKILL) << "wait status " << raw << "\n" << Err();

    // The journal holds every event up to the stop, the log every line up to it.
    const std::vector<nlohmann::json> journal = Journal(dev);
    EXPECT_EQ(NandOps(journal).size(), p.n - 1);
    std::string logged;
    for (const auto& e : journal)
      if (e.at("kind") == "DebugLog") logged += e.at("text").get<std::string>();
    EXPECT_EQ(Text(dev / "boot.log"), logged);

    // Never a removed update folder over a NAND that does not hold the new image.
    const bool folderGone = !fs::exists(Update(dev) / "R7nk_2.bin");
    if (folderGone) {
      EXPECT_EQ(Extracted(dev), newOs_) << "the update folder went before the image was in NAND";
    }
    if (p.n == ops.back().n) {
      EXPECT_TRUE(folderGone) << "this point is meant to come after the folder's removal";
    }

    ASSERT_EQ(Exit("boot " + Q(dev) + " --virtual-sleep"), 0) << Err();
    EXPECT_FALSE(fs::exists(Update(dev)));
    EXPECT_EQ(Exit("toc " + Q(dev)), 0) << "a valid TOC";
    EXPECT_EQ(Extracted(dev), newOs_);
    EXPECT_TRUE(BootRegion(dev) == newBoot) << "the new boot loader, as a clean update leaves it";
  }
}

// Each page written stands in the journal for what nand.img then holds: by its checksum, or
// with --journal-page-data by its bytes.
TEST_F(StoppedBootTest, Journal_PageWrites_ChecksumByDefaultBytesOnRequest_MatchNandImage) {
  const fs::path prepared = Prepare();
  for (const bool bytes : {false, true}) {
    SCOPED_TRACE(bytes ? "--journal-page-data" : "default");
    const fs::path dev = CopyOf(prepared, "run");
    ASSERT_EQ(Exit("boot " + Q(dev) + " --virtual-sleep" + (bytes ? " --journal-page-data" : "")), 0) << Err();
    const Bytes img = SlurpBytes(dev / "nand.img");
    // The last write of each page, unless its block was erased after it.
    std::vector<const nlohmann::json*> last(img.size() / kPage, nullptr);
    uint32_t current = 0;
    size_t writes = 0;
    const std::vector<nlohmann::json> journal = Journal(dev);
    for (const auto& e : journal) {
      if (e.at("kind") != "Ioctl" || e.at("device") != "DSK1:" || !e.at("ok").get<bool>()) continue;
      const uint32_t code = CodeOf(e);
      if (code == IOCTL_FMD_SET_SECTOR_ADDR) current = Le32Hex(e.at("input").get<std::string>());
      if (code == IOCTL_FMD_READ_SECTOR) ++current;
      if (code == IOCTL_FMD_ERASE_BLOCK) {
        const uint32_t block = Le32Hex(e.at("input").get<std::string>());
        for (uint32_t p = block * 64; p < block * 64 + 64 && p < last.size(); ++p) last[p] = nullptr;
      }
      if (code == IOCTL_FMD_WRITE_SECTOR) {
        ASSERT_LT(current, last.size());
        last[current++] = &e;
        ++writes;
        EXPECT_EQ(e.contains("input"), bytes);
        EXPECT_EQ(e.contains("page_data_crc32"), !bytes);
        EXPECT_EQ(e.contains("page_spare"), !bytes);
      }
    }
    EXPECT_GT(writes, 300u);
    size_t checked = 0;
    for (size_t p = 0; p < last.size(); ++p) {
      if (last[p] == nullptr) continue;
      const uint8_t* page = img.data() + p * kPage;
      const nlohmann::json& e = *last[p];
      if (bytes) {
        EXPECT_EQ(e.at("input").get<std::string>(), HexOf(page, kPage)) << "page " << p;
      } else {
        char crc[16];
        std::snprintf(crc, sizeof crc, "0x%08X", unsigned(crc32(0L, page, 2048)));
        EXPECT_EQ(e.at("page_data_crc32").get<std::string>(), crc) << "page " << p;
        EXPECT_EQ(e.at("page_spare").get<std::string>(), HexOf(page + 2048, 8)) << "page " << p;
      }
      ++checked;
    }
    EXPECT_GT(checked, 300u);
  }
}

// A full disk stops only the log: the chip needs no disk space of its own (nand.img is whole from
// `tesk init` on), so the boot runs to its end and says which file it could not finish.
TEST_F(StoppedBootTest, DiskFullDuringUpdate_BootRunsToItsEnd_JournalEndsAtTheLimitStatus3) {
  const fs::path prepared = Prepare();
  const fs::path dev = CopyOf(prepared, "full");
  const int raw = Tesk("boot " + Q(dev) + " --virtual-sleep --journal-page-data", "ulimit -f 200; trap '' XFSZ; ");
  ASSERT_TRUE(WIFEXITED(raw)) << raw;
  EXPECT_EQ(WEXITSTATUS(raw), 3);
  const std::string err = Err();
  EXPECT_NE(err.find("cannot write " + (dev / "journal.jsonl").string()), std::string::npos) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_LE(fs::file_size(dev / "journal.jsonl"), 200u * 512);
  EXPECT_GT(fs::file_size(dev / "journal.jsonl"), 100u * 512);
  const std::string log = Text(dev / "boot.log");
  EXPECT_EQ(log.substr(log.size() - 16), "TeskShell End \r\n") << "the log was not full";
  EXPECT_FALSE(fs::exists(Update(dev)));
  EXPECT_EQ(Extracted(dev), newOs_);

  // Both files stopped: both are named.
  const fs::path both = CopyOf(prepared, "both");
  const int tiny = Tesk("boot " + Q(both) + " --virtual-sleep", "ulimit -f 4; trap '' XFSZ; ");
  ASSERT_TRUE(WIFEXITED(tiny)) << tiny;
  EXPECT_EQ(WEXITSTATUS(tiny), 3);
  EXPECT_TRUE(Has(Err(), "cannot write " + (both / "boot.log").string() + ": " + std::strerror(EFBIG) + "; nor " +
                             (both / "journal.jsonl").string() + ": " + std::strerror(EFBIG) +
                             "; each ends where the write failed"))
      << Err();
}

// A host that cannot take a package's file is no state of the device: the boot stops there as a
// power cut, says why on standard error and exits 3; the next boot, with room, installs it.
TEST_F(StoppedBootTest, DiskFullDuringInstall_StopsAsAPowerCutStatus3_NextBootInstalls) {
  const fs::path dev = P("install");
  ASSERT_EQ(Exit("init " + Q(dev) + " --blocks 64"), 0) << Err();
  const Bytes big = Pattern(300000, 5);
  Put(Update(dev) / "APP_DATA" / "apps" / "big.dll", big);
  Put(Update(dev) / "APP_DATA" / "apps" / "LumTask.exe", "new");
  const int raw = Tesk("boot " + Q(dev) + " --virtual-sleep", "ulimit -f 200; trap '' XFSZ; ");
  ASSERT_TRUE(WIFEXITED(raw)) << raw;
  EXPECT_EQ(WEXITSTATUS(raw), 3);
  const std::string err = Err();
  EXPECT_EQ(err.rfind("tesk: the host failed CopyFileEx \\flashdisk\\R718C-Update\\APP_DATA\\apps\\big.dll", 0), 0u)
      << err;
  EXPECT_NE(err.find(std::strerror(EFBIG)), std::string::npos) << err;
  EXPECT_TRUE(Has(err, "big.dll at byte 102400:")) << "where the host stopped, not where the chunk began: " << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  const std::string log = Text(dev / "boot.log");
  EXPECT_EQ(log.find("updatefail"), std::string::npos) << "the boot went on after the host failed";
  EXPECT_EQ(log.find("TeskShell End"), std::string::npos);
  EXPECT_TRUE(fs::exists(Update(dev) / "APP_DATA" / "apps" / "big.dll"));

  ASSERT_EQ(Exit("boot " + Q(dev) + " --virtual-sleep"), 0) << Err();
  EXPECT_EQ(SlurpBytes(dev / "fs" / "NAND" / "apps" / "big.dll"), big);
  EXPECT_FALSE(fs::exists(dev / "fs" / "NAND" / "apps_bk"));
  EXPECT_FALSE(fs::exists(Update(dev)));
}

// A host that refuses the user (no write permission on fs/NAND) is no answer of the device
// either: the boot stops at the first refused change, the old applications and the update folder
// stay, and the next boot, allowed, installs.
TEST_F(StoppedBootTest, PermissionDeniedDuringInstall_StopsAsAPowerCutStatus3_NextBootInstalls) {
  // As root the permission bits count only without the override capability.
  const std::string asUser = ::geteuid() == 0 ? "setpriv --bounding-set=-dac_override,-dac_read_search " : "";
  const fs::path dev = P("denied");
  ASSERT_EQ(Exit("init " + Q(dev) + " --blocks 64"), 0) << Err();
  const std::string oldMain = Text(dev / "fs" / "NAND" / "APPS" / "LumTask.exe");
  Put(Update(dev) / "APP_DATA" / "apps" / "LumTask.exe", "new");
  fs::permissions(dev / "fs" / "NAND", fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                  fs::perm_options::remove);
  const int raw = Tesk("boot " + Q(dev) + " --virtual-sleep", "", asUser);
  fs::permissions(dev / "fs" / "NAND", fs::perms::owner_write, fs::perm_options::add);
  ASSERT_TRUE(WIFEXITED(raw)) << raw;
  EXPECT_EQ(WEXITSTATUS(raw), 3) << Err();
  EXPECT_TRUE(Has(Err(), std::strerror(EACCES))) << Err();
  EXPECT_TRUE(Has(Err(), "the boot stopped there as at a power cut")) << Err();
  EXPECT_EQ(Text(dev / "fs" / "NAND" / "APPS" / "LumTask.exe"), oldMain);
  EXPECT_TRUE(fs::exists(Update(dev) / "APP_DATA" / "apps" / "LumTask.exe")) << "the update folder was removed";

  ASSERT_EQ(Exit("boot " + Q(dev) + " --virtual-sleep"), 0) << Err();
  EXPECT_EQ(Text(dev / "fs" / "NAND" / "apps" / "LumTask.exe"), "new");
  EXPECT_FALSE(fs::exists(Update(dev)));
}

// A log that cannot be written at all is found before the shell runs, not after the update.
TEST_F(StoppedBootTest, UnwritableLog_RefusedBeforeTheBoot_NothingChanged) {
  const fs::path dev = CopyOf(Prepare(), "unwritable");
  fs::remove(dev / "boot.log");
  fs::create_directory(dev / "boot.log");
  const Bytes nandBefore = SlurpBytes(dev / "nand.img");
  EXPECT_EQ(Exit("boot " + Q(dev) + " --virtual-sleep"), 3);
  EXPECT_NE(Err().find("cannot write " + (dev / "boot.log").string()), std::string::npos) << Err();
  EXPECT_TRUE(fs::exists(Update(dev) / "R7nk_2.bin"));
  EXPECT_TRUE(SlurpBytes(dev / "nand.img") == nandBefore);
}

}  // namespace
