// Package detection and emptying a folder tree.
#include <fstream>
#include <string>
#include <vector>

#include "appupdate/appupdate.h"
#include "common/common.h"
#include "support/support.h"

namespace {

using testing_support::DeviceTest;

constexpr char16_t kRoot[] = u"\\flashdisk\\R718C-Update\\APP_DATA";
constexpr DWORD kUntouched = 0x5A;  // a value IsExistAPPS could never produce

// One package layout and what IsExistAPPS must return, leave in gdwAppFolderFlag and log for it.
// With both lists empty the package root itself is never made, which is the only row that expects
// 0.
struct PackageCase {
  const char* label;
  std::vector<std::u16string> dirs;   // under the package root; "." is the root itself
  std::vector<std::u16string> files;  // under the package root
  BOOL result;
  DWORD flag;
  std::vector<std::string> lines;
};

using IsExistAppsTest = DeviceTest;

// The log is compared whole and in order, so the row with all four folders also pins the probing
// order: apps, lumhelp, manual, sound, although the row lists them the other way round. Its flag
// 15 is the four folder bits together.
TEST_F(IsExistAppsTest, IsExistAPPS_PackageLayouts_ResultFlagAndLines) {
  const std::string kIn = "TeskShell: +IsExistAPPS \r\n";
  const std::string kOut = "TeskShell: -IsExistAPPS \r\n";
  const std::vector<PackageCase> cases = {
      {"no package root", {}, {}, 0, kUntouched, {kIn, "TeskShell: -IsExistAPPS FALSE\r\n"}},
      {"empty root", {u"."}, {}, 1, 0, {kIn, kOut}},
      {"sound only", {u"sound"}, {}, 1, APPFOLDER_SOUND,
       {kIn, "TeskShell: sound folder is exist \r\n", kOut}},
      {"all four, probed in table order whatever the case of the names",
       {u"SOUND", u"Manual", u"lumhelp", u"apps"}, {}, 1, 15,
       {kIn, "TeskShell: apps folder is exist \r\n", "TeskShell: lumhelp folder is exist \r\n",
        "TeskShell: manual folder is exist \r\n", "TeskShell: sound folder is exist \r\n", kOut}},
      {"a plain file named apps counts", {u"."}, {u"apps"}, 1, APPFOLDER_APPS,
       {kIn, "TeskShell: apps folder is exist \r\n", kOut}},
      {"extra entries set nothing", {u"other", u"manual"}, {u"readme.txt", u"sound.txt"}, 1,
       APPFOLDER_MANUAL, {kIn, "TeskShell: manual folder is exist \r\n", kOut}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.label);
    Reset(DefaultConfig());
    // Each row builds its own tree, so folders left by the row before must go first or they would
    // set extra bits.
    std::filesystem::remove_all(root() / "flashdisk");
    MakeDir(u"\\flashdisk\\R718C-Update");
    // A row such as "sound only" does not list ".", so MakeDir has to make the missing root on the
    // way to the subfolder.
    for (const auto& d : tc.dirs) MakeDir(d == u"." ? std::u16string(kRoot) : kRoot + (u"\\" + d));
    for (const auto& f : tc.files) WriteFile(kRoot + (u"\\" + f), "x");
    // The start value tells two results apart: a missing root must leave it standing, while an
    // empty root must turn it into 0.
    g_State.gdwAppFolderFlag = kUntouched;

    EXPECT_EQ(IsExistAPPS(1), tc.result);
    EXPECT_EQ(g_State.gdwAppFolderFlag, tc.flag);
    EXPECT_EQ(Log(), tc.lines);
    EXPECT_TRUE(dev().balance().clean()) << dev().balance().Describe();
  }
}

class DeleteAllFileTest : public DeviceTest {
 protected:
  static constexpr char16_t kDir[] = u"\\flashdisk\\R718C-Update";

  // The attributes are set only after the files have their contents. The deepest file lies four
  // folders below kDir, so emptying the tree takes recursion as well as the removal of read-only
  // and hidden files.
  void MakeTree() {
    WriteFile(u"\\flashdisk\\R718C-Update\\R7nk_140416.bin", "os");
    WriteFile(u"\\flashdisk\\R718C-Update\\APP_DATA\\apps\\LumTask.exe", "app");
    WriteFile(u"\\flashdisk\\R718C-Update\\APP_DATA\\apps\\deep\\er\\data.bin", "data");
    MakeDir(u"\\flashdisk\\R718C-Update\\APP_DATA\\empty");
    ASSERT_TRUE(SetFileAttributes(u"\\flashdisk\\R718C-Update\\R7nk_140416.bin", FILE_ATTRIBUTE_READONLY));
    ASSERT_TRUE(SetFileAttributes(u"\\flashdisk\\R718C-Update\\APP_DATA\\apps\\deep\\er\\data.bin",
                                  FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN));
  }

  // Looks at the host folder directly, so the check does not rest on the device calls under test.
  // is_directory comes first because is_empty throws on a path that does not exist.
  bool IsEmptyFolder(const std::u16string& path) {
    const auto host = sim::HostPath(dev(), path);
    return std::filesystem::is_directory(host) && std::filesystem::is_empty(host);
  }
};

TEST_F(DeleteAllFileTest, DeleteAllFile_NestedTreeWithReadOnlyFiles_EmptiesButKeepsFolder) {
  const std::vector<std::pair<const char*, sim::Order>> orders = {
      {"as stored", sim::Order::AsStored}, {"sorted", sim::Order::Sorted},
      {"reversed", sim::Order::Reversed}, {"shuffled", sim::Order::Shuffled}};
  // Entries vanish while the folder is being listed, so the result must not depend on the listing
  // order. Each order needs a new tree, since a successful run leaves nothing to delete.
  for (const auto& [label, order] : orders) {
    SCOPED_TRACE(label);
    Reset(DefaultConfig());
    MakeTree();
    dev().SetOrder(order, 7);

    EXPECT_EQ(DeleteAllFile(kDir), 1);
    EXPECT_TRUE(IsEmptyFolder(kDir));
    EXPECT_TRUE(Log().empty());
    EXPECT_TRUE(dev().balance().clean()) << dev().balance().Describe();
  }
}

TEST_F(DeleteAllFileTest, DeleteAllFile_MissingOrEmptyFolder_ReturnsOne) {
  EXPECT_EQ(DeleteAllFile(u"\\flashdisk\\nothing"), 1);
  MakeDir(u"\\flashdisk\\empty");
  EXPECT_EQ(DeleteAllFile(u"\\flashdisk\\empty"), 1);
  EXPECT_TRUE(IsEmptyFolder(u"\\flashdisk\\empty"));
  EXPECT_TRUE(Log().empty());
}

// Share mode 0 makes the deletion of held.exe fail. The call for apps logs the file, then the
// calls for APP_DATA and R718C-Update each log that their inner call failed: three lines for three
// levels.
TEST_F(DeleteAllFileTest, DeleteAllFile_FileHeldOpenDeepInTree_FailsOncePerLevel) {
  WriteFile(u"\\flashdisk\\R718C-Update\\APP_DATA\\apps\\held.exe", "busy");
  HANDLE hHeld = CreateFile(u"\\flashdisk\\R718C-Update\\APP_DATA\\apps\\held.exe", GENERIC_READ, 0,
                            nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(hHeld, INVALID_HANDLE_VALUE);

  EXPECT_EQ(DeleteAllFile(kDir), 0);
  EXPECT_EQ(Log(), (std::vector<std::string>{
                       "DeleteAllFile: DeleteFile \\flashdisk\\R718C-Update\\APP_DATA\\apps\\held.exe fail \r\n",
                       "DeleteAllFile: DeleteAllFile fail \r\n",
                       "DeleteAllFile: DeleteAllFile fail \r\n",
                   }));
  // The test's own handle is closed before the balance is checked.
  CloseHandle(hHeld);
  EXPECT_TRUE(Exists(u"\\flashdisk\\R718C-Update\\APP_DATA\\apps\\held.exe"));
  EXPECT_TRUE(dev().balance().clean()) << dev().balance().Describe();
}

// The folder path has 11 + 200 = 211 characters and still fits. With the separator and the 70
// characters of the name the entry comes to 282, so only the entry path is too long. The file must
// stay and the result must be 0.
TEST_F(DeleteAllFileTest, DeleteAllFile_EntryPathBeyond260Characters_RefusedWithMessage) {
  const std::u16string dir = u"\\flashdisk\\" + std::u16string(200, u'd');
  const std::u16string name(70, u'n');
  // Made on the host: the device itself would refuse to create such a path.
  const auto hostDir = root() / "flashdisk" / std::string(200, 'd');
  std::filesystem::create_directories(hostDir);
  std::ofstream(hostDir / std::string(70, 'n')) << "x";

  EXPECT_EQ(DeleteAllFile(dir.c_str()), 0);
  EXPECT_EQ(Log(), std::vector<std::string>{"DeleteAllFile: path too long " + sim::ToUtf8(dir + u"\\" + name) + " \r\n"});
  EXPECT_TRUE(std::filesystem::exists(hostDir / std::string(70, 'n')));
  EXPECT_TRUE(dev().balance().clean()) << dev().balance().Describe();
}

}  // namespace
