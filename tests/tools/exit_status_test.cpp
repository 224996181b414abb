// The exit statuses every `tesk` command shares, its help, and the files a failing command leaves:
// run as a person would, on device folders made by `tesk init`.
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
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
using testing_support::Put;
using testing_support::Lines;
using testing_support::Has;

// Every file under a folder with its bytes.
std::map<std::string, std::string> Snapshot(const fs::path& dir) {
  // Keys are paths relative to dir, so two snapshots of one folder compare equal with == when no
  // regular file was added, removed or changed. Folders leave no entry, so a new empty folder goes
  // unseen.
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) out[fs::relative(e.path(), dir).string()] = Slurp(e.path());
  return out;
}

// Replaces every occurrence of from. The search goes on behind the inserted text, so a to that
// itself holds from is not replaced again. from must not be empty: an empty string is found at
// every position and the loop would not end.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// Runs the built program through a shell, with each test's files and captured output under its own
// temporary folder. Tesk does the running, P names a path in that folder and Q quotes it for the
// shell, so most tests are tables of argument strings with the status and message they must give.
class ExitStatusTest : public ::testing::Test {
 protected:
  // FAIL is fatal here, so GoogleTest does not run the test body when the program cannot be found.
  // Without that, every run would end in the shell's own "not found" status and bury the real
  // cause.
  void SetUp() override {
    const char* tool = std::getenv("TESK_TOOL");
    tool_ = tool != nullptr ? tool : "";
    if (tool_.empty() || !fs::exists(tool_)) FAIL() << "TESK_TOOL does not name the tesk program";
  }

  // `shell` runs first in the same shell, e.g. a limit on the size of the files written.
  ToolRun Tesk(const std::string& args, const std::string& shell = "") {
    // Both files lie beside the device folders, not in them, so a Snapshot of a device does not
    // see them. Each run overwrites them, which is why their text is read into the result at once.
    const fs::path out = tmp_.path() / "stdout", err = tmp_.path() / "stderr";
    // args go to the shell as they are, so a caller must quote its paths with Q. That also lets a
    // table write {dev}/nand.img: the quoted folder and the bare rest join into one argument.
    const std::string cmd =
        shell + "'" + tool_ + "' " + args + " >'" + out.string() + "' 2>'" + err.string() + "'";
    const int rc = std::system(cmd.c_str());
    ToolRun r;
    // std::system gives a wait status, not an exit status. A shell that did not exit by itself
    // gives -1, which no test expects, so a crash cannot pass for a refusal.
    r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    r.out = Slurp(out);
    r.err = Slurp(err);
    return r;
  }

  // As if the disk filled up after `kib` KiB of any one file.
  static std::string DiskFullAfter(int kib) {
    // 100 KiB gives ulimit -f 200, that is 102400 bytes. Going over the limit normally kills the
    // process with SIGXFSZ; the empty trap makes the shell ignore the signal, the program inherits
    // that, and its write fails with an error it can report. The closing "; " lets the command
    // follow directly.
    return "ulimit -f " + std::to_string(kib * 2) + "; trap '' XFSZ; ";  // 512-byte blocks
  }

  fs::path P(const std::string& name) const { return tmp_.path() / name; }
  // Single quotes keep spaces and other special characters from the shell, but a path that itself
  // holds a single quote would end the quoting early.
  static std::string Q(const fs::path& p) { return "'" + p.string() + "'"; }

  // A small device with an identity (so its TOC is valid).
  fs::path MakeDevice(const std::string& name) {
    // init refuses a folder that exists, so each name can be used once in a test. The check is an
    // EXPECT because an ASSERT cannot be used in a function that returns a value.
    const ToolRun r = Tesk("init " + Q(P(name)) + " --blocks 16 --serial 1234567890 --mac 00:1A:2B:3C:4D:5E");
    EXPECT_EQ(r.status, 0) << r.err;
    return P(name);
  }

  // Files named as a writer names its work files beside the target.
  static std::vector<std::string> Leftovers(const fs::path& dir) {
    // Looks at every depth and at folders as well as files, so a half-filled work folder counts
    // too. Called on the whole temporary folder, it covers every output a test has written.
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir))
      if (Has(e.path().filename().string(), ".tesk-")) out.push_back(e.path().string());
    return out;
  }

  testing_support::TempDir tmp_;
  std::string tool_;
};

// One row of a table of command lines. The braces are only text here: each test that uses the type
// puts its own quoted paths in their place before the run.
struct StatusCase {
  const char* args;  // {dev} device, {bare} device without nand.img, {file} a file, {none} a missing path,
                     // {good} an update folder the device takes, {refused} one it refuses, {raw} a raw
                     // image, {badtree} a tree the device cannot hold, {new} a path that does not exist
  int status;
  const char* message;  // in what the command says on stderr (or stdout when it succeeds)
};

TEST_F(ExitStatusTest, EveryCommand_BadInput_TheStatusOfTheTableAndOneClearLine) {
  // bare starts as a complete device and loses only its image, so the rows that use it fail for
  // that one reason.
  const fs::path dev = MakeDevice("dev"), bare = MakeDevice("bare");
  fs::remove(bare / "nand.img");
  Put(P("file"), "a file");
  Put(P("raw"), std::string(3000, 'r'));
  // good and refused are packed from the same raw file and differ only in the --company option, so
  // the different verdicts of check come from that option.
  ASSERT_EQ(Tesk("pack os " + Q(P("raw")) + " " + Q(P("good")) + " --version 1").status, 0);
  ASSERT_EQ(Tesk("pack os " + Q(P("raw")) + " " + Q(P("refused")) + " --version 1 --company ACME").status, 0);
  Put(P("badtree") / "a:b", "x");
  // The update goes onto the flash disk and the boot below installs it. Both must come before the
  // table: the extract rows need an installed image, and the "check {dev}" row expects a flash
  // disk with no update folder on it.
  ASSERT_EQ(Tesk("pack os " + Q(P("raw")) + " " + Q(dev / "fs" / "flashdisk" / "R718C-Update")).status, 0);
  ASSERT_EQ(Tesk("boot " + Q(dev) + " --virtual-sleep").status, 0);  // an image to extract
  // Taken after the boot, because the boot itself changes the device. From here on no row may
  // change a byte of it.
  const std::map<std::string, std::string> devBefore = Snapshot(dev);

  const std::vector<StatusCase> cases = {
      // 2: the command line is wrong
      {"frobnicate", 2, "unknown command \"frobnicate\": tesk takes init, toc,"},
      {"pack frobnicate {raw} {new}", 2, "unknown command \"pack frobnicate\": tesk pack takes os, boot, app"},
      {"", 2, "missing command: tesk takes init,"},
      {"pack", 2, "missing command: tesk pack takes os, boot, app"},
      {"init {new} --colour", 2, "not expected: --colour (`tesk init --help`"},
      {"init {new} --blocks x", 2, "--blocks"},
      {"init {new} --blocks 6", 2, "--blocks: 6 is out of range: give 7 to 65536"},
      {"init {new} --bad 3,x", 2, "--bad"},
      {"init {new} --serial 12345", 2, "--serial: \"12345\" is not exactly ten digits"},
      {"init {dev}", 2, "already exists"},
      {"toc", 2, "DEVICE is required"},
      {"pack os {raw} {new} --start 12xy", 2, "--start \"12xy\" is not a 32-bit number"},
      {"pack os {raw} {new} --launch 0x100000000", 2, "--launch \"0x100000000\" is not a 32-bit number"},
      {"pack os {raw} {new} --record-size -1", 2, "--record-size \"-1\" is not a 32-bit number"},
      {"pack os {raw} {new} --key ''", 2, "--key: version key \"\" must have 1 to 6 characters"},
      {"pack os {raw} {new} --version ''", 2, "--key: version key \"\" must have 1 to 6 characters"},
      {"pack boot {raw} {new} --key 1234567", 2, "--key: version key \"1234567\""},
      {"pack app {badtree} {new}", 2, "cannot be packed, nothing written"},
      // SRCDIR and UPDATEDIR inside one another, either way.
      {"pack app {badtree} {badtree}/upd", 2, "lies inside SRCDIR"},
      {"pack app {dev} {dev}/..", 2, "lies inside UPDATEDIR"},
      // An empty path, an option given twice, a number out of range or in hex.
      {"toc ''", 2, "DEVICE: an empty path names no folder; give the device folder"},
      {"boot ''", 2, "DEVICE: an empty path names no folder"},
      {"check ''", 2, "UPDATEDIR: an empty path names no folder"},
      {"pack os '' {new}", 2, "RAW: an empty path names no file"},
      {"sweep make ''", 2, "DEVICE: an empty path names no folder"},
      {"pack os {raw} {new} --version 6 --key 7", 2,
       "--key is given 2 times (--key and --version are one option); give it once"},
      {"sweep make {new} --seed 99999999999999999999999", 2, "--seed: \"99999999999999999999999\" is out of range"},
      {"sweep make {new} --seed -1", 2, "--seed: \"-1\" is not a seed"},
      {"init {new} --blocks 0x10000000", 2, "--blocks: 0x10000000 is out of range: give 7 to 65536"},
      {"check {good} {good}", 2, "not expected"},
      {"extract {dev}", 2, "OUTFILE is required"},
      {"extract {dev} {file}", 2, "exists; give --force to replace it"},
      {"extract {dev} {dev}/nand.img --force", 2, "lies inside the device folder"},
      {"boot {dev} --boot-key 256", 2, "--boot-key: Value 256 not in range 0 to 255"},
      {"boot {dev} --boot-key x", 2, "--boot-key"},
      {"boot {dev} --virtual-sleep --real-sleep", 2, "--virtual-sleep excludes --real-sleep"},
      // 1: the device would refuse
      {"check {refused}", 1, "verdict: the device would refuse this OS image"},
      {"check {dev}", 1, "its flash disk holds no update folder"},
      // 3: a file or device folder cannot be read or written
      {"toc {none}", 3, "does not exist"},
      {"toc {file}", 3, "file is not a folder"},
      {"boot {file}", 3, "file is not a folder"},
      {"check {none}", 3, "none does not exist"},
      {"boot {bare}", 3, "bare/nand.img is missing: no NAND image (`tesk init` makes a device folder with one)"},
      {"toc {bare}", 3, "nand.img is missing: no NAND image (`tesk init`"},
      {"extract {bare} {new}", 3, "nand.img is missing: no NAND image (`tesk init`"},
      {"check {bare}", 3, "nand.img is missing: no NAND image (`tesk init`"},
      {"pack os {none} {new}", 3, "none does not exist"},
      {"pack os {raw} {file}", 3, "file is not a folder and cannot be made"},
      {"pack app {none} {new}", 3, "none does not exist"},
      {"extract {dev} {none}/out.bin", 3, "cannot write"},
      {"init {file}/dev", 3, "cannot make"},
      // 0: done
      {"check {good}", 0, "verdict: the device would write this OS image"},
      {"toc {dev}", 0, "Serial number: 1234567890"},
      {"init {new}/below/dev --blocks 8", 0, "made device"},  // the folders above it made too
      {"init {new}/hex --blocks 0x10", 0, "hex: 16 blocks"},  // hex as every other number
      {"--version", 0, "tesk "},
  };
  // Each name includes its braces, so no name is part of another and the order of the replacements
  // does not matter. A name that a row does not use is simply not found.
  const std::map<std::string, fs::path> places = {{"{dev}", dev},          {"{bare}", bare},
                                                  {"{file}", P("file")},   {"{none}", P("none")},
                                                  {"{good}", P("good")},   {"{refused}", P("refused")},
                                                  {"{raw}", P("raw")},     {"{badtree}", P("badtree")},
                                                  {"{new}", P("new")}};
  for (const StatusCase& c : cases) {
    // The trace shows the row with its braces, as it stands in the table, so a failing row can be
    // found by searching for its text.
    SCOPED_TRACE(c.args);
    std::string args = c.args;
    for (const auto& [name, path] : places) args = Replace(args, name, Q(path));
    const ToolRun r = Tesk(args);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    // Statuses 0 and 1 are answers, a result or the device's refusal, and belong on stdout.
    // Statuses 2 and 3 mean the command could not do its work, and the reason belongs on stderr.
    const std::string& said = c.status == 0 || c.status == 1 ? r.out : r.err;
    EXPECT_TRUE(Has(said, c.message)) << c.message << "\n---\n" << said;
    // An error starts with the program's name and takes one line. The rows with {badtree} are let
    // off the one-line rule but must still start with "tesk: ".
    if (c.status >= 2) {
      EXPECT_EQ(r.err.rfind("tesk: ", 0), 0u) << r.err;
      if (!Has(c.args, "badtree")) {
        EXPECT_EQ(Lines(r.err).size(), 1u) << "one line: " << r.err;
      }
      // Since {new} is removed after every row, anything found here was left by this row's
      // command.
      EXPECT_FALSE(fs::exists(P("new"))) << "a refused command writes nothing";
      // The shell's start line must be missing from stdout: a bad boot option has to be caught
      // before the device starts, not after.
      EXPECT_EQ(r.out.find("TeskShell Start"), std::string::npos) << "nothing booted";
    }
    // The successful init rows make folders under {new}. Left there, they would break the next row
    // that needs the path to be free.
    fs::remove_all(P("new"));
  }
  // Boot, toc, extract and check have all run on this folder by now, and none of them may make up
  // an image for it.
  EXPECT_FALSE(fs::exists(bare / "nand.img")) << "a missing image is not made up";
  EXPECT_EQ(Snapshot(dev), devBefore) << "no failing command touched the device";
}

// Asks the top level and each listed command for its help and holds every page to the same rules:
// status 0, nothing on stderr, the usage line, the width limit and the shared table of exit
// statuses.
TEST_F(ExitStatusTest, Help_EveryCommand_WrappedTo80ColumnsEndingWithTheTable) {
  // Started by a long path, as from a clone in a deep folder: the help names `tesk` all the same.
  const fs::path deep = tmp_.path() / std::string(100, 'd') / std::string(60, 'e');
  // The two folder names alone are 160 characters, so a help page that printed the path it was
  // started by would break the 80-column limit as well as the "Usage: tesk" check.
  fs::create_directories(deep);
  // The target must be absolute. A relative one would be looked up from the folder of the link,
  // not from the working folder of the test.
  fs::create_symlink(fs::absolute(tool_), deep / "tesk");
  // Tesk reads tool_ at each call, so all runs below go through the link. GoogleTest makes a new
  // fixture for each test, so the change ends with this one.
  tool_ = (deep / "tesk").string();
  const ToolRun top = Tesk("--help");
  ASSERT_EQ(top.status, 0);
  // The newline, the indent and the closing space tie the match to an entry in the command list;
  // the word somewhere in a sentence would not do.
  for (const char* command : {"init", "toc", "pack", "check", "extract", "boot"})
    EXPECT_TRUE(Has(top.out, "\n  " + std::string(command) + " ")) << command << "\n" << top.out;
  // The empty string stands for the program without a command, whose usage line must then begin
  // "Usage: tesk ".
  for (const char* cmd : {"", "init", "toc", "pack", "pack os", "pack boot", "pack app", "check", "extract", "boot"}) {
    SCOPED_TRACE(cmd);
    const ToolRun r = Tesk(std::string(cmd) + " --help");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(Has(r.out, "Usage: tesk " + std::string(cmd))) << r.out;
    for (const std::string& line : Lines(r.out)) {
      size_t columns = 0;  // characters, not bytes
      // Bytes of the form 10xxxxxx continue a UTF-8 character and are not counted. A character
      // stored as C3 A9 adds one: C3 & C0 is C0 and counts, A9 & C0 is 80 and does not.
      for (const char ch : line) columns += (static_cast<unsigned char>(ch) & 0xC0) != 0x80;
      EXPECT_LE(columns, 80u) << line;
    }
    // The table is compared with its exact wording and line breaks, so a change to the help text
    // has to be made here too.
    EXPECT_TRUE(Has(r.out,
                    "Exit status (the same for every command):\n"
                    "  0  done (check: the device would write or install what it finds)\n"
                    "  1  the device would refuse (check, toc) or a sweep run missed\n"
                    "  2  bad usage: an unknown command, a bad option or value, an input pack does\n"
                    "     not build from, an output file that exists without --force\n"
                    "  3  a file or device folder cannot be read or written, an output that exists\n"
                    "     and is no regular file, a device folder in use by another tesk command\n"
                    "     (without --wait)\n"))
        << r.out;
  }
}

// A mistake a person makes often gets a message that says what to do about it.
TEST_F(ExitStatusTest, CommonMistakes_MessagesSayWhatToDo) {
  // The three devices start out alike. One stays whole, one gets a file where its fs folder was,
  // and one has its image cut to zero bytes, so each message has a single cause.
  const fs::path dev = MakeDevice("dev");
  const fs::path fsFile = MakeDevice("fsfile"), empty = MakeDevice("empty");
  fs::remove_all(fsFile / "fs");
  Put(fsFile / "fs", "a file");
  fs::resize_file(empty / "nand.img", 0);
  Put(P("boot.raw"), std::string(3000, 'b'));
  // Two bytes in one file in one folder: the "1 file in 1 folder, 2 bytes" that pack app and check
  // must both report below.
  Put(P("pkg") / "apps" / "LumTask.exe", "MZ");
  struct Case {
    std::string args;
    int status;
    std::string said;  // on stderr, or on stdout for status 0 and 1
  };
  // The order matters. pack boot and then pack app fill the same upd folder, and the two check
  // rows after them read it: the first looks for the app files in the report, the second for the
  // verdict on a boot loader that has no OS image beside it.
  const std::vector<Case> cases = {
      {"init ''", 2, "tesk: DEVICE: an empty path names no folder; give the device folder to make\n"},
      {"init " + Q(P("new")) + " --blocks -5", 2, "--blocks: \"-5\" is not a number of blocks: give 7 to 65536"},
      {"init " + Q(P("new")) + " --bad 3,x", 2, "--bad: \"x\" is not a block number: give 0 to 65535"},
      {"boot " + Q(dev) + " --power-cut abc", 2, "--power-cut: \"abc\" is not an operation number: give 1 to"},
      {"boot " + Q(dev) + " --power-cut 0", 2, "--power-cut: 0 is out of range: give 1 to"},
      {"boot " + Q(fsFile), 3, "fs is not a folder: it must be the device's file system folder (`tesk init` makes one)"},
      {"toc " + Q(empty), 3, "the NAND image is empty, but a chip of 16 blocks needs 2105344 bytes"},
      {"pack boot " + Q(P("boot.raw")) + " " + Q(P("upd")) + " --key 1", 0, "check value 0x"},
      {"pack app " + Q(P("pkg")) + " " + Q(P("upd")), 0, ": 1 file in 1 folder, 2 bytes\n"},
      {"check " + Q(P("upd")), 1, "  1 file in 1 folder, 2 bytes\n"},
      // A boot loader without an OS image is never written: the gate fails.
      {"check " + Q(P("upd")), 1,
       "verdict: the device would not write the boot loader: without an OS image the device runs no system image "
       "update"},
      {"pack boot --help", 0, "(R7boot_abc.nb0 beside R7boot_ABC.nb0)"},
      {"pack os --help", 0, "--key,--version TEXT"},
      {"boot " + Q(dev) + " --virtual-sleep", 0, "; the boot wrote nothing to " + (dev / "nand.img").string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const ToolRun r = Tesk(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_TRUE(Has(c.status <= 1 ? r.out : r.err, c.said)) << (c.status <= 1 ? r.out : r.err);
  }
  // Each row that names this path is a refused init, so one look after the loop covers them all.
  EXPECT_FALSE(fs::exists(P("new")));

  const ToolRun boot = Tesk("pack boot " + Q(P("boot.raw")) + " " + Q(P("upd2")) + " --key 2");
  // The table only asks for "check value 0x"; the pattern adds that exactly eight digits follow,
  // with capital letters, and that they end the line.
  EXPECT_TRUE(std::regex_search(boot.out, std::regex("check value 0x[0-9A-F]{8}\\n"))) << boot.out;
  EXPECT_FALSE(Has(Tesk("pack boot --help").out, "R7nk_"));

  // A block given twice is a warning and not an error: the status stays 0, and device.toml must
  // list the block once, as [9] and not [9, 9].
  const ToolRun twice = Tesk("init " + Q(P("twice")) + " --blocks 16 --bad 9,9");
  EXPECT_EQ(twice.status, 0);
  EXPECT_EQ(twice.err, "tesk: warning: --bad: block 9 is given more than once; it is one bad block\n");
  EXPECT_TRUE(Has(Slurp(P("twice") / "device.toml"), "bad = [9]\n")) << Slurp(P("twice") / "device.toml");

  // The same device booted in the table above without an update and reported that nothing was
  // written. With an OS image on its flash disk the closing line has to say that the image
  // changed.
  ASSERT_EQ(Tesk("pack os " + Q(P("boot.raw")) + " " + Q(dev / "fs" / "flashdisk" / "R718C-Update")).status, 0);
  const ToolRun update = Tesk("boot " + Q(dev) + " --virtual-sleep");
  EXPECT_TRUE(Has(update.out, "; the boot changed " + (dev / "nand.img").string())) << update.out;

  // A full disk is the copy's, not the source's.
  Put(P("big") / "apps" / "LumTask.exe", std::string(300 * 1024, 'L'));
  // The one file is 300 KiB and the limit 100 KiB, so the copy breaks off part way while the
  // source can still be read in full. The message must therefore name the file being written.
  const ToolRun full = Tesk("pack app " + Q(P("big")) + " " + Q(P("upd3")), DiskFullAfter(100));
  EXPECT_EQ(full.status, 3);
  // The expected text stops after the fixed part of the work folder's name, so the test does not
  // depend on what follows it.
  EXPECT_TRUE(Has(full.err, "tesk: cannot write " + (P("upd3") / ".tesk-pack-").string())) << full.err;
  EXPECT_TRUE(Has(full.err, "File too large; nothing written")) << full.err;
  EXPECT_FALSE(Has(full.err, (P("big") / "apps").string())) << "the source is not blamed";
  EXPECT_TRUE(Leftovers(tmp_.path()).empty());
}

// ---- what a failing writer leaves ----------------------------------------------------------

TEST_F(ExitStatusTest, Extract_ExistingOutput_OnlyWithForceAndReplacedByRename) {
  // extract needs an installed image, so an OS image is packed onto the flash disk and booted
  // before the first extract.
  const fs::path dev = MakeDevice("dev");
  Put(P("raw"), std::string(5000, 'i'));
  ASSERT_EQ(Tesk("pack os " + Q(P("raw")) + " " + Q(dev / "fs" / "flashdisk" / "R718C-Update")).status, 0);
  ASSERT_EQ(Tesk("boot " + Q(dev) + " --virtual-sleep").status, 0);
  Put(P("out.bin"), "mine");
  // A second name for the same file. Writing into out.bin in place would change what both names
  // show; renaming a new file over out.bin leaves the old bytes under other-name.
  fs::create_hard_link(P("out.bin"), P("other-name"));

  const ToolRun refused = Tesk("extract " + Q(dev) + " " + Q(P("out.bin")));
  EXPECT_EQ(refused.status, 2);
  EXPECT_EQ(refused.err, "tesk: " + P("out.bin").string() + " exists; give --force to replace it\n");
  EXPECT_EQ(Slurp(P("out.bin")), "mine");

  const ToolRun forced = Tesk("extract " + Q(dev) + " " + Q(P("out.bin")) + " --force");
  ASSERT_EQ(forced.status, 0) << forced.err;
  // Only the first 5000 bytes are compared, the length of the raw file that was packed; whatever
  // the extract holds after them is left open.
  EXPECT_EQ(Slurp(P("out.bin")).substr(0, 5000), std::string(5000, 'i'));
  EXPECT_EQ(Slurp(P("other-name")), "mine") << "a new file renamed into place, not the old one rewritten";
  EXPECT_TRUE(Leftovers(tmp_.path()).empty());

  // The output is the temporary folder itself. It contains the device rather than lying inside it,
  // so the refusal is the one for a folder in the output's place, status 3 even with --force.
  const ToolRun folder = Tesk("extract " + Q(dev) + " " + Q(tmp_.path()) + " --force");
  EXPECT_EQ(folder.status, 3);
  EXPECT_TRUE(Has(folder.err, "is a folder, not a file")) << folder.err;
}

// Tries four ways into the device: an existing file, a new file, a path that goes out and back in
// through "..", and a link from outside. Comparing the text of the paths would miss the link, so
// the place they lead to has to count.
TEST_F(ExitStatusTest, Extract_OutputInsideTheDeviceFolder_RefusedEvenWithForce) {
  const fs::path dev = MakeDevice("dev");
  fs::create_directory_symlink(dev / "fs", P("link"));
  const auto before = Snapshot(dev);
  for (const fs::path& out : {dev / "nand.img", dev / "fs" / "image.bin", P("dev/../dev/device.toml"),
                              P("link") / "image.bin"}) {
    SCOPED_TRACE(out.string());
    const ToolRun r = Tesk("extract " + Q(dev) + " " + Q(out) + " --force");
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(Has(r.err, "lies inside the device folder")) << r.err;
  }
  // Two of the four outputs did not exist before, so equal snapshots also show that no image.bin
  // was made.
  EXPECT_EQ(Snapshot(dev), before);
}

// One rule for every output a command writes: a new path is written; an existing regular file
// only with --force (2 without); anything else that exists is never replaced (3), --force or not.
TEST_F(ExitStatusTest, Writers_OutputExists_RegularFileOnlyWithForceAnythingElseNever) {
  const fs::path dev = MakeDevice("dev");
  Put(P("raw"), std::string(5000, 'i'));
  ASSERT_EQ(Tesk("pack os " + Q(P("raw")) + " " + Q(dev / "fs" / "flashdisk" / "R718C-Update")).status, 0);
  ASSERT_EQ(Tesk("boot " + Q(dev) + " --virtual-sleep").status, 0);
  // The folder must exist before the first run, because the test puts a file, fifo, folder or link
  // at the output path inside it before the command starts.
  fs::create_directories(P("upd"));
  struct Writer {
    const char* label;
    std::string args;  // without --force
    // The path that is already taken when the command runs. For the check value it is the .crc
    // file while the image's own path is free, so a command with two outputs must mind the second
    // one too.
    fs::path output;
  };
  const std::vector<Writer> writers = {
      {"pack os", "pack os " + Q(P("raw")) + " " + Q(P("upd")) + " --key 1", P("upd") / "R7nk_1.bin"},
      {"pack boot", "pack boot " + Q(P("raw")) + " " + Q(P("upd")) + " --key 1", P("upd") / "R7boot_1.nb0"},
      {"pack boot's check value", "pack boot " + Q(P("raw")) + " " + Q(P("upd")) + " --key 2",
       P("upd") / "R7boot_2.nb0.crc"},
      {"extract", "extract " + Q(dev) + " " + Q(P("image.bin")), P("image.bin")},
      {"map --svg", "map " + Q(dev) + " --svg " + Q(P("chip.svg")), P("chip.svg")},
  };
  // Something that can already stand at an output path: make puts it there, and the two statuses
  // and the message say how each writer has to answer.
  struct Spot {
    const char* label;
    std::function<void(const fs::path&)> make;
    int without, with;  // the status without and with --force
    const char* message;
  };
  const std::vector<Spot> spots = {
      {"a regular file", [](const fs::path& p) { Put(p, "mine"); }, 2, 0, "exists; give --force to replace it"},
      {"a fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }, 3, 3,
       "is a fifo, not a regular file"},
      {"a folder", [](const fs::path& p) { fs::create_directory(p); }, 3, 3, "is a folder, not a file"},
      {"a link to a file",
       [this](const fs::path& p) {
         // The target is made again for every run, because the end of each round removes it.
         Put(P("target"), "mine");
         fs::create_symlink(P("target"), p);
       },
       3, 3, "is a symbolic link, not a regular file"},
  };
  // Five writers, four kinds of thing in the way and two settings of --force give 40 runs, each
  // starting from a freshly made obstacle.
  for (const Writer& w : writers) {
    for (const Spot& spot : spots) {
      for (const bool force : {false, true}) {
        SCOPED_TRACE(std::string(w.label) + " over " + spot.label + (force ? " with --force" : ""));
        spot.make(w.output);
        const ToolRun r = Tesk(w.args + (force ? " --force" : ""));
        const int expected = force ? spot.with : spot.without;
        EXPECT_EQ(r.status, expected) << r.out << r.err;
        if (expected != 0) {
          EXPECT_TRUE(Has(r.err, spot.message)) << r.err;
          EXPECT_EQ(Lines(r.err).size(), 1u) << r.err;
          // symlink_status does not follow a link, so this holds only for a real regular file. A
          // fifo must not be read here: with no writer at the other end, opening it would block
          // the test.
          if (fs::is_regular_file(fs::symlink_status(w.output))) {
            EXPECT_EQ(Slurp(w.output), "mine") << "left as it was";
          }
        } else {
          // Only a regular file with --force gets here, since that is the one pair for which the
          // table expects 0.
          EXPECT_NE(Slurp(w.output), "mine") << "replaced";
        }
        if (std::string(spot.label) == "a fifo") {
          EXPECT_TRUE(fs::is_fifo(fs::symlink_status(w.output)));
        }
        // The target exists only in the rounds with a link. Its old text shows that the command
        // did not write through the link.
        if (fs::exists(P("target"))) {
          EXPECT_EQ(Slurp(P("target")), "mine");
        }
        // Removing a link leaves its target, so the target has its own line.
        fs::remove_all(w.output);
        fs::remove_all(P("target"));
        // A successful pack boot leaves an image and a .crc file. Either one would be in the way
        // of a later round that expects only the obstacle it made, so the folder is emptied and
        // made again.
        fs::remove_all(P("upd"));
        fs::create_directories(P("upd"));
      }
    }
  }
  EXPECT_TRUE(Leftovers(tmp_.path()).empty());

  // The same kind of mistake gives the same status in every command.
  const std::vector<StatusCase> cases = {
      {"map {dev} --svg {dir}", 3, "is a folder, not a file"},
      {"extract {dev} {dir}", 3, "is a folder, not a file"},
      {"map {dev} --svg ''", 2, "--svg: an empty path names no file"},
      {"extract {dev} ''", 2, "OUTFILE: an empty path names no file"},
      {"map {dev} --force", 2, "--force requires --svg"},
      {"pack app {dir} {appfile}", 3, "is not a folder; pack app replaces only an APP_DATA folder"},
  };
  // A plain file where pack app would put its APP_DATA folder. The dir folder made next serves two
  // rows of the table as the folder in the output's place and another as the source to pack.
  Put(P("app") / "APP_DATA", "a file");
  Put(P("dir") / "apps" / "LumTask.exe", "MZ");
  for (const StatusCase& c : cases) {
    SCOPED_TRACE(c.args);
    std::string args = Replace(Replace(Replace(c.args, "{dev}", Q(dev)), "{dir}", Q(P("dir"))), "{appfile}", Q(P("app")));
    // Every row runs with and without an added --force and must answer the same both times, so the
    // option cannot turn these errors into a success.
    const ToolRun r = Tesk(args + " --force");
    const ToolRun plain = Tesk(args);
    // A row that already has --force would get it twice in r, so for such a row only the plain run
    // is judged.
    for (const ToolRun* x : {&plain, Has(c.args, "--force") ? &plain : &r}) {
      EXPECT_EQ(x->status, c.status) << x->err;
      EXPECT_TRUE(Has(x->err, c.message)) << x->err;
    }
  }
  EXPECT_EQ(Slurp(P("app") / "APP_DATA"), "a file");
}

// A write that fails half way (the disk is full) leaves every old file as it was, and no half file.
TEST_F(ExitStatusTest, Writers_DiskFullHalfWay_OldFilesWholeAndNoWorkFilesLeft) {
  const fs::path dev = MakeDevice("dev");
  const fs::path update = dev / "fs" / "flashdisk" / "R718C-Update";
  // 200 KiB is above the 100 KiB limit used below and 3000 bytes are under it. The big image goes
  // into the device, so that extract too has more to write than the limit allows.
  Put(P("big.raw"), std::string(200 * 1024, 'n'));
  Put(P("small.raw"), std::string(3000, 's'));
  ASSERT_EQ(Tesk("pack os " + Q(P("big.raw")) + " " + Q(update) + " --version 1").status, 0);
  ASSERT_EQ(Tesk("pack boot " + Q(P("small.raw")) + " " + Q(update) + " --version 1").status, 0);
  ASSERT_EQ(Tesk("boot " + Q(dev) + " --virtual-sleep").status, 0);
  // These small files are the old ones at stake. The same --version gives the same file names, so
  // the big packs below aim at exactly these.
  ASSERT_EQ(Tesk("pack os " + Q(P("small.raw")) + " " + Q(P("upd")) + " --version 1").status, 0);
  ASSERT_EQ(Tesk("pack boot " + Q(P("small.raw")) + " " + Q(P("upd")) + " --version 1").status, 0);
  Put(P("out.bin"), "old extract");
  const auto device = Snapshot(dev), upd = Snapshot(P("upd"));

  struct Case {
    const char* label;
    std::string args;
  };
  // Each row writes more than 102400 bytes to one file. For init that is the image: 64 blocks of
  // 64 pages of 2056 bytes make 8421376 bytes.
  const std::vector<Case> cases = {
      {"pack os over an image", "pack os " + Q(P("big.raw")) + " " + Q(P("upd")) + " --version 1 --force"},
      {"pack boot over an image and its check value",
       "pack boot " + Q(P("big.raw")) + " " + Q(P("upd")) + " --version 1 --force"},
      {"extract over a file", "extract " + Q(dev) + " " + Q(P("out.bin")) + " --force"},
      {"init", "init " + Q(P("new")) + " --blocks 64"},
  };
  // boot is not among them: it works on nand.img in place and writes its log as it goes, so a
  // full disk stops it like a power cut (stopped_boot_test.cpp).
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const ToolRun r = Tesk(c.args, DiskFullAfter(100));
    EXPECT_EQ(r.status, 3) << r.out << r.err;
    EXPECT_TRUE(Has(r.err, "cannot write")) << r.err;
  }
  // Equal snapshots mean that the old image, boot loader and check value are whole and that no
  // other file has joined them.
  EXPECT_EQ(Snapshot(P("upd")), upd);
  EXPECT_EQ(Slurp(P("out.bin")), "old extract");
  const auto after = Snapshot(dev);
  // at() throws when a file is missing, so a lost file fails the test just as a changed one does.
  for (const char* kept : {"nand.img", "boot.log", "journal.jsonl"}) EXPECT_EQ(after.at(kept), device.at(kept)) << kept;
  EXPECT_FALSE(fs::exists(P("new"))) << "a device that could not be made is not left half made";
  EXPECT_TRUE(Leftovers(tmp_.path()).empty());
}

}  // namespace
