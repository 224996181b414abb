// A device folder holding what no device's media can: every command that boots or checks it
// refuses it with status 3 before it writes anything, names what it found and says how to
// replace it; what a link leads to stays whole. The hardware's own files must be files: a fifo
// in their place is refused at once, never waited on.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "support/support.h"
#include "support/tool_files.h"

namespace {

namespace fs = std::filesystem;
using testing_support::Has;
using testing_support::Put;
using testing_support::Slurp;
using testing_support::ToolRun;

// Every entry below a folder, links not followed: its kind and, for a file, its bytes.
std::map<std::string, std::string> Tree(const fs::path& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const fs::file_status st = it->symlink_status();
    const std::string rel = fs::relative(it->path(), dir).string();
    if (fs::is_symlink(st)) out[rel] = "-> " + fs::read_symlink(it->path()).string();
    else if (fs::is_regular_file(st)) out[rel] = Slurp(it->path());
    else out[rel] = "kind " + std::to_string(int(st.type()));
  }
  return out;
}

void MakeSocket(const fs::path& p) {
  const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(s, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  ASSERT_LT(p.string().size(), sizeof a.sun_path);
  std::strcpy(a.sun_path, p.c_str());
  ASSERT_EQ(::bind(s, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
  ::close(s);
}

class DeviceFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tool = std::getenv("TESK_TOOL");
    tool_ = tool != nullptr ? tool : "";
    if (tool_.empty() || !fs::exists(tool_)) FAIL() << "TESK_TOOL does not name the tesk program";
    dev_ = tmp_.path() / "dev";
    outside_ = tmp_.path() / "outside";
    ASSERT_EQ(Tesk("init " + Q(dev_) + " --blocks 16 --serial 1234567890 --mac 00:1A:2B:3C:4D:5E").status, 0);
    Put(outside_ / "keep.wav", "outside");
    // An update the device would take, so that a boot that ran would change the device.
    Put(Update() / "APP_DATA" / "sound" / "new.wav", "new sound");
  }

  // A command that hangs ends after a minute with 124, which no case expects.
  ToolRun Tesk(const std::string& args) {
    return testing_support::RunCommand("timeout 60 '" + tool_ + "' " + args, tmp_.path());
  }

  fs::path Update() const { return dev_ / "fs" / "flashdisk" / "R718C-Update"; }
  static std::string Q(const fs::path& p) { return "'" + p.string() + "'"; }

  testing_support::TempDir tmp_;
  std::string tool_;
  fs::path dev_, outside_;
};

// Each entry, under every command that boots or checks the device: status 3, the entry named,
// the way to replace it told, and neither the device folder nor what lies outside it changed.
TEST_F(DeviceFilesTest, ForeignEntry_EveryBootAndCheck_RefusedBeforeAnythingIsWritten) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& dev, const fs::path& outside)> plant;
    const char* named;  // in the message
    bool updateInDevice = true;  // the update folder lies in the device folder (else it is a plain folder)
  };
  const std::vector<Case> cases = {
      {"link out of the update folder into \\windows",
       [](const fs::path& d, const fs::path&) {
         fs::create_directory_symlink("../../../windows", d / "fs/flashdisk/R718C-Update/APP_DATA/snd");
       },
       "flashdisk/R718C-Update/APP_DATA/snd (a symbolic link to ../../../windows)"},
      {"link to a file outside the device",
       [](const fs::path& d, const fs::path& o) { fs::create_symlink(o / "keep.wav", d / "fs/windows/keep.wav"); },
       "windows/keep.wav (a symbolic link to "},
      {"fifo", [](const fs::path& d, const fs::path&) { ASSERT_EQ(::mkfifo((d / "fs/NAND/pipe").c_str(), 0644), 0); },
       "NAND/pipe (a fifo)"},
      {"socket", [](const fs::path& d, const fs::path&) { MakeSocket(d / "fs/sock"); }, "sock (a socket)"},
      {"file with a second name outside",
       [](const fs::path& d, const fs::path& o) { fs::create_hard_link(o / "keep.wav", d / "fs/NAND/keep.wav"); },
       "NAND/keep.wav (a file with 2 names (a hard link))"},
      {"fs/ itself a link",
       [](const fs::path& d, const fs::path& o) {
         fs::rename(d / "fs", o / "fs");
         fs::create_directory_symlink(o / "fs", d / "fs");
       },
       "fs is a symbolic link", false},
  };
  const std::vector<std::string> commands = {"verify {dev}", "boot {dev}", "check {dev}", "check {update}",
                                             "sweep faults {dev}", "sweep power {dev}"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dev_ / "boot.log");
    c.plant(dev_, outside_);
    const auto device = Tree(dev_), outside = Tree(outside_);
    const std::string nand = Slurp(dev_ / "nand.img");
    for (std::string command : commands) {
      SCOPED_TRACE(command);
      if (!c.updateInDevice && Has(command, "{update}")) continue;
      command.replace(command.find('{'), command.find('}') - command.find('{') + 1,
                      Has(command, "{dev}") ? Q(dev_) : Q(Update()));
      const ToolRun r = Tesk(command);
      EXPECT_EQ(r.status, 3) << r.out << r.err;
      EXPECT_TRUE(Has(r.err, c.named)) << r.err;
      EXPECT_TRUE(Has(r.err, "a copy")) << r.err;
      EXPECT_EQ(Tree(dev_), device);
      EXPECT_EQ(Tree(outside_), outside);
      EXPECT_TRUE(Slurp(dev_ / "nand.img") == nand);
    }
    EXPECT_FALSE(fs::exists(dev_ / "boot.log"));
    // Taken away, the device boots again.
    if (fs::is_symlink(dev_ / "fs")) {
      fs::remove(dev_ / "fs");
      fs::rename(outside_ / "fs", dev_ / "fs");
    }
    std::error_code ec;
    for (const char* p : {"fs/flashdisk/R718C-Update/APP_DATA/snd", "fs/windows/keep.wav", "fs/NAND/pipe", "fs/sock",
                          "fs/NAND/keep.wav"})
      fs::remove(dev_ / p, ec);
    EXPECT_EQ(Tesk("verify " + Q(dev_)).status, 0);
  }
  EXPECT_EQ(Tesk("boot " + Q(dev_)).status, 0);
  EXPECT_EQ(Slurp(dev_ / "fs/NAND/sound/new.wav"), "new sound");
}

TEST_F(DeviceFilesTest, ManyForeignEntries_TheFirstFewNamedAndTheRestCounted) {
  for (int i = 0; i < 8; ++i)
    fs::create_symlink("../windows", dev_ / "fs" / "NAND" / ("link" + std::to_string(i)));
  const ToolRun r = Tesk("verify " + Q(dev_));
  EXPECT_EQ(r.status, 3);
  EXPECT_TRUE(Has(r.err, "holds 8 entries")) << r.err;
  EXPECT_TRUE(Has(r.err, "NAND/link0 (a symbolic link to ../windows), NAND/link1")) << r.err;
  EXPECT_TRUE(Has(r.err, "NAND/link4 (a symbolic link to ../windows) and 3 more")) << r.err;
  EXPECT_FALSE(Has(r.err, "link5")) << r.err;
}

// The hardware's files: a fifo in place of either is refused at once by every command that
// reads it, a link to a regular file serves.
TEST_F(DeviceFilesTest, HardwareFileNotAFile_RefusedAtOnce) {
  const std::vector<std::string> commands = {"toc {dev}",  "map {dev}",  "check {dev}",
                                             "boot {dev}", "verify {dev}", "extract {dev} {out}"};
  for (const char* file : {"nand.img", "device.toml"}) {
    SCOPED_TRACE(file);
    fs::rename(dev_ / file, tmp_.path() / file);
    ASSERT_EQ(::mkfifo((dev_ / file).c_str(), 0644), 0);
    for (std::string command : commands) {
      SCOPED_TRACE(command);
      command.replace(command.find("{dev}"), 5, Q(dev_));
      if (Has(command, "{out}")) command.replace(command.find("{out}"), 5, Q(tmp_.path() / "os.bin"));
      const ToolRun r = Tesk(command);
      EXPECT_EQ(r.status, 3) << r.out << r.err;
      EXPECT_TRUE(Has(r.err, (dev_ / file).string() + " is a fifo: it must be a regular file")) << r.err;
    }
    fs::remove(dev_ / file);
    fs::create_symlink(tmp_.path() / file, dev_ / file);
    EXPECT_EQ(Tesk("toc " + Q(dev_)).status, 0);
  }
}

}  // namespace
