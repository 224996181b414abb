// The application package on the host: the braille line as `tesk boot` shows it, the device's
// rules for a package tree, `tesk pack app`, `tesk check` on APP_DATA, and a boot that installs a
// packed package.
#include <fcntl.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "appupdate/appupdate.h"
#include "support/support.h"
#include "support/tool_files.h"
#include "tools/app_package.h"
#include "tools/braille.h"
#include "tools/package.h"

namespace {

namespace fs = std::filesystem;
using testing_support::ToolRun;
using testing_support::Slurp;
using testing_support::Put;
using testing_support::Lines;
using testing_support::Has;
using Cells = std::vector<uint8_t>;

// Copies the fixed array that BuildProgressLine fills into a vector, so a test can lengthen,
// shorten or alter the line before handing it to the decoder.
Cells ProgressLine(LONG percent) {
  BYTE line[BRL_LINE_CELLS];
  BuildProgressLine(percent, line);
  return Cells(std::begin(line), std::end(line));
}

// Counts copies of s, not bytes: a braille cell takes three bytes in UTF-8, so std::string's fill
// constructor could not build a row of them.
std::string Repeat(const std::string& s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

const std::string kBlankCell = "\u2800";
// "progress", blank, number sign: the braille letters p r o g r e s s as any reader knows them.
const std::string kProgressHead = "\u280F\u2817\u2815\u281B\u2817\u2811\u280E\u280E\u2800\u283C";

// ---- the braille line --------------------------------------------------------------------

TEST(BrailleLine, BrailleText_EachCellBit_ItsDot) {
  struct Case {
    uint8_t cell;
    const char* text;
  };
  // The device's bits are not in Unicode's dot order. From U+2800, Unicode adds 1 for dot 1, 2 for
  // dot 2, 4 for dot 3 and so on up to 0x80 for dot 8; the device has dots 1 to 3 at 0x08, 0x04,
  // 0x02, dots 4 to 6 at 0x80, 0x40, 0x20, dot 7 at 0x01 and dot 8 at 0x10. Testing the bits
  // singly pins the whole mapping, with the blank and the full cell as its ends.
  const Case cases[] = {{0x00, "\u2800"}, {0x08, "\u2801"}, {0x04, "\u2802"}, {0x02, "\u2804"},
                        {0x80, "\u2808"}, {0x40, "\u2810"}, {0x20, "\u2820"}, {0x01, "\u2840"},
                        {0x10, "\u2880"}, {0xFF, "\u28FF"}};
  // The cast makes a failure print the cell's number; a uint8_t would be streamed as a character.
  for (const Case& c : cases) EXPECT_EQ(tesk::BrailleText({c.cell}), c.text) << int(c.cell);
}

TEST(BrailleLine, ProgressPercent_EveryProgressLine_ReadsItsPercentage) {
  // A round trip through the device's own builder, over one-digit, two-digit and three-digit
  // values alike.
  for (LONG p = 0; p <= 100; ++p) EXPECT_EQ(tesk::ProgressPercent(ProgressLine(p)), p);
}

TEST(BrailleLine, ProgressPercent_OtherLines_None) {
  Cells stray = ProgressLine(42);
  // The text of "42 %" ends after 10 head cells, 2 digits and 3 cells of percent sign, so cell 20
  // lies in the blank tail. One dot there must be enough to reject the line.
  stray[20] = 0x08;
  Cells leadingZero = ProgressLine(7);  // "07 %"
  // 0xC4 is dots 2, 4 and 5, the braille digit 0. It goes in after the 10 head cells, in front of
  // the 7, and the last blank is dropped to keep 32 cells, so only the leading zero can be the
  // reason for rejection.
  leadingZero.insert(leadingZero.begin() + 10, 0xC4);
  leadingZero.pop_back();
  Cells shortLine = ProgressLine(50);
  shortLine.pop_back();
  Cells longLine = ProgressLine(50);
  longLine.push_back(0);
  for (const Cells& c : {Cells(32, 0), stray, leadingZero, shortLine, longLine})
    EXPECT_FALSE(tesk::ProgressPercent(c).has_value()) << tesk::BrailleText(c);
}

TEST(BrailleLine, DisplayLineText_CellsThenPercentageOrNote) {
  // The cells add up to 32: 10 for the head, 2 digits, 3 for the percent sign and 17 blanks. With
  // 100 there are 3 digits, so 16 blanks remain.
  EXPECT_EQ(tesk::DisplayLineText(ProgressLine(20)),
            kProgressHead + "\u2803\u281A" + "\u2808\u2812\u280F" + Repeat(kBlankCell, 17) + "  20 %");
  EXPECT_EQ(tesk::DisplayLineText(ProgressLine(100)),
            kProgressHead + "\u2801\u281A\u281A" + "\u2808\u2812\u280F" + Repeat(kBlankCell, 16) + "  100 %");
  EXPECT_EQ(tesk::DisplayLineText(Cells(32, 0)), Repeat(kBlankCell, 32) + "  (not a progress line)");
}

// ---- the device's path limit -----------------------------------------------------------------

TEST(AppPackageScan, DevicePathLimit_CountsUtf16CharactersFromTheDeviceRoot) {
  // The root "\flashdisk\R718C-Update\APP_DATA\" has 33 characters; a folder's search adds "\*.*".
  struct Case {
    const char* label;
    std::string folder, file;  // under the package root; either may be empty
    size_t longest;            // 0: refused
  };
  const std::string e = "\xC3\xA9";  // one character, two bytes
  // The sums: 33 + 226 = 259 for the file. A folder costs 33 + 222 + 4 for the search pattern =
  // 259. For the non-ASCII name it is 33 + 100 + 1 separator + 125 = 259, though the name has 250
  // bytes, so counting bytes would refuse it. One more character in any of the three gives 260.
  const Case cases[] = {
      {"file of 259", "", std::string(226, 'f'), 259},
      {"file of 260", "", std::string(227, 'f'), 0},
      {"folder search of 259", std::string(222, 'd'), "", 259},
      {"folder search of 260", std::string(223, 'd'), "", 0},
      {"non-ASCII name of 259", std::string(100, 'd'), Repeat(e, 125), 259},
      {"non-ASCII name of 260", std::string(100, 'd'), Repeat(e, 126), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    testing_support::TempDir tmp;
    const fs::path dir = tmp.path() / c.folder;
    fs::create_directories(dir);
    // Cases without a file leave the folder empty, so its search pattern is the longest path in
    // the tree.
    if (!c.file.empty()) std::ofstream(dir / c.file) << "x";
    const tesk::AppScan scan = tesk::ScanAppPackage(tmp.path());
    if (c.longest == 0) {
      // Must be the fatal form, since the next line indexes the first problem.
      ASSERT_EQ(scan.problems.size(), 1u);
      EXPECT_NE(scan.problems[0].why.find("at most 259 fit"), std::string::npos) << scan.problems[0].why;
    } else {
      // The streamed part is evaluated only when the check fails, that is when there is a first
      // problem to index.
      EXPECT_TRUE(scan.problems.empty()) << scan.problems[0].where << ": " << scan.problems[0].why;
      EXPECT_EQ(scan.longest, c.longest);
    }
  }
}

// ---- the commands ------------------------------------------------------------------------

// A file of that size without its bytes.
void PutSparse(const fs::path& file, uintmax_t size) {
  // The file must exist before it can be resized. Growing it then leaves a hole that reads as
  // zeros, so the 4 GiB case does not have to write its bytes.
  Put(file, "");
  fs::resize_file(file, size);
}

// Every entry under a folder: files with their bytes, folders as "/".
std::map<std::string, std::string> Snapshot(const fs::path& dir) {
  // Keys are relative to dir, so trees under different roots compare equal when their contents do.
  // Empty folders count as entries; file modes are not recorded, so a change of mode alone does
  // not show.
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    out[fs::relative(e.path(), dir).string()] = e.is_directory() ? "/" : Slurp(e.path());
  return out;
}

// Runs the real tesk program as a child process, inside a temporary folder that belongs to one
// test. The tests judge it by exit status, output and the files it leaves.
class AppPackageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tool = std::getenv("TESK_TOOL");
    tool_ = tool != nullptr ? tool : "";
    // FAIL is fatal, and GoogleTest skips the test body after a fatal failure in SetUp, so no test
    // goes on to run an empty command.
    if (tool_.empty() || !fs::exists(tool_)) FAIL() << "TESK_TOOL does not name the tesk program";
  }

  // The arguments pass through the shell as they stand, so callers must wrap paths in Q. The
  // redirections come last and apply to the whole command.
  ToolRun Tesk(const std::string& args) {
    // Both files sit directly in the temporary folder and are overwritten by the next run. Tests
    // therefore snapshot the folders below it and keep earlier output in its ToolRun.
    const fs::path out = tmp_.path() / "stdout", err = tmp_.path() / "stderr";
    const std::string cmd = "'" + tool_ + "' " + args + " >'" + out.string() + "' 2>'" + err.string() + "'";
    const int rc = std::system(cmd.c_str());
    ToolRun r;
    // -1 marks a run that did not exit normally; it equals none of the statuses the tests expect.
    r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    r.out = Slurp(out);
    r.err = Slurp(err);
    return r;
  }

  // The output of a command whose stdout is a terminal.
  std::string OnTerminal(const std::vector<std::string>& args) {
    int master = -1, slave = -1;
    struct termios raw {};
    cfmakeraw(&raw);  // line feeds stay line feeds
    if (openpty(&master, &slave, nullptr, &raw, nullptr) != 0) {
      ADD_FAILURE() << "no pseudo-terminal";
      return {};
    }
    // The first entry serves both as argv[0] and as the path given to execv, which searches no
    // PATH and involves no shell, so these arguments need no quoting.
    std::vector<char*> argv{tool_.data()};
    // execv wants mutable pointers, hence the copy. It must outlive the call and not change size
    // once the pointers are taken. Building the array before fork leaves the child only plain
    // system calls to make.
    std::vector<std::string> own = args;
    for (auto& a : own) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
      dup2(slave, STDOUT_FILENO);
      const int null = open("/dev/null", O_WRONLY);
      // Only stdout goes to the terminal; the child's messages on stderr are dropped, so they
      // cannot mix with the text under test.
      dup2(null, STDERR_FILENO);
      close(master);
      close(slave);
      execv(argv[0], argv.data());
      // Reached only when execv fails. _exit ends the child without running the exit handlers or
      // flushing the buffers it inherited from the test process.
      _exit(127);
    }
    // The parent must give up its copy: reading from the master ends only once no process holds
    // the slave open, so with this copy left the loop below would hang.
    close(slave);
    std::string out;
    char buf[4096];
    // Drains the terminal before waiting for the child. Its buffer is finite, so a child with much
    // output would block in write and never exit if waitpid came first. On Linux the closed slave
    // shows up as a read error rather than as 0, and the loop ends on both.
    for (ssize_t n; (n = read(master, buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
    close(master);
    int st = 0;
    waitpid(pid, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    return out;
  }

  fs::path P(const std::string& name) const { return tmp_.path() / name; }
  // Single quotes keep spaces, backslashes and double quotes away from the shell. The path itself
  // must not hold a single quote.
  static std::string Q(const fs::path& p) { return "'" + p.string() + "'"; }

  // A package source the device takes: the main application, a sound, a note beside them.
  void GoodSource(const fs::path& src) {
    // The sizes matter to the expected output: 18 + 300000 + 4 + 5 = 300027 bytes in 4 files. The
    // empty fonts folder is the fourth folder, after apps, sound and sound\alarms, and shows that
    // empty folders are packed too.
    Put(src / "apps" / "LumTask.exe", "LumTask test build");
    Put(src / "sound" / "click.wav", std::string(300000, 's'));
    Put(src / "sound" / "alarms" / "bell.wav", "bell");
    Put(src / "readme.txt", "notes");
    fs::create_directories(src / "fonts");
  }

  testing_support::TempDir tmp_;
  std::string tool_;
};

// ---- pack app ----------------------------------------------------------------------------

struct RefuseCase {
  const char* name;
  // Returns void because GoogleTest's ASSERT macros, which one case uses, compile only in void
  // functions.
  std::function<void(const fs::path& src)> make;  // over a source that holds apps\LumTask.exe
  std::vector<std::string> listed;                // each in stderr
};
// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of the
// struct's raw bytes.
void PrintTo(const RefuseCase& c, std::ostream* os) { *os << c.name; }

// Expected paths are relative to the source and written with the device's backslashes; bytes that
// cannot be shown appear as \x and two hex digits. The length case adds up to 33 for the device
// root, 6 for "sound\" and 221 for the name, 260 in all. The 4 GiB file is one byte past the
// largest 32-bit size, and its low 32 bits are zero.
const RefuseCase kRefuseCases[] = {
    {"Colon", [](const fs::path& s) { Put(s / "sound" / "a:b.wav", "x"); },
     {"sound\\a:b.wav: the name holds ':'"}},
    {"ControlCharacter", [](const fs::path& s) { Put(s / "sound" / "a\x01z", "x"); },
     {"sound\\a\\x01z: the name holds the control character 0x01"}},
    {"Backslash", [](const fs::path& s) { Put(s / "sound" / "a\\b", "x"); }, {"sound\\a\\b: the name holds '\\'"}},
    {"NotUtf8", [](const fs::path& s) { Put(s / "sound" / "\xFF.wav", "x"); },
     {"sound\\\\xFF.wav: the name is not UTF-8"}},
    {"CaseClash",
     [](const fs::path& s) {
       // Needs a host file system that tells case apart, or the two names would be one file. In
       // the three clash cases the name reported is the one later in byte order, here "bell.WAV"
       // after "Bell.wav".
       Put(s / "sound" / "Bell.wav", "1");
       Put(s / "sound" / "bell.WAV", "2");
     },
     {"sound\\bell.WAV: differs only by case from sound\\Bell.wav"}},
    {"TopLevelCaseClash", [](const fs::path& s) { Put(s / "APPS" / "x.dll", "x"); },
     {"apps: differs only by case from APPS"}},
    {"CaseClashBeyondAscii",  // U+00C4 and U+00E4; U+017F and "s" stay two names, as on the device
     [](const fs::path& s) {
       Put(s / "sound" / "\xC3\x84pfel.wav", "1");
       Put(s / "sound" / "\xC3\xA4PFEL.wav", "2");
       // This pair must not clash. The expected count of 1 proves it, since treating the two names
       // as equal would make 2.
       Put(s / "sound" / "\xC5\xBF.wav", "3");
       Put(s / "sound" / "S.wav", "4");
     },
     {"sound\\\xC3\xA4PFEL.wav: differs only by case from sound\\\xC3\x84pfel.wav", "could not take 1 of"}},
    {"EndsInDotOrSpace",
     [](const fs::path& s) {
       Put(s / "sound" / "bell.", "x");
       // Only the folder's own name is at fault. The file inside adds no problem of its own, which
       // is why the expected count is 2 and not 3.
       Put(s / "sound" / "dir " / "x.wav", "x");
     },
     {"sound\\bell.: the name ends in a dot, which the device's file system drops",
      "sound\\dir : the name ends in a space", "could not take 2 of"}},
    {"Symlink", [](const fs::path& s) { fs::create_directory_symlink("/", s / "root"); }, {"root: a symbolic link"}},
    {"Fifo",
     [](const fs::path& s) {
       fs::create_directories(s / "sound");
       // A failed ASSERT leaves only this lambda; the test body that called it carries on.
       ASSERT_EQ(::mkfifo((s / "sound" / "pipe").c_str(), 0600), 0);
     },
     {"sound\\pipe: a special file"}},
    {"PathTooLong", [](const fs::path& s) { Put(s / "sound" / std::string(221, 'x'), "x"); },
     {"the device's path to it has 260 characters; at most 259 fit"}},
    {"ContentFolderIsAFile", [](const fs::path& s) { Put(s / "manual", "not a folder"); },
     {"manual: a file, not a folder: the device takes it for its manual folder (flag bit 0x4)"}},
    {"AppsWithoutMainApplication", [](const fs::path& s) { fs::remove(s / "apps" / "LumTask.exe"); },
     {"apps: holds no LumTask.exe"}},
    {"FileOf4GiBUnderApps", [](const fs::path& s) { PutSparse(s / "apps" / "data" / "big.bin", uintmax_t{1} << 32); },
     {"apps\\data\\big.bin: 4294967296 bytes: the device's proof compares 32-bit sizes"}},
    {"EveryOffenderListed",
     [](const fs::path& s) {
       // One bad name at each of three depths, so a scan that stopped at the first offender or did
       // not descend would miss some.
       Put(s / "a|b", "x");
       Put(s / "sound" / "c?d", "x");
       Put(s / "sound" / "deep" / "e*f", "x");
     },
     {"a|b: the name holds '|'", "sound\\c?d: the name holds '?'", "sound\\deep\\e*f: the name holds '*'",
      "could not take 3 of its entries"}},
};

// Takes the parameter through WithParamInterface because the fixture already derives from Test;
// TestWithParam would bring in a second Test base.
class PackAppRefuseTest : public AppPackageTest, public ::testing::WithParamInterface<RefuseCase> {};

TEST_P(PackAppRefuseTest, Source_DeviceCouldNotTakeIt_EveryPathListedNothingWritten) {
  const RefuseCase& c = GetParam();
  // The main application goes in first: one case then removes it, and the others depend on it to
  // have no problem besides their own.
  Put(P("src") / "apps" / "LumTask.exe", "main");
  c.make(P("src"));
  const ToolRun r = Tesk("pack app " + Q(P("src")) + " " + Q(P("upd")));
  EXPECT_EQ(r.status, 2) << r.out << r.err;
  EXPECT_TRUE(Has(r.err, "nothing written")) << r.err;
  for (const auto& want : c.listed) EXPECT_TRUE(Has(r.err, want)) << want << "\n" << r.err;
  // Not even the target folder may appear, so the source has to be judged before anything is
  // created.
  EXPECT_FALSE(fs::exists(P("upd")));
}

// The case name becomes part of the test's name, so it must be unique and made of letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(Cases, PackAppRefuseTest, ::testing::ValuesIn(kRefuseCases),
                         [](const ::testing::TestParamInfo<RefuseCase>& p) { return std::string(p.param.name); });

TEST_F(AppPackageTest, PackApp_FoldersInsideOneAnother_RefusedAndNothingChanged) {
  GoodSource(P("src"));
  const auto source = Snapshot(P("src"));
  const ToolRun inside = Tesk("pack app " + Q(P("src")) + " " + Q(P("src") / "update"));
  EXPECT_EQ(inside.status, 2);
  EXPECT_TRUE(Has(inside.err, "lies inside SRCDIR")) << inside.err;
  const ToolRun same = Tesk("pack app " + Q(P("src")) + " " + Q(P("src")));
  EXPECT_EQ(same.status, 2);
  // Also shows that the refused target "update" was not created inside the source.
  EXPECT_EQ(Snapshot(P("src")), source);

  Put(P("upd") / "APP_DATA" / "apps" / "LumTask.exe", "old");
  const auto package = Snapshot(P("upd"));
  // The source lies within the very package that --force would replace, so going ahead would
  // remove the files being packed. The refusal must hold even with --force.
  const ToolRun ownSource = Tesk("pack app " + Q(P("upd") / "APP_DATA" / "apps") + " " + Q(P("upd")) + " --force");
  EXPECT_EQ(ownSource.status, 2);
  EXPECT_TRUE(Has(ownSource.err, "which the package replaces")) << ownSource.err;
  EXPECT_EQ(Snapshot(P("upd")), package);
}

TEST_F(AppPackageTest, PackApp_ExistingPackageInAnyCase_RefusedWithoutForceReplacedWholeWithIt) {
  GoodSource(P("src"));
  // The lower-case name is a different folder on the host but the same one to the device, so it
  // has to count as the existing package.
  Put(P("upd") / "app_data" / "apps" / "Old.dll", "old");
  Put(P("upd") / "R7nk_1.bin", "beside");
  const auto before = Snapshot(P("upd"));

  const ToolRun refused = Tesk("pack app " + Q(P("src")) + " " + Q(P("upd")));
  EXPECT_EQ(refused.status, 2);
  EXPECT_TRUE(Has(refused.err, "app_data exists; give --force")) << refused.err;
  EXPECT_EQ(Snapshot(P("upd")), before);

  const ToolRun forced = Tesk("pack app " + Q(P("src")) + " " + Q(P("upd")) + " --force");
  ASSERT_EQ(forced.status, 0) << forced.err;
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(P("upd"))) names.push_back(e.path().filename().string());
  // Directory iteration has no defined order, so the names are sorted before the comparison.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"APP_DATA", "R7nk_1.bin"})) << "no work folder, no old package left";
  // Equality with the source proves a replacement and not a merge: Old.dll would show up as an
  // extra entry.
  EXPECT_EQ(Snapshot(P("upd") / "APP_DATA"), Snapshot(P("src")));
}

TEST_F(AppPackageTest, PackAppThenCheck_TreeAsTheSourceAndCheckAccepts) {
  GoodSource(P("src"));
  const ToolRun pack = Tesk("pack app " + Q(P("src")) + " " + Q(P("upd")));
  ASSERT_EQ(pack.status, 0) << pack.err;
  // The folder count covers apps, sound, sound\alarms and fonts, and leaves out APP_DATA itself.
  EXPECT_TRUE(Has(pack.out, "APP_DATA: 4 files in 4 folders, 300027 bytes")) << pack.out;
  EXPECT_TRUE(Has(pack.out, "the device will see flag 0x9: apps, sound")) << pack.out;
  EXPECT_EQ(Snapshot(P("upd") / "APP_DATA"), Snapshot(P("src")));

  const auto before = Snapshot(P("upd"));
  const ToolRun check = Tesk("check " + Q(P("upd")));
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  // The longest path is 33 for the device root plus 21 for "sound\alarms\bell.wav", 54 in all. The
  // line feed after "GetTreeSize)" is part of the expected text: it rules out the added note about
  // an exact count, which belongs to larger packages.
  for (const char* want :
       {"OS image: none", "application package: APP_DATA", "content folders: flag 0x9: apps, sound",
        "other entries, copied over what \\NAND\\ holds: fonts\\, readme.txt", "4 files in 4 folders, 300027 bytes",
        "the progress counts 300027 bytes (the device's GetTreeSize)\n",
        "longest device path: 54 of 259 characters, \\flashdisk\\R718C-Update\\APP_DATA\\sound\\alarms\\bell.wav",
        "problems: none", "verdict: the device would install this package"})
    EXPECT_TRUE(Has(check.out, want)) << want << "\n" << check.out;
  EXPECT_EQ(Snapshot(P("upd")), before) << "check writes nothing";
}

// ---- check -------------------------------------------------------------------------------

TEST_F(AppPackageTest, Check_NamesTheDeviceCannotHold_ListedAndRefused) {
  const fs::path pkg = P("upd") / "APP_DATA";
  // Three files are acceptable, with 4 + 1 + 4 = 9 bytes. The three refused ones hold 2, 3 and 5
  // bytes, so counting any of them would change the expected total.
  Put(pkg / "apps" / "LumTask.exe", "main");
  Put(pkg / "sound" / "Beep.wav", "1");
  Put(pkg / "sound" / "beep.wav", "22");
  Put(pkg / "sound" / "x:y.wav", "333");
  Put(pkg / "sound" / "z.wav ", "55555");
  Put(pkg / "notes.txt", "4444");
  const ToolRun r = Tesk("check " + Q(P("upd")));
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  for (const char* want : {"content folders: flag 0x9: apps, sound", "holds: notes.txt",
                           "3 files in 2 folders, 9 bytes", "problems: 3",
                           "- sound\\beep.wav: differs only by case from sound\\Beep.wav",
                           "- sound\\x:y.wav: the name holds ':'", "- sound\\z.wav : the name ends in a space",
                           "verdict: the device could not install this package as it is"})
    EXPECT_TRUE(Has(r.out, want)) << want << "\n" << r.out;
}

TEST_F(AppPackageTest, Check_PackageOver2To24Bytes_ProgressTotalBesideTheExactCount) {
  const fs::path pkg = P("upd") / "APP_DATA";
  Put(pkg / "apps" / "LumTask.exe", "m");
  // 16777216 is 2 to the 24th. A single-precision float has 24 significant bits, so adding the
  // other file's 1 byte gives 16777217, which rounds back to 16777216. The order of adding makes
  // no difference.
  PutSparse(pkg / "sound" / "long.wav", 16777216);
  const ToolRun r = Tesk("check " + Q(P("upd")));
  // The rounded total only affects the progress display, so the package still passes.
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(Has(r.out, "2 files in 2 folders, 16777217 bytes")) << r.out;
  EXPECT_TRUE(Has(r.out, "the progress counts 16777216 bytes (the device's GetTreeSize adds in single precision; "
                         "exact: 16777217)"))
      << r.out;
}

TEST_F(AppPackageTest, Check_OsImageAndPackage_ExitZeroOnlyWhenBothWouldGoIn) {
  const tesk::Bytes raw(5000, 0x5A);
  const tesk::Bytes goodOs = tesk::BuildOsImageFile(raw, {}, tesk::BuildTags("140416"));
  // Same contents as goodOs and different tags, so the tags alone must cause the refusal.
  const tesk::Bytes otherOs = tesk::BuildOsImageFile(raw, {}, {"ACME", "R718C", "1", "ENU"});
  enum Package { None, Good, Bad, NotAFolder };
  struct Case {
    const char* label;
    // Null means that no image file is written.
    const tesk::Bytes* os;
    Package package;
    int status;
  };
  const Case cases[] = {
      {"package only", nullptr, Good, 0},          {"package with a problem", nullptr, Bad, 1},
      {"APP_DATA is a file", nullptr, NotAFolder, 1}, {"both good", &goodOs, Good, 0},
      {"OS image refused", &otherOs, Good, 1},     {"package with a problem beside a good OS image", &goodOs, Bad, 1},
      {"good OS image, no package", &goodOs, None, 0}, {"neither", nullptr, None, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The label doubles as the folder's name, so labels must be unique; their spaces are covered
    // by Q.
    const fs::path upd = P(c.label);
    fs::create_directories(upd);
    if (c.os != nullptr) Put(upd / "R7nk_140416.bin", std::string(c.os->begin(), c.os->end()));
    if (c.package == Good || c.package == Bad) Put(upd / "APP_DATA" / "apps" / "LumTask.exe", "main");
    if (c.package == Bad) Put(upd / "APP_DATA" / "apps" / "a\"b", "x");
    if (c.package == NotAFolder) Put(upd / "APP_DATA", "file");
    const ToolRun r = Tesk("check " + Q(upd));
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    // The report mentions a package whenever APP_DATA exists in some form, even as a plain file,
    // and leaves it out otherwise.
    EXPECT_EQ(Has(r.out, "application package"), c.package != None) << r.out;
  }
}

// ---- a boot that installs a packed package -----------------------------------------------

class AppBootTest : public AppPackageTest {
 protected:
  // A device whose update folder holds a package packed from GoodSource, on a fixed clock.
  fs::path Device() {
    // The order matters: init creates the device with its device.toml, the clock setting is edited
    // next, and the package is packed into the update folder last. EXPECT is used because ASSERT
    // cannot appear in a function that returns a value.
    const fs::path dev = P("device");
    EXPECT_EQ(Tesk("init " + Q(dev) + " --blocks 64").status, 0);
    std::string toml = Slurp(dev / "device.toml");
    const size_t at = toml.find("# time = ");
    EXPECT_NE(at, std::string::npos);
    // Drops the "# " so that the commented time setting takes effect. If the line were not found,
    // erase would throw at npos and end the test.
    toml.erase(at, 2);
    Put(dev / "device.toml", toml);
    GoodSource(P("src"));
    const ToolRun pack = Tesk("pack app " + Q(P("src")) + " " + Q(dev / "fs" / "flashdisk" / "R718C-Update"));
    EXPECT_EQ(pack.status, 0) << pack.err;
    return dev;
  }
};

// rfind with position 0 can match only at the start of the line, which makes it a prefix test.
// OtherLines uses the opposite condition, so together they split the output without loss.
std::vector<std::string> BrailleLines(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines)
    if (l.rfind("braille  ", 0) == 0) out.push_back(l);
  return out;
}

std::vector<std::string> OtherLines(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines)
    if (l.rfind("braille  ", 0) != 0) out.push_back(l);
  return out;
}

TEST_F(AppBootTest, Boot_PackedPackage_ProgressLinesAsBrailleAndTheNewApplicationInstalled) {
  const fs::path dev = Device();
  const ToolRun r = Tesk("boot " + Q(dev));
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> shown = BrailleLines(Lines(r.out));
  ASSERT_GE(shown.size(), 3u) << r.out;
  EXPECT_EQ(shown.front(), "braille  " + tesk::DisplayLineText(ProgressLine(0)));
  EXPECT_EQ(shown.back(), "braille  " + tesk::DisplayLineText(ProgressLine(100)));
  // Starts below 0 so that the opening line at 0 percent passes the strict comparison; after that
  // a repeated or falling value fails.
  int last = -1;
  for (const auto& line : shown) {
    // The last double space stands before the percentage, and stoi stops at the space before the
    // sign: "  20 %" gives 20.
    const int p = std::stoi(line.substr(line.rfind("  ") + 2));
    EXPECT_GT(p, last) << "one line per change: " << line;
    last = p;
  }
  EXPECT_EQ(Slurp(dev / "fs" / "NAND" / "apps" / "LumTask.exe"), "LumTask test build");
  EXPECT_TRUE(Has(r.out, "program  \\NAND\\APPS\\LumTask.exe started")) << r.out;
}

// Read-only is the simulator's stored attribute, Wine's the file's mode: pack app gives both, and
// a package packed again drops the marks of the one it replaces.
TEST_F(AppBootTest, PackApp_ReadOnlyFile_MarkedForTheSimulatorAndInstalledReadOnly) {
  const fs::path dev = Device();
  const fs::path upd = dev / "fs" / "flashdisk" / "R718C-Update";
  const fs::path attributes = dev / "fs" / ".teskshell-attributes";
  fs::permissions(P("src") / "sound" / "click.wav", fs::perms::owner_write, fs::perm_options::remove);
  ASSERT_EQ(Tesk("pack app " + Q(P("src")) + " " + Q(upd) + " --force").status, 0);
  // Compares the whole attribute file, so a mark on some other file would fail as well. Paths in
  // it are relative to the device's fs folder and use forward slashes.
  EXPECT_EQ(Slurp(attributes), "00000001 flashdisk/R718C-Update/APP_DATA/sound/click.wav\n");
  // The package under another case, as a person may have renamed it: its marks go with it too.
  fs::rename(upd / "APP_DATA", upd / "app_data");
  // Renaming on the host does not touch the attribute file, so the test rewrites the mark to match
  // the new name.
  Put(attributes, "00000001 flashdisk/R718C-Update/app_data/sound/click.wav\n");

  // The read-only file changes from click.wav to bell.wav, so the next pack must both drop an old
  // mark and add a new one.
  fs::permissions(P("src") / "sound" / "click.wav", fs::perms::owner_write, fs::perm_options::add);
  const fs::path bell = P("src") / "sound" / "alarms" / "bell.wav";
  fs::permissions(bell, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                  fs::perm_options::remove);
  // This target is not in a device's tree, so there is no attribute file to write to and only the
  // file's mode can carry the mark.
  const ToolRun outside = Tesk("pack app " + Q(P("src")) + " " + Q(P("elsewhere")));
  ASSERT_EQ(outside.status, 0) << outside.err;
  EXPECT_TRUE(Has(outside.out, "read-only: 1 file, by their mode only")) << outside.out;
  const ToolRun again = Tesk("pack app " + Q(P("src")) + " " + Q(upd) + " --force");
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_TRUE(Has(again.out, "read-only: 1 file, kept so for the simulator in " + attributes.string())) << again.out;
  EXPECT_EQ(Slurp(attributes), "00000001 flashdisk/R718C-Update/APP_DATA/sound/alarms/bell.wav\n");

  ASSERT_EQ(Tesk("boot " + Q(dev)).status, 0);
  EXPECT_EQ(Slurp(dev / "fs" / "NAND" / "sound" / "alarms" / "bell.wav"), "bell");
  EXPECT_EQ(Slurp(attributes), "00000001 NAND/sound/alarms/bell.wav\n") << "the copy carries it, the package is gone";
}

// What a terminal shows of output that clears and redraws its last line.
std::vector<std::string> Screen(const std::string& raw) {
  std::vector<std::string> lines;
  std::string current;
  const std::string clear = "\r\033[K";
  for (size_t i = 0; i < raw.size();) {
    if (raw.compare(i, clear.size(), clear) == 0) {
      current.clear();
      i += clear.size();
    } else if (raw[i] == '\n') {
      lines.push_back(current);
      current.clear();
      ++i;
    } else {
      current += raw[i++];
    }
  }
  if (!current.empty()) lines.push_back(current);
  return lines;
}

TEST_F(AppBootTest, Boot_OnTerminal_BrailleIsAStatusLineThatStaysWhenTheDisplayCloses) {
  const fs::path dev = Device();
  // Booting uses up the package, so the second run needs a fresh copy. It is moved back to the
  // same path, which with the fixed clock keeps the two outputs comparable.
  fs::copy(dev, P("device-before"), fs::copy_options::recursive);
  const ToolRun piped = Tesk("boot " + Q(dev));
  ASSERT_EQ(piped.status, 0) << piped.err;
  fs::remove_all(dev);
  fs::rename(P("device-before"), dev);
  const std::string raw = OnTerminal({"boot", dev.string()});

  const std::vector<std::string> pipedLines = Lines(piped.out), screen = Screen(raw);
  EXPECT_EQ(OtherLines(screen), OtherLines(pipedLines)) << "every other line in place, none overwritten";
  const std::vector<std::string> kept = BrailleLines(screen);
  // Through a pipe each state is a line of its own; on the terminal each one clears the one
  // before, so only the last remains.
  ASSERT_EQ(kept.size(), 1u) << raw;
  EXPECT_EQ(kept[0], BrailleLines(pipedLines).back());
  const auto at = std::find(screen.begin(), screen.end(), kept[0]);
  // Guards the access to the following line. The find itself succeeds, because kept was taken from
  // screen.
  ASSERT_NE(at + 1, screen.end());
  EXPECT_EQ(at[1], "log      OSUPDATE: CopyAPPFiles -- ") << "the line stays where the display was closed";
  for (const auto& line : BrailleLines(pipedLines))
    EXPECT_TRUE(Has(raw, "\r\033[K" + line)) << "each state was drawn: " << line;
}

TEST_F(AppPackageTest, PackApp_Help_Explains) {
  // Help must work without the two folders that the command otherwise takes.
  const ToolRun r = Tesk("pack app --help");
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(Has(r.out, "SRCDIR")) << r.out;
  EXPECT_TRUE(Has(r.out, "--force")) << r.out;
}

}  // namespace
