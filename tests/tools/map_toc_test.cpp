// `tesk map` and `tesk toc --json`, run as a person or a script would: the cells the map draws
// for each block, its SVG, and the TOC document read back with the JSON library.
#include <sys/wait.h>

#include <nlohmann/json.hpp>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/support.h"
#include "support/tool_files.h"

namespace {

namespace fs = std::filesystem;
using testing_support::ToolRun;
using testing_support::Slurp;
using testing_support::Lines;
using nlohmann::json;

// Replaces the file's whole content. The folder must already exist, since ofstream creates none.
void Put(const fs::path& file, const std::string& bytes) {
  std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

// The standard fixes the sequence of mt19937, so a seed gives the same bytes on every run. Each
// byte is the low eight bits of one draw.
std::string Pattern(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string b(n, '\0');
  for (auto& x : b) x = char(rng());
  return b;
}

// The map's cells in block order, read from its rows ("  64  oooo... ...."); each row's label
// must be its first block.
std::string Cells(const std::string& out) {
  // A row is a number, exactly two spaces, then cells that begin with something other than a
  // space. Lines of another shape, such as the legend's, are passed over.
  static const std::regex row(R"(^ *(\d+)  ([^ ].*)$)");
  std::string cells;
  for (const auto& line : Lines(out)) {
    std::smatch m;
    if (!std::regex_match(line, m, row)) continue;
    // The cells collected so far must equal the row's label: a row labelled 64 has to follow 64
    // cells. A row that is lost or printed twice shows up here.
    EXPECT_EQ(std::stoul(m[1]), cells.size()) << line;
    for (char c : m[2].str())
      if (c != ' ') cells += c;
  }
  return cells;
}

// The legend's count for a cell character ("  O  OS image ...   3").
int LegendCount(const std::string& out, char cell) {
  // The cells . and + are operators in a regular expression and need a backslash. A letter must
  // not get one, since \b means a word boundary and b is a cell too.
  const std::string c = std::isalnum(static_cast<unsigned char>(cell)) ? std::string(1, cell) : std::string("\\") + cell;
  // The count is the last number on the line; the space required before it keeps the greedy part
  // from taking its first digits.
  const std::regex entry("^  " + c + "  .* +(\\d+)$");
  for (const auto& line : Lines(out)) {
    std::smatch m;
    if (std::regex_match(line, m, entry)) return std::stoi(m[1]);
  }
  // No legend line for the cell. This differs from a line that counts 0, which the tests also
  // expect.
  return -1;
}

class MapTocTest : public ::testing::Test {
 protected:
  // Runs the tool through the shell and returns its status and both outputs. The arguments are
  // shell text, so paths in them go through Q. Each call overwrites the two files, which is why
  // their content is copied into the result.
  ToolRun Tesk(const std::string& args, const std::string& env = "") {
    const char* tool = std::getenv("TESK_TOOL");
    if (tool == nullptr) {
      // FAIL would return without a value, which does not compile in a function with a result.
      ADD_FAILURE() << "TESK_TOOL is not set (CTest sets it to the built tesk)";
      return {};
    }
    const fs::path out = tmp_.path() / "stdout", err = tmp_.path() / "stderr";
    const std::string cmd =
        env + " '" + tool + "' " + args + " >'" + out.string() + "' 2>'" + err.string() + "'";
    const int rc = std::system(cmd.c_str());
    ToolRun r;
    // -1 marks a run that did not exit normally, and matches none of the statuses the tests
    // expect.
    r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    r.out = Slurp(out);
    r.err = Slurp(err);
    return r;
  }
  fs::path P(const std::string& name) const { return tmp_.path() / name; }
  fs::path Dev() const { return P("dev"); }
  // Single quotes keep spaces and other special characters in a path from the shell. The path must
  // not contain a single quote itself.
  static std::string Q(const fs::path& p) { return "'" + p.string() + "'"; }

  void Init(const std::string& args) {
    const ToolRun r = Tesk("init " + Q(Dev()) + " " + args);
    ASSERT_EQ(r.status, 0) << r.err;
  }
  void SetToml(const std::string& line, const std::string& with) {
    std::string toml = Slurp(Dev() / "device.toml");
    // Searching with both newlines finds only a whole line, not the end or the beginning of a
    // longer one. The replacement starts at at + 1 and so leaves both newlines in place.
    const size_t at = toml.find("\n" + line + "\n");
    ASSERT_NE(at, std::string::npos) << line;
    toml.replace(at + 1, line.size(), with);
    Put(Dev() / "device.toml", toml);
  }
  // One byte of nand.img, page by page as stored (2048 data bytes, then 8 spare bytes).
  void Poke(uint32_t page, uint32_t offset, char byte) {
    // Opening for reading as well as writing keeps the rest of the image; an output stream alone
    // would empty it.
    std::fstream f(Dev() / "nand.img", std::ios::binary | std::ios::in | std::ios::out);
    // The last spare byte of block 40 is page 40 * 64 + 63 = 2623, offset 2055: 2623 * 2056 + 2055
    // = 5394943, one less than where block 41 starts.
    f.seekp(std::streamoff(page) * 2056 + offset);
    f.put(byte);
    ASSERT_TRUE(f.good());
  }

  // A 70-block device after an update boot: block 7 reserved, 8 factory-bad, 10 with status
  // 0x4 (nothing to the writer), 12 bad by status only. The 147-page image lands in 6, 9, 10.
  void MakeUpdatedDevice() {
    Init("--blocks 70 --bad 8 --serial 1234567890 --mac 00:1A:2B:3C:4D:5E");
    // Both edits come before the boot, so that the writer meets these marks when it places the
    // image.
    SetToml("reserved = []", "reserved = [7]");
    SetToml("status = {}", "status = { 10 = 0x4, 12 = 0x2 }");
    // 300000 bytes fill 146 pages of 2048 and part of another, hence 147 pages. At 64 pages a
    // block, that takes three blocks.
    Put(P("nk.raw"), Pattern(300000, 1));
    Put(P("eboot.raw"), Pattern(30000, 2));
    const fs::path update = Dev() / "fs" / "flashdisk" / "R718C-Update";
    ASSERT_EQ(Tesk("pack os " + Q(P("nk.raw")) + " " + Q(update) + " --version 140416").status, 0);
    ASSERT_EQ(Tesk("pack boot " + Q(P("eboot.raw")) + " " + Q(update) + " --version 140416").status, 0);
    const ToolRun boot = Tesk("boot " + Q(Dev()) + " --virtual-sleep");
    ASSERT_EQ(boot.status, 0) << boot.err;
    // The log line proves that the writer used block 10 in spite of its status 0x4, which the maps
    // below rely on.
    ASSERT_NE(boot.out.find("NandWriteBlock: 10 block"), std::string::npos) << boot.out;
  }

  testing_support::TempDir tmp_;
};

// n cells of one kind.
std::string Many(size_t n, char c) { return std::string(n, c); }

TEST_F(MapTocTest, Map_FreshDevice_BootAndTocBlocksAndWhatTheTocPlaces) {
  struct Case {
    const char* label;
    const char* init;
    std::string cells;
    const char* toc;  // in the line about the TOC
  };
  // Both rows add up to the 70 blocks: five for the boot loader, one for the TOC, three more, bad
  // block 9, and 60 behind it. The 24576 pages of the default TOC would take 384 blocks, so the
  // image's range ends at the last block, 69.
  const std::vector<Case> cases = {
      {"no identity: the TOC page stays erased", "--blocks 70 --bad 9",
       "bbbbbt..." + std::string("X") + Many(60, '.'), "TOC refused by the shell"},
      // The default TOC records 24576 pages: the device takes the whole chip for its image.
      {"identity: the default TOC", "--blocks 70 --bad 9 --serial 1234567890 --mac 00:1A:2B:3C:4D:5E",
       "bbbbbTooo" + std::string("X") + Many(60, 'o'), "TOC slot 3: nk.bin, 24576 pages, in blocks 6 to 69"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // init is given a new folder in each case; removing one that does not exist yet is no error.
    fs::remove_all(Dev());
    Init(c.init);
    const ToolRun r = Tesk("map " + Q(Dev()));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Cells(r.out), c.cells) << r.out;
    EXPECT_NE(r.out.find(c.toc), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find('\033'), std::string::npos) << "no colour into a file";
    for (const auto& line : Lines(r.out)) EXPECT_LE(line.size(), 80u) << line;
  }
}

TEST_F(MapTocTest, Map_AfterUpdateBoot_ImageBlocksAsWriterSkipsAndStrayData) {
  MakeUpdatedDevice();
  // Data where no image accounts for it, seen only in a block's last page: spare, then data.
  Poke(40 * 64 + 63, 2048 + 7, '\0');
  Poke(41 * 64 + 63, 2047, '\0');
  // Erased NAND reads as 0xFF, so a single zero byte is enough to make a block count as written.
  // Block 40 has it in the last spare byte and block 41 in the last data byte.
  const ToolRun r = Tesk("map " + Q(Dev()));
  ASSERT_EQ(r.status, 0) << r.err;
  // Page 0 of block 6 is still erased: only a look at every page calls the block written.
  EXPECT_EQ(Cells(r.out), "BBBBBTORXOO.X" + Many(27, '.') + "++" + Many(28, '.')) << r.out;
  // The range runs from the first to the last block used, so it includes 7 and 8, which the cells
  // show as R and X.
  EXPECT_NE(r.out.find("TOC slot 3: nk.bin, 147 pages, in blocks 6 to 10\n"), std::string::npos) << r.out;
  // The counts add up to 70. The zeros matter as well: the legend must list those kinds, since a
  // missing line would give -1. The 56 free blocks are 11, 13 to 39 and 42 to 69.
  const std::map<char, int> counts = {{'B', 5}, {'b', 0}, {'T', 1}, {'t', 0}, {'O', 3},
                                      {'o', 0}, {'+', 2}, {'.', 56}, {'X', 2}, {'R', 1}};
  for (const auto& [cell, n] : counts) EXPECT_EQ(LegendCount(r.out, cell), n) << cell;
}

TEST_F(MapTocTest, Map_Colour_OnATerminalUnlessNoColorOrWhenAskedAndSameCells) {
  Init("--blocks 70 --bad 9");
  const ToolRun plain = Tesk("map " + Q(Dev()));
  const ToolRun asked = Tesk("map " + Q(Dev()) + " --color always");
  ASSERT_EQ(asked.status, 0) << asked.err;
  EXPECT_NE(asked.out.find("\033[1;97;41mX\033[0m"), std::string::npos) << "the bad block on red";
  // With the colour sequences taken out, the text must equal the plain map byte for byte, so
  // colour changes neither cells nor layout.
  EXPECT_EQ(std::regex_replace(asked.out, std::regex("\033\\[[0-9;]*m"), ""), plain.out);
  EXPECT_EQ(Tesk("map " + Q(Dev()) + " --color sometimes").status, 2);

  // On a terminal (script(1) gives the command one): colour unless NO_COLOR says otherwise.
  if (std::system("command -v script >/dev/null") != 0) GTEST_SKIP() << "no script(1) for a terminal";
  struct Case {
    const char* env;
    const char* options;
    bool colour;
  };
  // An empty NO_COLOR counts as not set, and an explicit --color wins over the variable.
  for (const Case& c : std::vector<Case>{{"", "", true},
                                         {"NO_COLOR=1", "", false},
                                         {"NO_COLOR=", "", true},
                                         {"", "--color never", false},
                                         {"NO_COLOR=1", "--color always", true}}) {
    SCOPED_TRACE(std::string(c.env) + " " + c.options);
    const std::string tool = std::getenv("TESK_TOOL");
    const fs::path out = P("terminal");
    // script runs the command on a terminal of its own and passes the output on to the file; -e
    // hands back the command's exit status, so a failing map is noticed. The double quotes hold
    // the whole command and the single quotes the paths inside it.
    const std::string cmd = std::string("env ") + c.env + " script -qec \"'" + tool + "' map " + Q(Dev()) + " " +
                            c.options + "\" /dev/null >" + Q(out);
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    EXPECT_EQ(Slurp(out).find('\033') != std::string::npos, c.colour);
  }
}

TEST_F(MapTocTest, MapSvg_WrittenWithLegendAndRefusedOverAnExistingFile) {
  MakeUpdatedDevice();
  const fs::path svg = P("chip.svg");
  const ToolRun r = Tesk("map " + Q(Dev()) + " --svg " + Q(svg));
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string text = Slurp(svg);
  // rfind with position 0 can match only at the very start, so this tests a prefix.
  EXPECT_EQ(text.rfind("<?xml", 0), 0u);
  EXPECT_NE(text.find("<svg xmlns=\"http://www.w3.org/2000/svg\""), std::string::npos);
  // The closing tag as the last bytes shows that the file was written to its end.
  EXPECT_EQ(text.substr(text.size() - 7), "</svg>\n");
  EXPECT_NE(text.find("TOC slot 3: nk.bin, 147 pages, in blocks 6 to 10"), std::string::npos);
  for (const char* legend : {"B  boot loader (blocks 0-4), written: 5", "O  OS image where TOC slot 3 places it, written: 3",
                             "R  reserved (status 0x8), skipped by the OS image writer: 1", "free, erased: 58"})
    EXPECT_NE(text.find(legend), std::string::npos) << legend;
  // The cells drawn, run by run (a run of n cells is n pitches of 10 less the 1-pixel gap), per colour.
  std::map<std::string, int> drawn;
  // The raw string needs the delimiter re because the pattern itself contains )" after the width
  // group, which would end a plain one.
  const std::regex cell(R"re(<rect x="\d+" y="\d+" width="(\d+)" height="9" fill="(#[0-9a-f]{6})"/>)re");
  // Neighbouring cells of one colour may be drawn as one rectangle, so the widths are converted
  // back to cells: a run of five is 49 wide, and (49 + 1) / 10 = 5.
  for (auto it = std::sregex_iterator(text.begin(), text.end(), cell); it != std::sregex_iterator(); ++it)
    drawn[(*it)[2]] += (std::stoi((*it)[1]) + 1) / 10;
  // The numbers again add up to 70. Here 58 blocks are free, two more than in the test with stray
  // data, as nothing was poked into 40 and 41.
  const std::map<std::string, int> expected = {
      {"#1f4e9c", 5}, {"#8e3b9c", 1}, {"#2e8b3e", 3}, {"#00838f", 1}, {"#c62828", 2}, {"#e4e4e4", 58}};
  EXPECT_EQ(drawn, expected);

  // Stands for a file of the user's, which a run without --force must leave alone.
  Put(svg, "mine");
  const ToolRun again = Tesk("map " + Q(Dev()) + " --svg " + Q(svg));
  EXPECT_EQ(again.status, 2);
  EXPECT_NE(again.err.find("--force"), std::string::npos) << again.err;
  EXPECT_EQ(Slurp(svg), "mine");
  EXPECT_EQ(again.out, "") << "refused before anything is drawn";

  ASSERT_EQ(Tesk("map " + Q(Dev()) + " --svg " + Q(svg) + " --force").status, 0);
  // The same device gives the same drawing, so the forced run must restore the first text exactly.
  EXPECT_EQ(Slurp(svg), text);
  for (const auto& e : fs::directory_iterator(tmp_.path())) {
    const std::string name = e.path().filename().string();
    // Any other name that begins with chip.svg would be a leftover of writing the drawing.
    EXPECT_TRUE(name == "chip.svg" || name.rfind("chip.svg", 0) != 0) << "left behind: " << name;
  }

  // --force allows replacing a drawing but not a file of the device, so the image must be
  // unchanged after the refusal.
  const std::string image = Slurp(Dev() / "nand.img");
  const ToolRun inside = Tesk("map " + Q(Dev()) + " --svg " + Q(Dev() / "nand.img") + " --force");
  EXPECT_EQ(inside.status, 2);
  EXPECT_NE(inside.err.find("inside the device folder"), std::string::npos) << inside.err;
  EXPECT_EQ(Slurp(Dev() / "nand.img"), image);
}

TEST_F(MapTocTest, MapAndToc_UnusableInput_OneLineAndStatus) {
  Init("--blocks 8");
  // Leaves a device folder that is complete but for its image.
  fs::remove(Dev() / "nand.img");
  struct Case {
    std::string args;
    int status;
    const char* names;
  };
  // The last case has two things wrong, a folder as the SVG's target and the missing image; the
  // message must be about --svg.
  const std::vector<Case> cases = {
      {"map " + Q(P("absent")), 3, "absent"},
      {"map " + Q(Dev()), 3, "nand.img"},
      {"toc " + Q(Dev()) + " --json", 3, "nand.img"},
      {"map " + Q(Dev()) + " --svg " + Q(tmp_.path()), 3, "--svg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const ToolRun r = Tesk(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_NE(r.err.find(c.names), std::string::npos) << r.err;
    // The first newline must also be the last character, so there is exactly one line. Empty text
    // would pass this comparison, as both sides would be npos, but the check above has already
    // required a name in it.
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
    EXPECT_EQ(r.out, "");
  }
}

// Values of the text output: "Label: value" lines and the dump's "  Field: 0x..." lines.
std::string After(const std::string& out, const std::string& prefix) {
  // Returns what follows the prefix on the first line that begins with it. The match is on leading
  // text, so the dump's labels are given with their two spaces.
  for (const auto& line : Lines(out))
    if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
  ADD_FAILURE() << "no line " << prefix << " in\n" << out;
  return {};
}

void ExpectSlotAsText(const json& slot, const std::string& line) {
  // The text shows the type and both addresses in hexadecimal and the pages in decimal, while the
  // JSON holds plain numbers; hence base 16 for three of the conversions.
  static const std::regex text(R"((.*), type 0x([0-9A-F]+), (\d+) pages, load 0x([0-9A-F]{8}), jump 0x([0-9A-F]{8}))");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(line, m, text)) << line;
  EXPECT_EQ(slot.at("name"), m[1].str());
  EXPECT_EQ(slot.at("image_type"), std::stoul(m[2], nullptr, 16));
  EXPECT_EQ(slot.at("pages"), std::stoul(m[3]));
  EXPECT_EQ(slot.at("load_address"), std::stoul(m[4], nullptr, 16));
  EXPECT_EQ(slot.at("jump_address"), std::stoul(m[5], nullptr, 16));
}

TEST_F(MapTocTest, TocJson_AfterUpdate_EveryFieldAsTheTextShowsIt) {
  MakeUpdatedDevice();
  // The text output of the same device is the reference against which most of the document is
  // compared.
  const ToolRun text = Tesk("toc " + Q(Dev()));
  const ToolRun doc = Tesk("toc " + Q(Dev()) + " --json");
  ASSERT_EQ(text.status, 0) << text.err;
  ASSERT_EQ(doc.status, 0) << doc.err;
  const json j = json::parse(doc.out);

  EXPECT_EQ(j.at("format"), "tesk-toc/1");
  EXPECT_EQ(j.at("device"), Dev().string());
  const json& read = j.at("read");
  // Comparing the whole object also fails on a key too many, and requires the unused keys to be
  // present as null.
  EXPECT_EQ(read, json({{"accepted", true}, {"failed_check", nullptr}, {"found", nullptr}, {"expected", nullptr},
                        {"message", nullptr}}));
  // The log lines are the text output's up to its blank line.
  std::vector<std::string> log;
  for (const auto& line : Lines(text.out)) {
    if (line.empty()) break;
    log.push_back(line);
  }
  EXPECT_EQ(j.at("log").get<std::vector<std::string>>(), log);

  const json& cfg = j.at("boot_config");
  EXPECT_EQ(cfg.at("config_flags"), std::stoul(After(text.out, "  ConfigFlags: 0x"), nullptr, 16));
  EXPECT_EQ(cfg.at("boot_delay"), std::stoul(After(text.out, "  dwBootDelay: 0x"), nullptr, 16));
  EXPECT_EQ(cfg.at("mac_address"), json({0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}));
  // One element per digit: the ten digits of the serial are filled up on the left with six zeros
  // to make sixteen.
  EXPECT_EQ(cfg.at("serial_number"), json({0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0}));
  EXPECT_EQ(cfg.at("version_word"), 0x07020317u);
  for (const char* key : {"word76", "word80", "word84", "word88", "sys_info_marker"})
    EXPECT_TRUE(cfg.at(key).is_number_unsigned()) << key;

  EXPECT_EQ(j.at("summary").at("serial_number"), After(text.out, "Serial number: "));
  EXPECT_EQ(j.at("summary").at("mac_address"), After(text.out, "MAC address: "));
  const json& boot = j.at("boot_loader");
  const json& os = j.at("os_image");
  EXPECT_EQ(boot.at("slot"), 0);
  EXPECT_EQ(os.at("slot"), 3);
  ExpectSlotAsText(boot, After(text.out, "Boot loader (slot 0): "));
  ExpectSlotAsText(os, After(text.out, "OS image (slot 3): "));
  EXPECT_EQ(os.at("pages"), 147);
  EXPECT_EQ(os.at("signature_text"), "CFSH");
  // The same four characters as a number, lowest byte first: 0x43, 0x46, 0x53, 0x48 are C, F, S,
  // H.
  EXPECT_EQ(os.at("signature"), 0x48534643u);
  EXPECT_EQ(boot.at("version"), 0x20005u);
  EXPECT_EQ(boot.at("store_offset"), 1);
}

TEST_F(MapTocTest, TocJson_RefusedPage_NamesTheCheckWithWhatItFound) {
  struct Case {
    size_t offset;  // in the TOC page as stored
    char byte;
    const char* check;
    uint32_t found, expected;
  };
  // Each case changes one byte. X is 0x58 and replaces the lowest byte, 0x4E, of the signature,
  // which gives 0x434F5458. Offset 2048 + 4 lies in the spare bytes behind the data. Byte 244 is
  // the lowest of the version, so 0x20005 becomes 0x20004.
  const std::vector<Case> cases = {
      {0, 'X', "signature", 0x434F5458, 0x434F544E},
      {2048 + 4, '\xFF', "sector_info", 0xFF, 0xFE},
      {244, '\x04', "boot_loader_version", 0x20004, 0x20005},
  };
  Init("--blocks 7 --serial 0123456789 --mac 00:11:22:33:44:55");
  const std::string good = Slurp(Dev() / "nand.img");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.check);
    // Starting from the good image each time leaves a single wrong byte, so the check that fails
    // can only be the one named.
    std::string image = good;
    // Page 320 is the first page of block 5, as 5 * 64 = 320, and a stored page takes 2056 bytes.
    image[320 * 2056 + c.offset] = c.byte;
    Put(Dev() / "nand.img", image);
    const ToolRun r = Tesk("toc " + Q(Dev()) + " --json");
    // A refused page gives status 1, yet a complete document is still printed and can be parsed.
    EXPECT_EQ(r.status, 1);
    const json j = json::parse(r.out);
    const json& read = j.at("read");
    EXPECT_EQ(read.at("accepted"), false);
    EXPECT_EQ(read.at("failed_check"), c.check);
    EXPECT_EQ(read.at("found"), c.found);
    EXPECT_EQ(read.at("expected"), c.expected);
    // The error output carries the same message as the document, with the program's name in front
    // and a newline behind.
    EXPECT_EQ("tesk: " + read.at("message").get<std::string>() + "\n", r.err);
    for (const char* key : {"boot_config", "boot_loader", "os_image", "summary"})
      EXPECT_TRUE(j.at(key).is_null()) << key;
    const auto log = j.at("log").get<std::vector<std::string>>();
    ASSERT_FALSE(log.empty());
    // The log is kept even for a refused page and begins with the attempt on block 5.
    EXPECT_EQ(log.front(), "TOC_Read: 5 ");
  }
}

}  // namespace
