// `tesk pack`, `tesk check` and `tesk extract`, run as a person would: exit status, output, the
// files they write, and a round trip through a booted device folder.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "support/support.h"
#include "support/tool_files.h"
#include "tools/package.h"

namespace {

namespace fs = std::filesystem;
using testing_support::Put;
using testing_support::SlurpBytes;
using testing_support::ToolRun;
using tesk::Bytes;

// The bytes are the low 8 bits of successive mt19937 outputs, which the C++ standard fixes for a
// given seed. The same size and seed therefore give the same bytes in each run, and a failure can
// be repeated.
Bytes Pattern(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& x : b) x = uint8_t(rng());
  return b;
}

// Every file under a folder with its bytes.
std::map<std::string, Bytes> Snapshot(const fs::path& dir) {
  // The key is the path relative to `dir`, so two snapshots of one folder compare equal when the
  // same files hold the same bytes. Folders without files leave no entry.
  std::map<std::string, Bytes> out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) out[fs::relative(e.path(), dir).string()] = SlurpBytes(e.path());
  return out;
}

// GoogleTest builds a new fixture for each test, so `tmp_` and the files put in it are not shared
// between tests. Commands within one test do share it, which lets a test pack, boot and extract in
// turn.
class PackCheckTest : public ::testing::Test {
 protected:
  // `assignments`: before the command ("TMPDIR=... ").
  ToolRun Tesk(const std::string& args, const std::string& assignments = "") {
    // An explicit TESK_TOOL wins. Without it, the path of the running test binary gives the folder
    // to look in, so the working directory does not matter.
    std::string tool;
    if (const char* env = std::getenv("TESK_TOOL")) tool = env;
    else tool = (fs::read_symlink("/proc/self/exe").parent_path() / "tesk").string();  // beside this test
    // Both files sit directly in `tmp_` and are overwritten by the next command, so their contents
    // are copied into the ToolRun before returning. Tests have to keep their own files off the
    // names "stdout" and "stderr".
    const fs::path out = tmp_.path() / "stdout", err = tmp_.path() / "stderr";
    // The shell parses this line, so `args` can hold several words, and any path in it should go
    // through Q(). Assignments in front of the command set the environment for that one run.
    const std::string cmd = assignments + "'" + tool + "' " + args + " >'" + out.string() + "' 2>'" + err.string() + "'";
    const int rc = std::system(cmd.c_str());
    ToolRun r;
    // A command that did not exit normally, or could not be started, gives -1, which matches none
    // of the statuses expected here.
    r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    const Bytes o = SlurpBytes(out), e = SlurpBytes(err);
    r.out.assign(o.begin(), o.end());
    r.err.assign(e.begin(), e.end());
    return r;
  }
  fs::path P(const std::string& name) const { return tmp_.path() / name; }
  // Single quotes stop the shell from splitting the path or reading backslashes in it. The path
  // must hold no single quote itself.
  static std::string Q(const fs::path& p) { return "'" + p.string() + "'"; }

  testing_support::TempDir tmp_;
};

TEST_F(PackCheckTest, PackBoth_FilesAsDeviceReadsThem_CheckSaysWrite) {
  // These sizes lead to the counts expected from check: 300000 / 65536 is 4.6, so 5 records;
  // 300000 / 2048 is 146.5, so 147 pages; 300000 / 0x20000 is 2.3, so 3 blocks.
  const Bytes raw = Pattern(300000, 1), boot = Pattern(30000, 2);
  Put(P("raw.bin"), raw);
  Put(P("boot.bin"), boot);
  ASSERT_EQ(Tesk("pack os " + Q(P("raw.bin")) + " " + Q(P("upd")) + " --version 140416 --launch 0x80021000").status, 0);
  const ToolRun packBoot = Tesk("pack boot " + Q(P("boot.bin")) + " " + Q(P("upd")) + " --version 140416");
  ASSERT_EQ(packBoot.status, 0) << packBoot.err;

  // Just the launch address is set, as on the command line above. The other fields keep their
  // defaults, so the comparison also holds the command's defaults to those of the layout.
  tesk::BinLayout layout;
  layout.launch = 0x80021000;
  // The expected file is built by the same package functions that other tests use, so this line
  // proves that the command passes its options and the raw bytes on to them unchanged.
  EXPECT_EQ(SlurpBytes(P("upd/R7nk_140416.bin")), tesk::BuildOsImageFile(raw, layout, tesk::BuildTags("140416")));
  EXPECT_EQ(SlurpBytes(P("upd/R7boot_140416.nb0")), boot);
  // The boot loader is stored byte for byte, and its CRC goes in a separate companion file beside
  // it, unlike the OS image, which carries its trailer inside.
  const auto crc = tesk::BuildCrcCompanion(boot.data(), boot.size());
  EXPECT_EQ(SlurpBytes(P("upd/R7boot_140416.nb0.crc")), Bytes(crc.begin(), crc.end()));

  // Taken after both packs and before the check, so any file the check adds, removes or changes
  // shows up as a difference at the end.
  const auto before = Snapshot(P("upd"));
  const ToolRun check = Tesk("check " + Q(P("upd")));
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  for (const char* want : {"OS image: R7nk_140416.bin", "trailer accepted", "record problems: none",
                           "launch 0x80021000, 5 records", "147 pages, 3 blocks from block 6",
                           "boot loader: R7boot_140416.nb0", "verdict: the device would write this OS image"})
    EXPECT_NE(check.out.find(want), std::string::npos) << want << "\n" << check.out;
  EXPECT_EQ(Snapshot(P("upd")), before) << "check writes nothing";
}

TEST_F(PackCheckTest, PackOs_DefaultKey_IsTodaysDate) {
  Put(P("raw.bin"), Pattern(100, 3));
  ASSERT_EQ(Tesk("pack os " + Q(P("raw.bin")) + " " + Q(P("upd"))).status, 0);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(P("upd"))) names.push_back(e.path().filename().string());
  // An OS image is a single file with no companion, so one name is expected. Stopping here also
  // keeps names[0] from being read in an empty list.
  ASSERT_EQ(names.size(), 1u);
  const std::time_t now = std::time(nullptr);
  // Six digits and the terminating zero need 7 of the 8 bytes. The key is year, month and day in
  // local time: 16 April 2014 gives "140416".
  char key[8];
  std::strftime(key, sizeof key, "%y%m%d", std::localtime(&now));
  EXPECT_EQ(names[0], "R7nk_" + std::string(key) + ".bin");
}

// The device's file system ignores case: two keys that differ only by case are one file there.
TEST_F(PackCheckTest, Pack_KeyDiffersFromAnExistingFileOnlyByCase_WarnsNamingItAndWrites) {
  Put(P("raw.bin"), Pattern(100, 3));
  // One-byte files are enough, since the warning depends on the names. The boot loader's prefix is
  // in lower case too, so the match has to ignore case in the whole name and not just in the key.
  Put(P("upd/R7nk_abc.bin"), Bytes{1});
  Put(P("upd/r7boot_Abc.nb0"), Bytes{2});
  Put(P("upd/R7nk_0other.bin"), Bytes{3});  // a lesser key: the device still takes ours
  struct Case {
    const char* kind;
    std::vector<std::string> warned;  // the existing names
  };
  // Both kinds are packed into the same folder with key ABC. Each run must name the existing file
  // of its own kind, although the other kind has a file whose key differs only by case as well.
  for (const Case& c : {Case{"os", {"R7nk_abc.bin"}}, Case{"boot", {"r7boot_Abc.nb0"}}}) {
    SCOPED_TRACE(c.kind);
    const ToolRun r = Tesk("pack " + std::string(c.kind) + " " + Q(P("raw.bin")) + " " + Q(P("upd")) + " --version ABC");
    EXPECT_EQ(r.status, 0) << r.err;
    for (const auto& name : c.warned)
      EXPECT_NE(r.err.find("tesk: warning: " + P("upd/" + name).string() + " and "), std::string::npos) << r.err;
    // Each warning is one line, so counting newlines shows that nothing else was reported,
    // R7nk_0other.bin included.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), std::ptrdiff_t(c.warned.size())) << r.err;
    EXPECT_NE(r.err.find("differ only by case"), std::string::npos) << r.err;
  }
  // The host keeps R7nk_abc.bin and R7nk_ABC.bin as two files, so the old one must still hold its
  // single byte after the new one is written.
  EXPECT_EQ(SlurpBytes(P("upd/R7nk_abc.bin")), Bytes{1}) << "the other file is left to the person";
  EXPECT_TRUE(fs::exists(P("upd/R7nk_ABC.bin")));
  EXPECT_TRUE(fs::exists(P("upd/R7boot_ABC.nb0.crc")));
  // With the lower-case file gone, R7nk_ABC.bin from the loop is the one file left with this key.
  // Packing again meets exactly its own name, which is no clash of case.
  fs::remove(P("upd/R7nk_abc.bin"));
  const ToolRun same = Tesk("pack os " + Q(P("raw.bin")) + " " + Q(P("upd")) + " --version ABC --force");
  EXPECT_EQ(same.status, 0);
  EXPECT_EQ(same.err, "") << "the same name is replaced with --force without a word";
}

// An image the device would not take, from a tag this build refuses or a greater version key
// beside it, is written with one warning that says why.
TEST_F(PackCheckTest, Pack_ImageTheDeviceWouldNotTake_WrittenWithAWarningSayingWhy) {
  struct Case {
    const char* label;
    // The first word is the kind. The test puts the raw file and the output folder between it and
    // the options.
    std::string args;     // after "pack"
    std::vector<std::string> beside;  // files already in the output folder
    std::string warning;  // "" for none
  };
  // Warnings are matched as substrings that start at a file or company name, so text in front of
  // them is not compared. With keys 3, 1 and 9 beside a new key 2, the message lists 9 before 3,
  // greatest first, and leaves out 1.
  const std::vector<Case> cases = {
      {"another company", "os --version 1 --company ACME", {},
       "company ACME, product R718C: this build's device takes only company TESK, product R718C, and refuses this "
       "image"},
      {"another product", "os --version 1 --product R9", {}, "company TESK, product R9: this build's device"},
      {"a greater key beside it", "os --version 1", {"R7nk_2.bin"},
       "R7nk_2.bin has a greater version key than R7nk_1.bin: the device takes it instead"},
      {"two greater keys and a lesser one beside it", "os --version 2", {"R7nk_3.bin", "R7nk_1.bin", "R7nk_9.bin"},
       "R7nk_9.bin and " + (P("upd") / "R7nk_3.bin").string() +
           " have greater version keys than R7nk_2.bin: the device takes the first of them instead; remove them to "
           "have R7nk_2.bin taken"},
      {"a lesser key beside it", "os --version 3", {"R7nk_2.bin"}, ""},
      {"a greater boot loader beside it", "boot --version 1", {"R7boot_2.nb0"},
       "R7boot_2.nb0 has a greater version key than R7boot_1.nb0: the device takes it instead"},
  };
  Put(P("raw.bin"), Pattern(5000, 9));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Files left from the case before could have greater keys and bring warnings of their own, so
    // each case starts without the folder. raw.bin lies outside it and stays.
    fs::remove_all(P("upd"));
    for (const std::string& name : c.beside) Put(P("upd") / name, Bytes{1});
    // "os --version 1" splits into "os" and " --version 1". The rest keeps its leading space,
    // which separates it from the quoted folder in the command.
    const std::string kind = c.args.substr(0, c.args.find(' '));
    const ToolRun r = Tesk("pack " + kind + " " + Q(P("raw.bin")) + " " + Q(P("upd")) + c.args.substr(kind.size()));
    EXPECT_EQ(r.status, 0) << r.err;
    if (c.warning.empty()) {
      EXPECT_EQ(r.err, "");
    } else {
      // rfind with position 0 can match at the very start only, so this asks whether the output
      // begins with the warning.
      EXPECT_EQ(r.err.rfind("tesk: warning: ", 0), 0u) << r.err;
      EXPECT_NE(r.err.find(c.warning), std::string::npos) << r.err;
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
    // An OS image adds one file and a boot loader two, the .nb0 and its .crc. With three files
    // beside it an OS image makes 4; with one beside it a boot loader makes 3. The warning must
    // not stop the write or remove the other files.
    EXPECT_EQ(std::distance(fs::directory_iterator(P("upd")), fs::directory_iterator()),
              std::ptrdiff_t(c.beside.size()) + (kind == "boot" ? 2 : 1));
  }
}

// One bad input for pack. `message` is a part of the expected error text, chosen to tell this
// refusal from the others.
struct RefuseCase {
  const char* name;
  size_t rawSize;
  std::string args;  // after "pack os|boot RAW OUT"
  int status;
  std::string message;
};
// GoogleTest finds this by argument type, so it has to stay in the same namespace as the struct.
// Failures then show the case's name instead of a dump of its bytes.
void PrintTo(const RefuseCase& c, std::ostream* os) { *os << c.name; }

// Many values lie just past a limit. The buffer holds 0x2AE0000 = 44957696 bytes, so one more is
// refused. Counted from 0x80020000 it ends at 0x82B00000, so 0x82AFFFFF leaves room for one byte
// of the 100. 0x100000000 is one more than 32 bits hold, and 1404161 has 7 characters where 6 are
// allowed. The empty boot key is given with --version, yet the message names --key: both spellings
// meet the same test.
const RefuseCase kRefuseCases[] = {
    {"EmptyRaw", 0, "os", 2, "holds 0 bytes"},
    {"RawOverBuffer", size_t(IMAGE_BUFFER_SIZE) + 1, "os", 2, "holds 44957697 bytes"},
    {"StartBelowBuffer", 100, "os --start 0x80000000", 2, "do not lie in the device's update buffer"},
    {"StartPastBuffer", 100, "os --start 0x82AFFFFF", 2, "do not lie in the device's update buffer"},
    {"StartNotANumber", 100, "os --start 12xy", 2, "is not a 32-bit number"},
    {"LaunchTooBig", 100, "os --launch 0x100000000", 2, "is not a 32-bit number"},
    {"RecordSizeZero", 100, "os --record-size 0", 2, "--record-size must be"},
    {"CompanyTooLong", 100, "os --company ABCDE", 2, "company tag"},
    {"ProductTooLong", 100, "os --product ABCDEFGHIJK", 2, "product tag"},
    {"LanguageTooLong", 100, "os --language ENGLISH", 2, "language"},
    {"KeyTooLong", 100, "os --version 1404161", 2, "version key"},
    {"KeyWithSlash", 100, "os --version ../x", 2, "version key"},
    {"BootOfFourBytes", 4, "boot", 2, "refuses a boot loader of 4 bytes or fewer"},
    {"EmptyVersionKey", 100, "os --key ''", 2, "--key: version key \"\" must have 1 to 6"},
    {"EmptyBootVersionKey", 100, "boot --version ''", 2, "--key: version key \"\" must have 1 to 6"},
};

// Takes the command runner and the temporary folder from PackCheckTest and adds the table row,
// which GetParam() returns.
class PackRefuseTest : public PackCheckTest, public ::testing::WithParamInterface<RefuseCase> {};

TEST_P(PackRefuseTest, BadInput_ClearMessageNothingWritten) {
  const RefuseCase& c = GetParam();
  Put(P("raw.bin"), Bytes(c.rawSize, 0x11));
  // A row such as "boot" has no space: find gives npos, and substr then takes the whole string as
  // the kind, with no options left.
  const std::string kind = c.args.substr(0, c.args.find(' '));
  const std::string rest = c.args.size() > kind.size() ? c.args.substr(kind.size()) : "";
  const ToolRun r = Tesk("pack " + kind + " " + Q(P("raw.bin")) + " " + Q(P("upd")) + rest);
  EXPECT_EQ(r.status, c.status) << r.err;
  EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  // A refused pack may leave no folder or an empty one, but no partial image.
  EXPECT_TRUE(!fs::exists(P("upd")) || fs::is_empty(P("upd")));
}

// The name of the row becomes part of the test's name, so names must be unique in the table and
// made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, PackRefuseTest, ::testing::ValuesIn(kRefuseCases),
                         [](const ::testing::TestParamInfo<RefuseCase>& p) { return std::string(p.param.name); });

// ---- check -------------------------------------------------------------------------------

struct CheckCase {
  const char* name;
  // Fills the folder to be checked, which already exists and is empty. It runs inside the test,
  // not when the table is built.
  std::function<void(const fs::path& dir)> make;
  int status;
  std::vector<std::string> output;  // each must appear
};
void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.name; }

// 200000 bytes make three full records of 65536 bytes and a fourth of 3392, so a case can damage
// the third and still have full records before it.
const Bytes kRaw = Pattern(200000, 4);

void PutOs(const fs::path& dir, const std::string& name, const Bytes& file) { Put(dir / name, file); }

// A file of `size` bytes that takes no room (a hole).
void Sparse(const fs::path& file, uint64_t size) {
  // resize_file works on an existing file, so an empty one is made first.
  Put(file, Bytes{});
  fs::resize_file(file, size);
}

// 2^32 is the first size that 32 bits cannot hold: its low 32 bits are 0, so a file of k4GiB + 100
// bytes shows as 100 to a reader of the low half.
constexpr uint64_t k4GiB = uint64_t{1} << 32;
// An image the device accepts, with default layout. Cases damage a copy of it, so the one fault
// they add is what the verdict has to explain.
Bytes GoodOs() { return tesk::BuildOsImageFile(kRaw, {}, tesk::BuildTags("140416")); }

// Status 1 stands for a folder the device would not install as it is, and 0 for one it would
// write. GreatestKeyChosen is the one row that expects 0. The texts are looked for separately, so
// their order in the output is free.
const CheckCase kCheckCases[] = {
    {"OtherCompany",
     [](const fs::path& d) { PutOs(d, "R7nk_140416.bin", tesk::BuildOsImageFile(kRaw, {}, {"ACME", "R718C", "1", "ENU"})); },
     1, {"trailer refused", "Company Signature is not match", "its trailer names another device"}},
    {"CorruptRecords",
     [](const fs::path& d) {
       Bytes f = GoodOs();
       // Skips the file header and the 12-byte header of record 1 to reach its sixth data byte.
       // Flipping all bits turns a value x into 255 - x, which is never x.
       f[BIN_HEADER_SIZE + 12 + 5] ^= 0xFF;             // record 1
       // Two whole records of 12 + 65536 bytes come first, 131096 bytes in all. Record 3 therefore
       // loads at 0x80020000 + 2 * 0x10000 = 0x80040000. Both bad records must be listed, while
       // the expected device line names the first.
       f[BIN_HEADER_SIZE + 2 * (12 + 65536) + 12 + 7] ^= 1;  // record 3
       PutOs(d, "R7nk_140416.bin", f);
     },
     1, {"record 1 at 0x80020000 (0x10000 bytes): checksum", "record 3 at 0x80040000 (0x10000 bytes): checksum",
         "device: Checksum fail 02 Addr:0x80020000", "the BIN loader fails"}},
    {"RecordOutsideBuffer",
     [](const fs::path& d) {
       // Built piece by piece, because the header is to describe a good range while the record's
       // address, 0, lies outside it. The trailer is valid, so the refusal has to come from the
       // record.
       Bytes f;
       tesk::AppendBinHeader(f, IMAGE_RAM_BASE, 16);
       tesk::AppendBinRecord(f, 0, kRaw.data(), 16);
       tesk::AppendBinEnd(f, IMAGE_RAM_BASE);
       const auto t = tesk::BuildTrailer(tesk::BuildTags("1"));
       f.insert(f.end(), t.begin(), t.end());
       PutOs(d, "R7nk_1.bin", f);
     },
     1, {"record 1 at 0x0 (0x10 bytes): lies outside the update buffer", "lies outside the image buffer"}},
    {"LengthOverBuffer",
     [](const fs::path& d) {
       Bytes f;
       // The header claims one byte more than the buffer holds. No data record follows, so the
       // claimed length by itself must be enough for a refusal.
       tesk::AppendBinHeader(f, IMAGE_RAM_BASE, IMAGE_BUFFER_SIZE + 1);
       tesk::AppendBinEnd(f, IMAGE_RAM_BASE);
       const auto t = tesk::BuildTrailer(tesk::BuildTags("1"));
       f.insert(f.end(), t.begin(), t.end());
       PutOs(d, "R7nk_1.bin", f);
     },
     1, {"does not fit the 0x2AE0000-byte update buffer", "larger than the image buffer"}},
    {"NoTerminatingRecord",
     [](const fs::path& d) {
       Bytes f = GoodOs();
       // A good file ends with a 12-byte terminating record and the 30-byte trailer. Cutting 42
       // bytes leaves it ending right after the last data record, so the loader's next read gets 0
       // bytes.
       f.resize(f.size() - 30 - 12);
       PutOs(d, "R7nk_1.bin", f);
     },
     1, {"the file ends without a terminating record", "BIN loader: fails",
         "device: ERROR(0)- File Read Error cbData=0x4 dwReadByte=0x0!"}},
    {"NoOsImage", [](const fs::path& d) { Put(d / "R7boot_1.nb0", Pattern(100, 5)); }, 1,
     {"OS image: none", "companion missing or empty", "refused: the device would not write it"}},
    {"BootLoaderWithoutOsImage",
     [](const fs::path& d) {
       // The boot loader and its companion agree, so the boot loader itself is accepted and the
       // missing OS image is the one reason for the verdict.
       const Bytes boot = Pattern(100, 5);
       const auto crc = tesk::BuildCrcCompanion(boot.data(), boot.size());
       Put(d / "R7boot_1.nb0", boot);
       Put(d / "R7boot_1.nb0.crc", Bytes(crc.begin(), crc.end()));
     },
     1, {"accepted, but not written: without an OS image", "verdict: the device does not run the system image update"}},
    {"PackageHoldsAppsBackup",
     [](const fs::path& d) {
       Put(d / "APP_DATA" / "apps" / "LumTask.exe", "MZ");
       // Spelled Apps_bk here and apps_bk in the next case: the check must recognise the folder
       // whatever its case, and repeat the name as it was written.
       Put(d / "APP_DATA" / "Apps_bk" / "old.dll", "kept");
     },
     1, {"Apps_bk: \\NAND\\apps_bk is where the device sets its old applications aside: it copies this in beside them "
         "and deletes it with them once the new applications are proven",
         "verdict: the device could not install this package as it is"}},
    {"PackageHoldsAppsBackupOnly", [](const fs::path& d) { Put(d / "APP_DATA" / "apps_bk" / "old.dll", "kept"); }, 1,
     {"apps_bk: \\NAND\\apps_bk is where the device sets its old applications aside: this stays there, and the next "
      "update with an apps folder cannot set the old applications aside"}},
    {"GreatestKeyChosen",
     [](const fs::path& d) {
       // Three bytes would be refused as an image. The status is still 0, because 140416 is
       // greater than 140101 and the lesser file is not the one the device takes.
       PutOs(d, "R7nk_140101.bin", Bytes{1, 2, 3});
       PutOs(d, "R7nk_140416.bin", GoodOs());
     },
     0, {"OS image: R7nk_140416.bin (the greatest version key of 2:", "the device would write this OS image"}},
    {"ShortFile", [](const fs::path& d) { PutOs(d, "R7nk_1.bin", Bytes(10, 'B')); }, 1,
     {"too short for a signature", "trailer refused", "it holds 10 bytes, too few for the 30-byte trailer"}},
    // Past a 32-bit size, taking no room: the check reads neither.
    {"OsImageLargerThanTheDeviceReads", [](const fs::path& d) { Sparse(d / "R7nk_1.bin", k4GiB + 100); }, 1,
     {"the device would refuse this OS image: it is larger than the device can read (4294967396 bytes; its 32-bit "
      "file size reads 100)"}},
    {"BootLoaderLargerThanTheDeviceReads",
     [](const fs::path& d) {
       // A good OS image is needed, or the verdict would be about its absence. The low 32 bits of
       // the boot loader's size read 5, just above the 4 bytes that pack refuses, so the full size
       // has to be looked at.
       PutOs(d, "R7nk_1.bin", GoodOs());
       Sparse(d / "R7boot_1.nb0", k4GiB + 5);
     },
     1,
     {"refused: the device would not write it: it is larger than the device can read (4294967301 bytes; its 32-bit "
      "file size reads 5)",
      "verdict: the device would refuse the boot loader"}},
};

// Runs one row of kCheckCases: make the folder, check it, then compare the status and the texts.
class CheckVerdictTest : public PackCheckTest, public ::testing::WithParamInterface<CheckCase> {};

TEST_P(CheckVerdictTest, Folder_GivesVerdictAndReasons) {
  const CheckCase& c = GetParam();
  fs::create_directories(P("upd"));
  c.make(P("upd"));
  const ToolRun r = Tesk("check " + Q(P("upd")));
  EXPECT_EQ(r.status, c.status) << r.out << r.err;
  // The reasons belong to the command's result, so they are looked for on standard output and not
  // among the errors.
  for (const auto& want : c.output) EXPECT_NE(r.out.find(want), std::string::npos) << want << "\n" << r.out;
}

INSTANTIATE_TEST_SUITE_P(Cases, CheckVerdictTest, ::testing::ValuesIn(kCheckCases),
                         [](const ::testing::TestParamInfo<CheckCase>& p) { return std::string(p.param.name); });

TEST_F(PackCheckTest, Check_MissingFolderOrAFile_CannotReadNoArgumentBadUsage) {
  const ToolRun missing = Tesk("check " + Q(P("missing")));
  // Status 3 means the folder could not be read, which keeps it apart from 1, a verdict against
  // the package, and 2, a wrong command line.
  EXPECT_EQ(missing.status, 3);
  EXPECT_EQ(missing.err, "tesk: " + P("missing").string() + " does not exist\n");
  Put(P("file"), Bytes{1});
  const ToolRun file = Tesk("check " + Q(P("file")));
  EXPECT_EQ(file.status, 3);
  EXPECT_EQ(file.err, "tesk: " + P("file").string() + " is not a folder\n");
  EXPECT_EQ(Tesk("check").status, 2);
}

// A chain of `depth` folders below `dir`, made a step at a time so that it can go deeper than
// the host's path limit.
void MakeChain(const fs::path& dir, int depth, const char* name) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (int i = 0; i < depth && fd >= 0; ++i) {
    // The name is resolved from the open folder `fd`, so the kernel gets one short name at a time
    // and not the growing path.
    ASSERT_EQ(::mkdirat(fd, name, 0755), 0) << std::strerror(errno);
    // The new folder is opened before its parent is closed, since the lookup needs the parent's
    // descriptor. Just one level stays open from step to step. A failed open leaves -1, which ends
    // the loop.
    const int next = ::openat(fd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    fd = next;
  }
  if (fd >= 0) ::close(fd);
}

// Everything below the open folder `dir`, however deep (a removal by path stops at the limit).
void RemoveBelow(int dir) {
  // fdopendir takes over the descriptor it gets, and closedir closes it. The copy keeps `dir`
  // itself open for the openat and unlinkat calls below and for the caller, who closes it.
  DIR* d = ::fdopendir(::dup(dir));
  if (d == nullptr) return;
  // Names are collected before anything is removed, so the folder does not change while it is
  // being read, and the stream is closed before going a level deeper.
  std::vector<std::pair<std::string, bool>> entries;
  while (const dirent* e = ::readdir(d))
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
      entries.emplace_back(e->d_name, e->d_type == DT_DIR);
  ::closedir(d);
  for (const auto& [name, folder] : entries) {
    if (folder) {
      // A folder can be removed only when empty, so its contents go first and unlinkat with
      // AT_REMOVEDIR follows.
      const int sub = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (sub >= 0) {
        RemoveBelow(sub);
        ::close(sub);
      }
    }
    ::unlinkat(dir, name.c_str(), folder ? AT_REMOVEDIR : 0);
  }
}

// The folder is read where it lies: a package deeper than the host's own path limit gets the
// device's verdict on the first path it cannot form, in text and JSON, and the check writes
// nothing, not even a temporary file.
TEST_F(PackCheckTest, Check_TreeDeeperThanTheHostPathLimit_DeviceVerdictAndNothingWritten) {
  ASSERT_EQ(Tesk("init " + Q(P("dev")) + " --blocks 64").status, 0);
  // The device folder's fs/flashdisk is what the device sees as \flashdisk.
  const fs::path upd = P("dev") / "fs" / "flashdisk" / "R718C-Update";
  Put(upd / "APP_DATA" / "apps" / "LumTask.exe", Bytes{1});
  MakeChain(upd / "APP_DATA" / "apps", 300, "a-folder-of-20-chars");  // 6,300 characters deep
  fs::create_directories(P("tmp"));
  // The update folder alone and the whole device folder must lead to the same answer.
  for (const fs::path& target : {upd, P("dev")}) {
    for (const bool json : {false, true}) {
      SCOPED_TRACE(target.string() + (json ? " --json" : ""));
      // Temporary files made through TMPDIR would land in this empty folder, where the test below
      // would find them.
      const ToolRun r = Tesk("check " + Q(target) + (json ? " --json" : ""), "TMPDIR=" + Q(P("tmp")) + " ");
      EXPECT_EQ(r.status, 1) << r.err;
      EXPECT_EQ(r.err, "");
      // The count is of the path as the device forms it. It is the same for both targets and does
      // not depend on where the host keeps the folder.
      const std::string why = "has 272 characters; at most 259 fit, so the copy fails there";
      if (json) {
        // With exceptions turned off, text that is not JSON gives a discarded value. is_object()
        // is then false, and the assertion prints the output instead of throwing.
        const nlohmann::json doc = nlohmann::json::parse(r.out, nullptr, false);
        ASSERT_TRUE(doc.is_object()) << r.out;
        // The copy fails at the first path that is too long, so the hundreds of folders below it
        // must not add problems of their own.
        ASSERT_EQ(doc["package"]["problems"].size(), 1u) << r.out;
        EXPECT_NE(doc["package"]["problems"][0]["why"].get<std::string>().find(why), std::string::npos) << r.out;
        EXPECT_EQ(doc["verdict"]["status"], 1);
      } else {
        EXPECT_NE(r.out.find(why), std::string::npos) << r.out;
      }
      EXPECT_TRUE(fs::is_empty(P("tmp"))) << "a check writes nothing";
    }
  }
  // This empties the update folder through descriptors. The folder itself remains, and its path is
  // short enough to be handled by name.
  const int fd = ::open(upd.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  RemoveBelow(fd);
  ::close(fd);
}

// The names, each a path: the check names every one and what the device does with it,
// as a seen entry, and does not look inside.
TEST_F(PackCheckTest, Check_NamesHoldingAPath_EachNamedWithWhatTheDeviceDoes) {
  ASSERT_EQ(Tesk("init " + Q(P("dev"))).status, 0);
  const fs::path upd = P("dev") / "fs" / "flashdisk" / "R718C-Update";
  Put(upd / "APP_DATA" / "apps" / "LumTask.exe", Bytes{1});
  // On the host a backslash and a colon are ordinary characters, so this is one folder with an odd
  // name directly in the update folder, and not a way out of it. The folder inside it must stay
  // unmentioned.
  fs::create_directories(upd / "..\\..\\NAND" / "inside:too");
  Put(upd / "..\\..\\NAND\\APPS\\LumTask.exe", Bytes{2});
  Put(upd / "APP_DATA" / "..\\windows\\R718CFunctionTest.exe", Bytes{3});
  const ToolRun r = Tesk("check " + Q(P("dev")) + " --json");
  const nlohmann::json doc = nlohmann::json::parse(r.out, nullptr, false);
  ASSERT_TRUE(doc.is_object()) << r.out << r.err;
  std::vector<std::string> named;
  for (const auto& s : doc["seen"]) {
    EXPECT_NE(s["why"].get<std::string>().find("the device leaves it out of every walk"), std::string::npos) << s;
    named.push_back(s["where"].get<std::string>());
  }
  // The order in which a folder is read is not fixed, so the names are sorted before comparing.
  std::sort(named.begin(), named.end());
  // Exactly three entries: inside:too is missing because its parent is not entered. Paths appear
  // as the device would write them, with backslashes from \flashdisk on.
  EXPECT_EQ(named, (std::vector<std::string>{"\\flashdisk\\R718C-Update\\..\\..\\NAND",
                                             "\\flashdisk\\R718C-Update\\..\\..\\NAND\\APPS\\LumTask.exe",
                                             "\\flashdisk\\R718C-Update\\APP_DATA\\..\\windows\\R718CFunctionTest.exe"}));
}

// ---- extract and the round trip ------------------------------------------------------------

TEST_F(PackCheckTest, PackBootExtract_BadBlocksInBothRegions_ImageComesBackExact) {
  // Block 2 is met when the boot loader is written; blocks 7 and 9 lie among those the OS image
  // uses, from block 6 on.
  ASSERT_EQ(Tesk("init " + Q(P("dev")) + " --blocks 64 --bad 2,7,9").status, 0);
  // 0x1F800 is a 0x20000-byte block less one 0x800 page. Two whole blocks and two pages follow:
  // 129024 + 262144 + 4096 = 395264 bytes, or 193 pages. The third and fourth pieces land in
  // blocks 10 and 11 because 7 and 9 are passed over.
  const Bytes raw = Pattern(0x1F800 + 2 * 0x20000 + 4096, 6);  // whole pages, blocks 6, 8, 10, 11
  Put(P("raw.bin"), raw);
  Put(P("boot.bin"), Pattern(20000, 7));
  const fs::path update = P("dev") / "fs" / "flashdisk" / "R718C-Update";
  // 3000 is no multiple of the 2048-byte page, so records cross page borders and the image has to
  // be put together in memory correctly before it is written.
  ASSERT_EQ(Tesk("pack os " + Q(P("raw.bin")) + " " + Q(update) + " --version 1 --record-size 3000").status, 0);
  ASSERT_EQ(Tesk("pack boot " + Q(P("boot.bin")) + " " + Q(update) + " --version 1").status, 0);
  const ToolRun boot = Tesk("boot " + Q(P("dev")));
  ASSERT_EQ(boot.status, 0) << boot.err;
  EXPECT_NE(boot.out.find("[TeskShell] WriteEBootImage: 2 block is bad block"), std::string::npos);
  EXPECT_NE(boot.out.find("UpdateSystemImage -- 1"), std::string::npos);

  const ToolRun extract = Tesk("extract " + Q(P("dev")) + " " + Q(P("out.bin")));
  ASSERT_EQ(extract.status, 0) << extract.err;
  // Equality covers the length too, so bytes added from the end of the last block would fail as
  // surely as a wrong one.
  EXPECT_TRUE(SlurpBytes(P("out.bin")) == raw);
}

TEST_F(PackCheckTest, Extract_NoValidToc_ClearMessage) {
  // A fresh device has its TOC page erased, so there is nothing to say where an image lies.
  ASSERT_EQ(Tesk("init " + Q(P("dev")) + " --blocks 16").status, 0);
  const ToolRun r = Tesk("extract " + Q(P("dev")) + " " + Q(P("out.bin")));
  EXPECT_EQ(r.status, 3);
  EXPECT_NE(r.err.find("NAND holds no valid TOC"), std::string::npos) << r.err;
  // A failed extract must not leave an output file that could be mistaken for an image.
  EXPECT_FALSE(fs::exists(P("out.bin")));
  EXPECT_EQ(Tesk("extract " + Q(P("nodevice")) + " " + Q(P("out.bin"))).status, 3);
}

TEST_F(PackCheckTest, Help_EveryCommand_Explains) {
  // Help is asked of the group "pack" as well as of its two subcommands, and must succeed without
  // the arguments they otherwise need.
  for (const char* cmd : {"pack", "pack os", "pack boot", "check", "extract"}) {
    const ToolRun r = Tesk(std::string(cmd) + " --help");
    EXPECT_EQ(r.status, 0) << cmd;
    EXPECT_NE(r.out.find("Usage:"), std::string::npos) << cmd << "\n" << r.out;
  }
}

}  // namespace
