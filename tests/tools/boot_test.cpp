// `tesk boot` run as a program on device folders made by `tesk init`.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "support/support.h"
#include "support/tool_files.h"

namespace {

namespace fs = std::filesystem;
using testing_support::Lines;
using testing_support::Slurp;
using Result = testing_support::ToolRun;

// Runs the tesk program through the shell on device folders in a temporary directory and judges it
// from outside, by exit status, captured output and the files left behind. The program's path
// comes from TESK_TOOL, and the fatal failure in SetUp keeps a test body from running when that
// names nothing. MakeDevice and the boots both go through Tesk and share tmp_, so what init writes
// there is what the next command opens.
class BootCommandTest : public ::testing::Test {
 protected:
  BootCommandTest() {
    // getenv gives null for an unset variable, and a std::string must not be built from null; the
    // empty string stands in and SetUp rejects it.
    const char* tool = std::getenv("TESK_TOOL");
    tool_ = tool != nullptr ? tool : "";
  }
  void SetUp() override {
    if (tool_.empty() || !fs::exists(tool_)) FAIL() << "TESK_TOOL does not name the tesk program";
  }

  // The arguments reach the shell as written, so callers quote their paths. Each call overwrites
  // the same two capture files, but the Result keeps its own text.
  Result Tesk(const std::string& args) {
    const fs::path outFile = tmp_.path() / "stdout.txt", errFile = tmp_.path() / "stderr.txt";
    const std::string cmd = "'" + tool_ + "' " + args + " >'" + outFile.string() + "' 2>'" + errFile.string() + "'";
    Result r;
    const int raw = std::system(cmd.c_str());
    // system() returns a wait status, not an exit code; -1 marks a shell that did not exit
    // normally and matches no status expected here.
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    r.out = Slurp(outFile);
    r.err = Slurp(errFile);
    return r;
  }

  // A device from `tesk init` with an identity and a small chip.
  fs::path MakeDevice() {
    const fs::path dev = tmp_.path() / "device";
    const Result r = Tesk("init '" + dev.string() + "' --blocks 64 --serial 1234567890 --mac 00:1A:2B:3C:4D:5E");
    // ASSERT_EQ needs a function returning void, so a failed init is recorded here and the test
    // goes on.
    EXPECT_EQ(r.status, 0) << r.err;
    return dev;
  }

  testing_support::TempDir tmp_;
  std::string tool_;
};

TEST_F(BootCommandTest, Boot_FreshDevice_StartEndNoSoundModeOffMainApplicationStarted) {
  const fs::path dev = MakeDevice();
  const Result r = Tesk("boot '" + dev.string() + "'");
  ASSERT_EQ(r.status, 0) << r.err;

  EXPECT_NE(r.out.find("log      TeskShell Start "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("log      TeskShell End \n"), std::string::npos) << r.out;
  // rfind from position 0 matches only at the start, so "sound" later in a line is allowed.
  for (const auto& line : Lines(r.out)) EXPECT_NE(line.rfind("sound", 0), 0u) << line;
  EXPECT_NE(r.out.find("program  \\NAND\\APPS\\LumTask.exe started\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("restart requested: no\n"), std::string::npos);
  EXPECT_NE(r.out.find("update mode: off"), std::string::npos);
  EXPECT_NE(r.out.find("stdout   device = eh, control = 1h\n"), std::string::npos);

  const std::string log = Slurp(dev / "boot.log");
  EXPECT_EQ(log.rfind("TeskShell Start ", 0), 0u) << log;
  // The closing text takes 16 bytes: 14 for "TeskShell End " with its space, 2 for CR LF.
  EXPECT_GE(log.size(), 16u);
  EXPECT_EQ(log.substr(log.size() - 16), "TeskShell End \r\n") << "line ends are kept as logged";

  const std::vector<std::string> journal = Lines(Slurp(dev / "journal.jsonl"));
  ASSERT_FALSE(journal.empty());
  bool started = false;
  for (const auto& j : journal) {
    EXPECT_TRUE(j.front() == '{' && j.back() == '}') << j;
    // Both texts must stand in the same journal line; |= keeps an earlier match.
    started |= j.find("\"kind\":\"ProgramStart\"") != std::string::npos &&
               j.find("LumTask.exe") != std::string::npos;
  }
  EXPECT_TRUE(started);
  // What the boot changed stays: the identity stage made the system-information file.
  EXPECT_EQ(Slurp(dev / "fs" / "NAND" / "K3_1234567890.sys"), std::string("\x00\x1A\x2B\x3C\x4D\x5E", 6));
}

TEST_F(BootCommandTest, Boot_BootKeyOption_OverridesDeviceAndStartsFunctionTest) {
  const fs::path dev = MakeDevice();
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // boot.
  std::ofstream(dev / "fs" / "windows" / "R718CFunctionTest.exe") << "factory";
  const Result r = Tesk("boot '" + dev.string() + "' --boot-key 0x10 --virtual-sleep");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("program  \\windows\\R718CFunctionTest.exe started\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("TeskShell End"), std::string::npos);
  EXPECT_NE(r.out.find("application flag: not sent\n"), std::string::npos);
}

TEST_F(BootCommandTest, Boot_UnusableDeviceFolder_OneLineMessageAndNonZero) {
  struct Case {
    const char* label;
    std::string prepare;  // what to break in a fresh device ("" = no folder at all)
  };
  const std::vector<Case> cases = {{"no folder", ""},
                                   {"no device.toml", "device.toml"},
                                   {"short nand.img", "nand.img"},
                                   {"no nand.img", "no nand.img"}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.label);
    // Clears the previous case's damage; a missing folder is no error, so the first case passes
    // here too.
    fs::remove_all(tmp_.path() / "device");
    fs::path dev = tmp_.path() / "device";
    if (!tc.prepare.empty()) {
      dev = MakeDevice();
      if (tc.prepare == "device.toml") fs::remove(dev / "device.toml");
      // Leaves a single raw page of a 64-block chip: the file exists but is too short.
      if (tc.prepare == "nand.img") fs::resize_file(dev / "nand.img", 2056);
      if (tc.prepare == "no nand.img") fs::remove(dev / "nand.img");
    }
    const Result r = Tesk("boot '" + dev.string() + "'");
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err.rfind("tesk: ", 0), 0u) << r.err;
    EXPECT_EQ(Lines(r.err).size(), 1u) << r.err;
    EXPECT_EQ(r.out.find("TeskShell Start"), std::string::npos) << "nothing booted";
    if (tc.prepare == "no nand.img") {
      EXPECT_NE(r.err.find("nand.img is missing"), std::string::npos) << r.err;
      EXPECT_NE(r.err.find("`tesk init`"), std::string::npos) << r.err;
      EXPECT_FALSE(fs::exists(dev / "nand.img")) << "not taken for an erased chip and saved";
    }
  }
}

}  // namespace
