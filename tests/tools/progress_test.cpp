// Long work shows how far it is on a terminal, and nowhere else; what a sweep prints on a
// terminal fits 100 columns. A terminal is a pseudo-terminal that script(1) opens.
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "support/support.h"
#include "support/tool_files.h"
#include "tools/sweep.h"
#include "tools/sweep_report.h"

namespace {

namespace fs = std::filesystem;
using testing_support::Slurp;
using testing_support::Has;

// The lines as a terminal shows them: what a carriage return went back over is drawn over.
std::vector<std::string> Screen(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  // A terminal ends lines with "\r\n". getline removes the newline, so the carriage returns at the
  // end are dropped first; otherwise the search below would find them and leave an empty line.
  for (std::string line; std::getline(in, line);) {
    while (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t cr = line.rfind('\r');
    if (cr != std::string::npos) line = line.substr(cr + 1);
    // "\033[K" is 3 bytes and clears to the end of the line, taking no column itself. For example,
    // "\r\033[Kinit: 1 of 3\r\033[Kmade device\r" comes out as "made device".
    if (line.rfind("\033[K", 0) == 0) line = line.substr(3);
    out.push_back(line);
  }
  return out;
}

// Counts bytes, which equal columns for plain ASCII text. No lines give 0.
size_t Widest(const std::vector<std::string>& lines) {
  size_t widest = 0;
  for (const std::string& l : lines) widest = std::max(widest, l.size());
  return widest;
}

class ProgressTest : public ::testing::Test {
 protected:
  // A fatal failure or a skip here keeps the test body from running. A missing tool is a failure,
  // since nothing could be tested, while a host without script(1) just skips.
  void SetUp() override {
    const char* tool = std::getenv("TESK_TOOL");
    tool_ = tool != nullptr ? tool : "";
    if (tool_.empty() || !fs::exists(tool_)) FAIL() << "TESK_TOOL does not name the tesk program";
    if (std::system("command -v script >/dev/null") != 0) GTEST_SKIP() << "script(1) is not installed";
  }

  // On a terminal: standard output and error both on it, as a person runs the command.
  std::string OnTerminal(const std::string& args) {
    const fs::path out = tmp_.path() / "terminal";
    // Of the options, -q drops script's own messages, -f flushes as it goes, -e passes on the exit
    // status and -c gives the command. The typescript goes to /dev/null, and the session is read
    // from script's standard output. `args` sits inside double quotes and is parsed by a second
    // shell, so it must hold no double quotes.
    const std::string cmd = "script -qfec \"'" + tool_ + "' " + args + "\" /dev/null >'" + out.string() + "' 2>&1";
    (void)std::system(cmd.c_str());
    return Slurp(out);
  }

  // Into files: what each stream got.
  std::pair<std::string, std::string> Piped(const std::string& args) {
    // Neither stream is a terminal here. The exit status is dropped, so callers judge by the text.
    const fs::path out = tmp_.path() / "out", err = tmp_.path() / "err";
    (void)std::system(("'" + tool_ + "' " + args + " >'" + out.string() + "' 2>'" + err.string() + "'").c_str());
    return {Slurp(out), Slurp(err)};
  }

  // Callers put this into commands mostly without quotes, so names should hold no spaces.
  std::string P(const std::string& name) const { return (tmp_.path() / name).string(); }

  testing_support::TempDir tmp_;
  std::string tool_;
};

TEST_F(ProgressTest, Init_OnATerminal_ProgressLineDrawnInPlaceThenCleared) {
  const std::string shown = OnTerminal("init " + P("dev") + " --blocks 3000");
  // Each drawing returns to the start of the line and clears it before writing. Block 1 of 3000 is
  // 0.03 percent, shown as 0.
  EXPECT_TRUE(Has(shown, "\r\033[Kinit: writing " + P("dev") + "/nand.img: 1 of 3000 blocks (0 %)")) << shown;
  // The result must follow the clearing directly, or it would be printed after the last progress
  // text on the same line.
  EXPECT_TRUE(Has(shown, "3000 of 3000 blocks (100 %)\r\033[Kmade device ")) << "cleared before the result: " << shown;

  const auto [out, err] = Piped("init " + P("other") + " --blocks 3000");
  EXPECT_EQ(err, "") << "no progress where no one watches";
  EXPECT_EQ(out, "made device " + P("other") + ": 3000 blocks, TOC page erased\n");
}

TEST_F(ProgressTest, Sweep_OnATerminal_ProgressAndTablesWithin100ColumnsElsewhereLinesWhole) {
  // A long device path makes the replay commands long.
  const std::string dev = P(std::string(70, 'd'));
  ASSERT_EQ(std::system(("'" + tool_ + "' init '" + dev + "' --blocks 16 >/dev/null").c_str()), 0);
  for (const char* kind : {"faults", "power"}) {
    SCOPED_TRACE(kind);
    // The same sweep is run on a terminal and then into files, so the two outputs differ by where
    // they go and not by what was swept.
    const std::string shown = OnTerminal(std::string("sweep ") + kind + " " + dev);
    EXPECT_TRUE(Has(shown, std::string("\r\033[K") + kind + ": 1 of ")) << shown;
    EXPECT_LE(Widest(Screen(shown)), 100u) << shown;

    const auto [out, err] = Piped(std::string("sweep ") + kind + " " + dev);
    EXPECT_EQ(err, "");
    EXPECT_FALSE(Has(out, "\r"));
    // The first line names the device, whose folder name alone has 70 characters, and it must be
    // over 100 long to show that nothing was wrapped.
    const std::string first = out.substr(0, out.find('\n'));
    EXPECT_GT(first.size(), 100u) << "a long line stays whole for a script: " << out;
    EXPECT_TRUE(Has(first, dev + ": ")) << first;
  }
}

// The tables themselves, at any width a terminal asks for, with every kind of long line in them.
TEST(SweepTableTest, Tables_GivenAWidth_EveryLineFitsAndNoWordIsLost) {
  // 17 + 60 = 77 characters. With the 22 of "    replay: tesk boot " in front that makes 99, so
  // the options after it pass column 100 and the line has to be broken.
  const std::string dev = "/a/device/folder/" + std::string(60, 'x');
  // Results filled in by hand, so the tables can be tested without a device or a sweep.
  tesk::sweep::FaultSweep f;
  f.rows.push_back({sim::Fault::NandWrite, 12, 13, 12, 4});
  f.ends["OS image"]["new image recorded"] = 13;
  f.hazards["OS image: old image recorded over partly rewritten blocks"] = 3;
  f.misses.push_back({"nand-write:4", "no line tells of the failed call; the TOC names an image that is not there",
                      "--fail nand-write:4"});
  tesk::sweep::PowerSweep p;
  p.operations = 80;
  p.afterCut["applications (\\NAND\\apps)"]["new and proven, the old ones still under the backup name"] = 7;
  p.hazards["applications (\\NAND\\apps): old under the backup name"] = 2;
  p.misses.push_back({"power cut 17", "identity did not survive", "--power-cut 17"});

  // Splits at any white space and keeps the order, so line breaks and indents do not count. A word
  // that is lost, repeated or cut in two does.
  auto words = [](const std::string& text) {
    std::istringstream in(text);
    return std::vector<std::string>{std::istream_iterator<std::string>(in), std::istream_iterator<std::string>()};
  };
  // Both tables get the same signature, taking just the width, so one loop can test them. The
  // lambdas refer to `f`, `p` and `dev`, which outlive them here.
  const std::vector<std::function<std::string(size_t)>> tables = {
      [&](size_t width) { return tesk::sweep::FaultTable(f, dev, width); },
      [&](size_t width) { return tesk::sweep::PowerTable(p, dev, width); }};
  for (const auto& table : tables) {
    // Width 0 means no limit. This text is the reference for the words that the fitted table must
    // keep.
    const std::string whole = table(0);
    EXPECT_TRUE(Has(whole, "    replay: tesk boot " + dev + " --")) << "without a width each line stays whole";
    for (const size_t width : {100u}) {
      SCOPED_TRACE(width);
      const std::string fitted = table(width);
      std::istringstream in(fitted);
      for (std::string line; std::getline(in, line);) EXPECT_LE(line.size(), width) << line;
      EXPECT_EQ(words(fitted), words(whole));
    }
  }
}

}  // namespace
