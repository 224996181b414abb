// Whole boots of a flash disk whose names lead out of their folders, as a hand-written FAT
// volume may hold them, and of the deepest package the paths allow, on a device thread's stack.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/common.h"
#include "startup/startup.h"
#include "support/support.h"

namespace {

namespace fs = std::filesystem;

constexpr char16_t kMainApp[] = u"\\NAND\\APPS\\LumTask.exe";
constexpr char16_t kFunctionTest[] = u"\\windows\\R718CFunctionTest.exe";
constexpr char16_t kSysFile[] = u"\\NAND\\K3_0123456789.sys";

class NamesBootTest : public testing_support::DeviceTest {
 protected:
  NamesBootTest() { PlaceSystem(); }
  void PlaceSystem() {
    WriteFile(kMainApp, "installed");
    WriteFile(kSysFile, "identity");
    WriteFile(kFunctionTest, "factory");
  }
  fs::path Host(const std::u16string& path) { return sim::HostPath(dev(), path); }
  std::string Text(const std::u16string& path) {
    const auto b = ReadFile(path);
    return std::string(b.begin(), b.end());
  }
  std::vector<std::string> Programs() {
    std::vector<std::string> out;
    for (const sim::Event& e : dev().journal())
      if (e.kind == sim::EventKind::ProgramStart) out.push_back(sim::ToUtf8(e.text));
    return out;
  }
  void Boot() {
    EXPECT_EQ(TeskShellMain(), 0);
    EXPECT_TRUE(dev().balance().clean()) << dev().balance().Describe();
  }
};

// The names of the hand-written flash disk: each, joined to its folder's path, names a place
// outside the update folder.
TEST_F(NamesBootTest, Boot_NamesLeadingOutOfTheUpdateFolder_WindowsAndNandWhole) {
  struct Case {
    const char* label;
    const char* where;  // host path below the flash disk's update folder
    bool folder;
    std::string line;  // the device's line about it
  };
  const std::vector<Case> cases = {
      {"a folder whose removal empties \\NAND", "..\\..\\NAND", true,
       "[TeskShell] DeleteAllFile: entry \"..\\..\\NAND\" skipped, not a plain name \r\n"},
      {"a file whose removal deletes the main application", "..\\..\\NAND\\APPS\\LumTask.exe", false,
       "[TeskShell] DeleteAllFile: entry \"..\\..\\NAND\\APPS\\LumTask.exe\" skipped, not a plain name \r\n"},
      {"a package file the copy would put into \\windows", "APP_DATA/..\\windows\\R718CFunctionTest.exe", false,
       "[TeskShell] CopyExeFile: entry \"..\\windows\\R718CFunctionTest.exe\" skipped, not a plain name \r\n"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.label);
    fs::remove_all(root());
    Reset(DefaultConfig());
    PlaceSystem();
    WriteFile(u"\\flashdisk\\R718C-Update\\APP_DATA\\apps\\LumTask.exe", "new");
    // What the package file would bring along: the copy's source resolves through the name too.
    WriteFile(u"\\flashdisk\\R718C-Update\\windows\\R718CFunctionTest.exe", "planted");
    const fs::path entry = Host(u"\\flashdisk\\R718C-Update") / tc.where;
    if (tc.folder) {
      fs::create_directories(entry);
      std::ofstream(entry / "x") << "x";
    } else {
      std::ofstream(entry) << "planted";
    }

    Boot();
    EXPECT_NE(LogText().find(tc.line), std::string::npos) << LogText();
    EXPECT_EQ(Text(kMainApp), "new") << "the package is installed all the same";
    EXPECT_EQ(Text(kSysFile), "identity");
    EXPECT_EQ(Text(kFunctionTest), "factory");
    EXPECT_EQ(Programs(), std::vector<std::string>{sim::ToUtf8(kMainApp)});
    bool kept = false;  // in the update folder, or in what it was set aside as
    for (const auto& e : fs::recursive_directory_iterator(root() / "flashdisk"))
      kept = kept || e.path().filename() == entry.filename();
    EXPECT_TRUE(kept) << "the entry stays on the flash disk";
  }
}

// A package as deep as the paths allow (one-letter folders under apps, down to where the search
// of the last just fits), installed by a whole boot on a thread with a device thread's stack.
TEST_F(NamesBootTest, Boot_DeepestPackageOnADeviceThreadStack_Installed) {
  std::u16string deepest = u"\\flashdisk\\R718C-Update\\APP_DATA\\apps\\";
  while (deepest.size() + 2 + 3 <= MAX_PATH - 1) deepest += u"a\\";
  WriteFile(u"\\flashdisk\\R718C-Update\\APP_DATA\\apps\\LumTask.exe", "new");
  WriteFile(deepest + u"f", "deep");
  dev().KeepJournal(false);

  testing_support::OnThreadWithStack(testing_support::kDeviceThreadStack, [&] { EXPECT_EQ(TeskShellMain(), 0); });
  EXPECT_EQ(Text(kMainApp), "new");
  EXPECT_EQ(Text(u"\\NAND\\apps\\" + deepest.substr(deepest.find(u"apps\\") + 5) + u"f"), "deep");
  EXPECT_TRUE(dev().balance().clean()) << dev().balance().Describe();
}

}  // namespace
