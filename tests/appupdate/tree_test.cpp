// Sizing, copying and proving folder trees.
#include <filesystem>
#include <functional>
#include <fstream>
#include <span>
#include <string>
#include <vector>

#include "appupdate/appupdate.h"
#include "common/common.h"
#include "support/support.h"

namespace {

using testing_support::DeviceTest;

// Both paths end in a backslash because the walks append entry names straight onto them. kSrc is
// 15 characters long, the 15 that the limit tests subtract from 259; kDst is 10.
constexpr char16_t kSrc[] = u"\\flashdisk\\src\\";
constexpr char16_t kDst[] = u"\\NAND\\dst\\";

// Gives the tests an existing source folder on one volume and an existing target folder on
// another. The helpers go through the device where it allows, and straight to the host where a
// device path would be too long or a file too large to fill.
class TreeTest : public DeviceTest {
 protected:
  TreeTest() {
    MakeDir(u"\\flashdisk\\src");
    MakeDir(u"\\NAND\\dst");
  }
  // A handle, search or heap block still open at the end fails the test, whatever its own checks
  // said. A test that leaves something open on purpose has to Reset the device before it returns,
  // as CheckExeFile_Pairs_VerdictAndLine does.
  void TearDown() override { EXPECT_TRUE(dev().balance().clean()) << dev().balance().Describe(); }
  std::string Text(const std::u16string& path) {
    const auto b = ReadFile(path);
    return std::string(b.begin(), b.end());
  }
  // Compares whole lines, so the trailing " \r\n" belongs to the text that is looked for.
  bool HasLine(const std::string& line) {
    for (const auto& l : Log())
      if (l == line) return true;
    return false;
  }
  // A sparse host file: sized, never filled.
  void SparseFile(const std::u16string& path, uint64_t size) {
    // resize_file works only on an existing file, so an empty one is made first. Growing it then
    // sets the length without writing gigabytes.
    WriteFile(path, "");
    std::filesystem::resize_file(sim::HostPath(dev(), path), size);
  }
  // Made on the host: the device could not create such a path itself.
  std::u16string DeepHostFolder(size_t nameLength) {
    const std::string name(nameLength, 'd');
    std::filesystem::create_directories(root() / "flashdisk" / "src" / name);
    // Comes back without a trailing backslash. A 244-letter name gives 15 + 244 = 259 characters,
    // the longest path a MAX_PATH buffer holds with its terminator.
    return std::u16string(kSrc) + sim::FromUtf8(name);
  }
};

// ---- GetTreeSize -------------------------------------------------------------------------

TEST_F(TreeTest, GetTreeSize_NestedFilesAndMissingFolder_SumOrZero) {
  // Zero stands for a missing folder as well as for one without bytes, and the empty log at the
  // end shows that neither case is reported. Sums this small are exact in a float, so comparing
  // with == is sound: 1 + 2 + 3 = 6.
  EXPECT_EQ(GetTreeSize(u"\\flashdisk\\missing\\"), 0.0f);
  WriteFile(u"\\flashdisk\\src\\one", "1");
  WriteFile(u"\\flashdisk\\src\\a\\two", "22");
  WriteFile(u"\\flashdisk\\src\\a\\b\\three", "333");
  MakeDir(u"\\flashdisk\\src\\a\\empty");
  EXPECT_EQ(GetTreeSize(kSrc), 6.0f);
  EXPECT_TRUE(Log().empty());
}

TEST_F(TreeTest, GetTreeSize_TwoToThe24PlusOne_RoundsInEitherOrder) {
  // 2^24 is where a float stops holding every whole number. 16777216 + 1 lies halfway between two
  // floats and rounds to the even one, 16777216, whether the single byte is added last (sorted) or
  // first (reversed).
  SparseFile(u"\\flashdisk\\src\\a", 16777216);
  WriteFile(u"\\flashdisk\\src\\b", "x");
  for (const sim::Order order : {sim::Order::Sorted, sim::Order::Reversed}) {
    dev().SetOrder(order);
    EXPECT_EQ(GetTreeSize(kSrc), 16777216.0f);
  }
}

TEST_F(TreeTest, GetTreeSize_SizeWithHighWord_CountsTheWholeSize) {
  // The size needs the high word of the find data: the low word alone would give 1. The exact sum
  // 4294967297 is not a float, as neighbours at 2^32 are 512 apart, so the expected value is 2^32
  // itself.
  SparseFile(u"\\flashdisk\\src\\big", (uint64_t{1} << 32) + 1);
  EXPECT_EQ(GetTreeSize(kSrc), 4294967296.0f);
}

TEST_F(TreeTest, GetTreeSize_SubfolderPathBeyondTheLimit_LeftOutAndLogged) {
  WriteFile(u"\\flashdisk\\src\\kept", "1234");
  const std::u16string deep = DeepHostFolder(259 - 15);  // "\flashdisk\src\" + name: no room for "\"
  // Written through the host because the device could not name this path. The file holds four
  // bytes, so counting it would give 8 instead of 4.
  std::ofstream(root() / "flashdisk" / "src" / std::string(259 - 15, 'd') / "f") << "lost";
  EXPECT_EQ(GetTreeSize(kSrc), 4.0f);
  // The line shows the path in full with its closing backslash, although that is the very
  // character that does not fit.
  EXPECT_EQ(Log(), std::vector<std::string>{"GetTreeSize: path too long " + sim::ToUtf8(deep) + "\\ \r\n"});
}

// ---- CopyExeFile -------------------------------------------------------------------------

TEST_F(TreeTest, CopyExeFile_MissingSourceOrEmptyFolder_OneAndFoldersOnly) {
  // A missing source is no failure: the walk finds no entries, logs its start and end lines and
  // returns 1. A caller therefore can't take 1 as proof that something was copied.
  EXPECT_EQ(CopyExeFile(u"\\flashdisk\\missing\\", kDst), 1);
  EXPECT_EQ(Log(), (std::vector<std::string>{
                       "OSUPDATE: +CopyExeFile \\flashdisk\\missing\\ \\NAND\\dst\\ \r\n",
                       "OSUPDATE: -CopyExeFile \r\n"}));
  MakeDir(u"\\flashdisk\\src\\empty");
  EXPECT_EQ(CopyExeFile(kSrc, kDst), 1);
  // Folders are made in the target even when they hold no file.
  EXPECT_TRUE(std::filesystem::is_directory(sim::HostPath(dev(), u"\\NAND\\dst\\empty")));
}

TEST_F(TreeTest, CopyExeFile_Tree_CopiedWithLinesAndAttributes) {
  WriteFile(u"\\flashdisk\\src\\a.txt", "alpha");
  WriteFile(u"\\flashdisk\\src\\sub\\b.txt", "beta");
  // Set on the file in the subfolder, so that the later attribute check also covers the nested
  // walk.
  ASSERT_TRUE(SetFileAttributes(u"\\flashdisk\\src\\sub\\b.txt", FILE_ATTRIBUTE_READONLY));
  // The exact log below depends on a.txt being found before sub, which an unsorted search would
  // not promise.
  dev().SetOrder(sim::Order::Sorted);

  EXPECT_EQ(CopyExeFile(kSrc, kDst), 1);
  EXPECT_EQ(Text(u"\\NAND\\dst\\a.txt"), "alpha");
  EXPECT_EQ(Text(u"\\NAND\\dst\\sub\\b.txt"), "beta");
  // CopyExeFile calls itself for a subfolder, so the nested pair of start and end lines sits
  // inside the outer pair, and both paths have grown by "sub\".
  EXPECT_EQ(Log(), (std::vector<std::string>{
                       "OSUPDATE: +CopyExeFile \\flashdisk\\src\\ \\NAND\\dst\\ \r\n",
                       "Copy: \\flashdisk\\src\\a.txt \r\n",
                       "OSUPDATE: +CopyExeFile \\flashdisk\\src\\sub\\ \\NAND\\dst\\sub\\ \r\n",
                       "Copy: \\flashdisk\\src\\sub\\b.txt \r\n",
                       "OSUPDATE: -CopyExeFile \r\n",
                       "OSUPDATE: -CopyExeFile \r\n"}));
  WIN32_FIND_DATA fd{};
  HANDLE h = FindFirstFile(u"\\NAND\\dst\\sub\\b.txt", &fd);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // The search has to be closed here, or TearDown would report it as left open. The assert before
  // it keeps an invalid handle from being closed.
  FindClose(h);
  EXPECT_NE(fd.dwFileAttributes & FILE_ATTRIBUTE_READONLY, 0u) << "the copy carries the attributes";
}

TEST_F(TreeTest, CopyExeFile_ReadOnlyTarget_ClearedAndReplaced) {
  WriteFile(u"\\flashdisk\\src\\app.exe", "new");
  WriteFile(u"\\NAND\\dst\\app.exe", "old");
  // A read-only target makes the first copy fail. CopyExeFile then clears the attributes of the
  // target and copies again; the failure line belongs to the second attempt, which is why it must
  // be absent here.
  ASSERT_TRUE(SetFileAttributes(u"\\NAND\\dst\\app.exe", FILE_ATTRIBUTE_READONLY));
  EXPECT_EQ(CopyExeFile(kSrc, kDst), 1);
  EXPECT_EQ(Text(u"\\NAND\\dst\\app.exe"), "new");
  EXPECT_FALSE(HasLine("TeskShell: CopyExeFile CopyFileEx \\flashdisk\\src\\app.exe fail \r\n"));
}

// Both cases fail on a file inside sub. The nested walk logs the cause and the outer walk adds
// "CopyExeFile: CopyExeFile fail" when the nested call returns 0, so the tail has two lines and no
// end line follows it.
TEST_F(TreeTest, CopyExeFile_Failures_StopAtTheEntryWithTheirLines) {
  struct Case {
    const char* label;
    std::function<void()> arrange;
    std::vector<std::string> tail;  // the lines after the last "Copy:" line
  };
  const std::vector<Case> cases = {
      {"copy refused twice",
       [this] {
         dev().faults().FailNth(sim::Fault::Copy, 1, true);
         // The target file must exist so that clearing its attributes succeeds between the two
         // refused copies. Without it the case would stop at SetFileAttributes and log the other
         // line.
         WriteFile(u"\\NAND\\dst\\sub\\f", "old");
       },
       {"TeskShell: CopyExeFile CopyFileEx \\flashdisk\\src\\sub\\f fail \r\n", "CopyExeFile: CopyExeFile fail \r\n"}},
      {"target attributes cannot be cleared (the target folder is a file)",
       [this] {
         // One refused copy is enough to reach the step that clears the attributes. That step
         // fails because sub is a file, so no sub\f can exist beneath it.
         dev().faults().FailNth(sim::Fault::Copy, 1);
         WriteFile(u"\\NAND\\dst\\sub", "in the way");
       },
       {"TeskShell: CopyExeFile SetFileAttributes \\NAND\\dst\\sub\\f fail \r\n",
        "CopyExeFile: CopyExeFile fail \r\n"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.label);
    std::filesystem::remove_all(root());
    // Each case gets a fresh device, so faults counted in the case before do not carry over. Order
    // and faults are therefore set after this call.
    Reset(DefaultConfig());
    MakeDir(u"\\NAND\\dst");
    WriteFile(u"\\flashdisk\\src\\sub\\f", "x");
    WriteFile(u"\\flashdisk\\src\\sub\\g", "y");
    // Puts f before g. The failure at f then shows that the walk stops there, as g would have been
    // next.
    dev().SetOrder(sim::Order::Sorted);
    tc.arrange();

    EXPECT_EQ(CopyExeFile(kSrc, kDst), 0);
    auto log = Log();
    // Guards the iterator arithmetic below, which would step before the start of a log shorter
    // than the tail.
    ASSERT_GE(log.size(), tc.tail.size());
    EXPECT_EQ(std::vector<std::string>(log.end() - long(tc.tail.size()), log.end()), tc.tail);
    EXPECT_FALSE(Exists(u"\\NAND\\dst\\sub\\g")) << "the rest is not copied";
    EXPECT_TRUE(dev().balance().clean()) << dev().balance().Describe();
  }
}

TEST_F(TreeTest, CopyExeFile_TargetPathBeyondTheLimit_FailsNamingIt) {
  const std::string name(259 - 15, 'n');  // "\flashdisk\src\" + name fits exactly
  std::ofstream(root() / "flashdisk" / "src" / name) << "x";
  // The target prefix has 10 + 40 + 1 = 51 characters, so the joined path needs 51 + 244 = 295 and
  // can't fit in 259, while the source path still does.
  const std::u16string dst = u"\\NAND\\dst\\" + std::u16string(40, u'e') + u"\\";
  // The target folder exists, so the path length is the only thing left to fail. MakeDir gets the
  // path without its closing backslash.
  MakeDir(dst.substr(0, dst.size() - 1));
  EXPECT_EQ(CopyExeFile(kSrc, dst.c_str()), 0);
  // The file lies directly in the source folder, so there is no outer walk to add a line of its
  // own and the cause stays last.
  EXPECT_EQ(Log().back(), "CopyExeFile: path too long " + sim::ToUtf8(dst) + name + " \r\n");
  EXPECT_FALSE(HasLine("Copy: \\flashdisk\\src\\" + name + " \r\n")) << "nothing is copied to a cut path";
}

// ---- CheckExeFile ------------------------------------------------------------------------

TEST_F(TreeTest, CheckExeFile_TargetPathBeyondTheLimit_FailsNamingIt) {
  const std::string name(259 - 15, 'n');
  std::ofstream(root() / "flashdisk" / "src" / name) << "x";
  const std::u16string dst = u"\\NAND\\dst\\" + std::u16string(40, u'e') + u"\\";
  // The target folder is not made here. The length line, and not one about a failed open, shows
  // that the length is checked before the target is opened.
  EXPECT_EQ(CheckExeFile(kSrc, dst.c_str()), 0);
  EXPECT_EQ(Log().back(), "CheckExeFile: path too long " + sim::ToUtf8(dst) + name + " \r\n");
}

TEST_F(TreeTest, CheckExeFile_Pairs_VerdictAndLine) {
  struct Case {
    const char* label;
    std::function<void()> arrange;  // after both trees hold sub\f = "same"
    BOOL result;
    std::string line;  // expected among the lines ("" = none required)
  };
  const std::string kF = "\\flashdisk\\src\\sub\\f";
  const std::vector<Case> cases = {
      {"equal trees", [] {}, 1, "OSUPDATE: -CheckExeFile \r\n"},
      {"extra file in the target does not count", [this] { WriteFile(u"\\NAND\\dst\\extra", "x"); }, 1, ""},
      {"two empty files are equal",
       [this] {
         // With no bytes to compare the pair must still pass, and both sizes appear in the line.
         WriteFile(u"\\flashdisk\\src\\sub\\f", "");
         WriteFile(u"\\NAND\\dst\\sub\\f", "");
       },
       1, "CheckExeFile: size 0 - 0 \r\n"},
      {"missing target file", [this] { std::filesystem::remove(sim::HostPath(dev(), u"\\NAND\\dst\\sub\\f")); },
       0, "CheckExeFile: CreateFile fail " + kF + " \r\n"},
      {"target one byte shorter", [this] { WriteFile(u"\\NAND\\dst\\sub\\f", "sam"); }, 0,
       "CheckExeFile: file size is not match \r\n"},
      {"one differing byte", [this] { WriteFile(u"\\NAND\\dst\\sub\\f", "sane"); }, 0,
       "CheckExeFile: Two files are not same " + kF + " and \\NAND\\dst\\sub\\f fail \r\n"},
      {"read refused", [this] { dev().faults().FailNth(sim::Fault::FileRead, 2); }, 0,
       "CheckExeFile: ReadFile " + kF + " fail \r\n"},
      // Bytes as the heap leaves them: a short read taken for a whole one would compare equal.
      {"short read of the source",
       [this] {
         WriteFile(u"\\flashdisk\\src\\sub\\f", std::string(4, char(sim::kLeftover)));
         WriteFile(u"\\NAND\\dst\\sub\\f", std::string(4, char(sim::kLeftover)));
         // The first read of a pair is the one from the source.
         dev().faults().FailNth(sim::Fault::FileShortRead, 1);
       },
       0, "CheckExeFile: ReadFile " + kF + " fail \r\n"},
      {"short read of the target",
       [this] {
         WriteFile(u"\\flashdisk\\src\\sub\\f", std::string(4, char(sim::kLeftover)));
         WriteFile(u"\\NAND\\dst\\sub\\f", std::string(4, char(sim::kLeftover)));
         // The second read is the one from the target, yet the line names the source file. A
         // failed read thus looks the same in the log whichever side it came from.
         dev().faults().FailNth(sim::Fault::FileShortRead, 2);
       },
       0, "CheckExeFile: ReadFile " + kF + " fail \r\n"},
      {"heap refused", [this] { dev().faults().FailNth(sim::Fault::Alloc, 2); }, 0,
       "CheckExeFile: malloc fail \r\n"},
      {"a size of 4 GiB or more is not half-compared",
       [this] {
         // The low word of this size is 4, the length of "same". Comparing low words alone would
         // find the sizes equal and go on to the contents.
         SparseFile(u"\\flashdisk\\src\\sub\\f", (uint64_t{1} << 32) + 4);
         WriteFile(u"\\NAND\\dst\\sub\\f", "same");
       },
       0, "CheckExeFile: file of 4 GiB or more " + kF + " \r\n"},
      {"so is a target of 4 GiB or more",
       [this] { SparseFile(u"\\NAND\\dst\\sub\\f", (uint64_t{1} << 32) + 4); }, 0,
       "CheckExeFile: file of 4 GiB or more " + kF + " \r\n"},
      {"target held open without sharing", [this] {
         // The handle is dropped on purpose and stays open. Share mode 0 makes the later open by
         // CheckExeFile fail until the device is reset.
         CreateFile(u"\\NAND\\dst\\sub\\f", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
       },
       0, "CheckExeFile: CreateFile fail " + kF + " \r\n"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.label);
    std::filesystem::remove_all(root());
    Reset(DefaultConfig());
    // The pair lies in a subfolder, so failures also pass through the nested call. Both files hold
    // the same four bytes until arrange changes one of them.
    WriteFile(u"\\flashdisk\\src\\sub\\f", "same");
    WriteFile(u"\\NAND\\dst\\sub\\f", "same");
    tc.arrange();

    EXPECT_EQ(CheckExeFile(kSrc, kDst), tc.result);
    if (!tc.line.empty()) {
      EXPECT_TRUE(HasLine(tc.line)) << testing::PrintToString(Log());
    }
    // The cause is logged by the nested walk, and the outer walk closes with this line after it.
    if (tc.result == 0) {
      EXPECT_EQ(Log().back(), "CheckExeFile: CheckExeFile fail \r\n");
    }
    const auto b = dev().balance();
    EXPECT_TRUE(b.searches.empty() && b.heap.empty()) << b.Describe();
    EXPECT_LE(b.handles.size(), 1u) << b.Describe();  // only the test's own open file
  }
  // Drops the device on which the last case left its own file open, so that TearDown finds a clean
  // balance.
  Reset(DefaultConfig());
}

TEST_F(TreeTest, CheckExeFile_SubfolderMissingInTarget_MadeEmptyThenChecked) {
  // CheckExeFile writes to the target: it makes missing subfolders as it descends. A source of
  // folders only thus has nothing to compare and passes.
  MakeDir(u"\\flashdisk\\src\\onlyfolders\\deeper");
  EXPECT_EQ(CheckExeFile(kSrc, kDst), 1);
  EXPECT_TRUE(std::filesystem::is_directory(sim::HostPath(dev(), u"\\NAND\\dst\\onlyfolders\\deeper")));

  WriteFile(u"\\flashdisk\\src\\withfile\\f", "x");
  EXPECT_EQ(CheckExeFile(kSrc, kDst), 0);
  EXPECT_TRUE(HasLine("CheckExeFile: CreateFile fail \\flashdisk\\src\\withfile\\f \r\n"));
  // The folder is made before its files are compared, so it stays behind even though the check
  // failed.
  EXPECT_TRUE(std::filesystem::is_directory(sim::HostPath(dev(), u"\\NAND\\dst\\withfile")));
}

// ---- names that are no names -------------------------------------------------------------

// A tree in memory, which holds any name a search can return.
class OddTreeTest : public TreeTest {
 protected:
  OddTreeTest() {
    sim::DeviceConfig c = DefaultConfig();
    c.files_in_memory = true;
    c.order = sim::Order::Sorted;
    // The base constructor made its folders on the device that this call replaces, so the tests
    // below make their own.
    Reset(c);
  }
  std::string Host(const std::u16string& path) { return sim::HostPath(dev(), path).string(); }
  // Writes through the host, making the parent folder first. A failed ASSERT leaves only this
  // helper and not the calling test, which goes on with its own checks.
  void Put(const std::u16string& path, const std::string& text) {
    ASSERT_TRUE(dev().MakeHostFolder(sim::HostPath(dev(), path).parent_path().string()));
    ASSERT_TRUE(dev().WriteHostFile(Host(path), std::span<const uint8_t>(
                                                    reinterpret_cast<const uint8_t*>(text.data()), text.size())));
  }
  std::string Read(const std::u16string& path) {
    std::string bytes;
    // The marker keeps a missing file apart from an empty one when texts are compared.
    return dev().ReadHostFile(Host(path), &bytes) ? bytes : "(missing)";
  }
};

// Each name, joined to its folder's path, would lead out of it; the walks leave such an entry
// where it is and name it, and do all the rest as without it.
TEST_F(OddTreeTest, Walks_NameThatIsNoName_SkippedWithALineAndNothingOutsideTouched) {
  struct Case {
    std::string name;
    bool folder;
  };
  const std::vector<Case> cases = {
      {"..\\..\\NAND", true}, {"..\\..\\NAND\\APPS\\LumTask.exe", false}, {"../../NAND", true},
      {"..\\dst", true},      {"c:LumTask.exe", false}, {"", false}, {"..", false}, {".", false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE("entry \"" + tc.name + "\"");
    ASSERT_TRUE(dev().ClearHostFolder(Host(u"\\")));
    // The file an escaping path would reach: from \flashdisk\src, "..\..\NAND\APPS\LumTask.exe"
    // climbs two levels to the root and comes down here. Its text must be unchanged at the end.
    Put(u"\\NAND\\APPS\\LumTask.exe", "installed");
    Put(u"\\flashdisk\\src\\a", "1");
    Put(u"\\flashdisk\\src\\sub\\b", "22");
    ASSERT_TRUE(dev().MakeHostFolder(Host(u"\\NAND\\dst")));
    // If PlaceOddEntry does not make the entry, the ordinary host calls are tried, and the assert
    // fails only when both routes do.
    ASSERT_TRUE(dev().PlaceOddEntry(Host(u"\\flashdisk\\src"), tc.name, tc.folder, "odd") ||
                (tc.folder ? dev().MakeHostFolder(Host(u"\\flashdisk\\src") + "/" + tc.name)
                           : dev().WriteHostFile(Host(u"\\flashdisk\\src") + "/" + tc.name, {})));
    const auto skipped = [&](const char* op) {
      return HasLine(std::string("[TeskShell] ") + op + ": entry \"" + tc.name + "\" skipped, not a plain name \r\n");
    };

    // One byte from a and two from sub\b, with nothing added for the odd entry.
    EXPECT_EQ(GetTreeSize(kSrc), 3.0f);
    EXPECT_TRUE(skipped("GetTreeSize"));
    EXPECT_EQ(CopyExeFile(kSrc, kDst), 1);
    EXPECT_TRUE(skipped("CopyExeFile"));
    // Has to follow the copy, as it compares the source with the tree the copy has just made.
    EXPECT_EQ(CheckExeFile(kSrc, kDst), 1);
    EXPECT_TRUE(skipped("CheckExeFile"));
    EXPECT_EQ(Read(u"\\NAND\\dst\\sub\\b"), "22");
    EXPECT_EQ(dev().ListHostFolder(Host(u"\\NAND\\dst")).size(), 2u) << "only a and sub are copied";
    EXPECT_EQ(DeleteAllFile(u"\\flashdisk\\src"), 1);
    EXPECT_TRUE(skipped("DeleteAllFile"));
    // DeleteAllFile reports success although the odd entry is still there, so 1 does not mean that
    // the folder is empty.
    EXPECT_EQ(dev().ListHostFolder(Host(u"\\flashdisk\\src")), std::vector<std::string>{tc.name});
    EXPECT_EQ(Read(u"\\NAND\\APPS\\LumTask.exe"), "installed");
    EXPECT_EQ(Read(u"\\NAND\\dst\\a"), "1");
    EXPECT_TRUE(dev().balance().clean()) << dev().balance().Describe();
    // The device is kept from case to case, so the log is emptied by hand.
    dev().ClearJournal();
  }
}

// ---- the stack a walk needs --------------------------------------------------------------

// The deepest tree the paths allow: one-letter folders down to where the search of the last one
// just fits, and a file there.
TEST_F(OddTreeTest, Walks_DeepestTreeOnADeviceThreadStack_EachCompletes) {
  std::u16string deepest = kSrc;
  size_t levels = 0;
  // Room is kept for one more level of two characters and a search pattern of three. From 15
  // characters the path grows to 255 in 120 steps; 255 + 3 = 258 fits in 259, and another level
  // would need 260.
  while (deepest.size() + 2 + 3 <= MAX_PATH - 1) {
    deepest += u"a\\";
    ++levels;
  }
  // Pins the depth, so that a change to the limit or to kSrc can't quietly make the test
  // shallower.
  ASSERT_EQ(levels, 120u);
  Put(deepest + u"f", "deep");
  ASSERT_TRUE(dev().MakeHostFolder(Host(u"\\NAND\\dst")));
  dev().KeepJournal(false);  // thousands of lines

  // CopyExeFile holds one stack frame for each level it is in, so 120 levels show whether its
  // frame is small enough for a device thread. The deletes come last because the check needs both
  // trees.
  testing_support::OnThreadWithStack(testing_support::kDeviceThreadStack, [&] {
    EXPECT_EQ(GetTreeSize(kSrc), 4.0f);
    EXPECT_EQ(CopyExeFile(kSrc, kDst), 1);
    EXPECT_EQ(CheckExeFile(kSrc, kDst), 1);
    EXPECT_EQ(DeleteAllFile(u"\\NAND\\dst"), 1);
    EXPECT_EQ(DeleteAllFile(u"\\flashdisk\\src"), 1);
  });
  EXPECT_TRUE(dev().ListHostFolder(Host(u"\\flashdisk\\src")).empty());
  EXPECT_TRUE(dev().ListHostFolder(Host(u"\\NAND\\dst")).empty());
  EXPECT_TRUE(dev().balance().clean()) << dev().balance().Describe();
}

}  // namespace
