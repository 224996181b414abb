// The content update driver on a device with installed applications and a package.
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "appupdate/appupdate.h"
#include "common/common.h"
#include "support/support.h"

namespace {

using sim::EventKind;

constexpr char16_t kPackage[] = u"\\flashdisk\\R718C-Update\\APP_DATA";

// Puts an old installation and a new package on the device, runs CopyAPPFiles through Run and then
// judges the files, the log and the display lines found in the journal.
class CopyAppFilesTest : public testing_support::DeviceTest {
 protected:
  // ASSERT_TRUE returns from a void function and cannot stand in a constructor, so the setup is a
  // method of its own. Tests that loop over cases call it again for a fresh device.
  CopyAppFilesTest() { Arrange(); }

  // Installed: apps with LumTask.exe "old" and old.dll, a sound folder, a read-only config.ini.
  // Package: apps with LumTask.exe "new", lib\x.dll and an empty file, sound\beep.wav, config.ini.
  void Arrange(bool installedApps = true) {
    std::filesystem::remove_all(root());
    Reset(DefaultConfig());
    // The Copy faults in the tests below pick a copy by its number, so they depend on this order
    // and on the set of package files. Adding a file here shifts those numbers.
    dev().SetOrder(sim::Order::Sorted);  // copy order: apps\empty.dat, apps\lib\x.dll, apps\LumTask.exe, config.ini, sound\beep.wav
    MakeDir(u"\\NAND");
    if (installedApps) {
      WriteFile(u"\\NAND\\apps\\LumTask.exe", "old");
      WriteFile(u"\\NAND\\apps\\old.dll", "old library");
    }
    WriteFile(u"\\NAND\\sound\\old.wav", "old sound");
    WriteFile(u"\\NAND\\config.ini", "old config");
    // The read-only target makes config.ini take two copy attempts, and both count when a fault is
    // set by number.
    ASSERT_TRUE(SetFileAttributes(u"\\NAND\\config.ini", FILE_ATTRIBUTE_READONLY));
    // The package files hold 3 + 300 + 0 + 700 + 10 = 1013 bytes, the total that the progress test
    // expects. A change to one of these contents changes that number.
    WriteFile(kPackage + std::u16string(u"\\apps\\LumTask.exe"), "new");
    WriteFile(kPackage + std::u16string(u"\\apps\\lib\\x.dll"), std::string(300, 'x'));
    WriteFile(kPackage + std::u16string(u"\\apps\\empty.dat"), "");
    WriteFile(kPackage + std::u16string(u"\\sound\\beep.wav"), std::string(700, 'w'));
    WriteFile(kPackage + std::u16string(u"\\config.ini"), "new config");
    // The flag is set by hand, as IsExistAPPS does not run in these tests. It decides which
    // installed folders are emptied or set aside, and a test that needs other bits overwrites it
    // before Run.
    g_State.gdwAppFolderFlag = APPFOLDER_APPS | APPFOLDER_SOUND;
    dev().SetCopyChunk(100);
  }

  // The tests start the update through this method, so the balance is checked after failed updates
  // as well as successful ones.
  BOOL Run() {
    const BOOL result = CopyAPPFiles(1);
    EXPECT_TRUE(dev().balance().clean()) << dev().balance().Describe();
    return result;
  }

  std::string Text(const std::u16string& path) {
    const auto b = ReadFile(path);
    return std::string(b.begin(), b.end());
  }
  // Counts whole lines, so the text has to match up to and including the closing space and line
  // end.
  int Count(const std::string& line) {
    const auto log = Log();
    return int(std::count(log.begin(), log.end(), line));
  }
  // The percentage each display line shows, in order; -1 for a line that is no progress line.
  std::vector<LONG> Shown() {
    std::vector<LONG> out;
    for (const auto& e : dev().journal()) {
      if (e.kind != EventKind::Display) continue;
      LONG found = -1;
      // A line is turned back into its percentage by trial: the line for 0, 1, 2 and so on is
      // built until one equals what the display received. Percentages above 100 are displayed as
      // 100 and so are found as 100.
      for (LONG p = 0; p <= 100 && found < 0; ++p) {
        BYTE line[BRL_LINE_CELLS];
        BuildProgressLine(p, line);
        // Given both ends of both ranges, std::equal also returns false when the lengths differ,
        // so a line of the wrong size gives -1.
        if (std::equal(line, line + BRL_LINE_CELLS, e.input.begin(), e.input.end())) found = p;
      }
      out.push_back(found);
    }
    return out;
  }
  // The missing lib folder shows that no part of the package was left in apps, and the missing
  // apps_bk that no backup stayed behind.
  void ExpectOldApplications() {
    EXPECT_EQ(Text(u"\\NAND\\apps\\LumTask.exe"), "old");
    EXPECT_EQ(Text(u"\\NAND\\apps\\old.dll"), "old library");
    EXPECT_FALSE(Exists(u"\\NAND\\apps\\lib"));
    EXPECT_FALSE(Exists(u"\\NAND\\apps_bk"));
  }
  // Says nothing about old.dll: it goes when the old folder was set aside, but stays when the
  // package was copied over the installed folder. Tests that care check it themselves.
  void ExpectNewApplications() {
    EXPECT_EQ(Text(u"\\NAND\\apps\\LumTask.exe"), "new");
    EXPECT_EQ(Text(u"\\NAND\\apps\\lib\\x.dll"), std::string(300, 'x'));
    EXPECT_TRUE(Exists(u"\\NAND\\apps\\empty.dat"));
    EXPECT_FALSE(Exists(u"\\NAND\\apps_bk"));
  }
};

// Each bit empties its own folder and no other: a stale file in each of the three folders shows
// which one went.
TEST_F(CopyAppFilesTest, CopyAPPFiles_ContentFlagBit_EmptiesOnlyItsFolder) {
  // Builds its own tree instead of calling Arrange. The package has no apps folder here and the
  // apps bit is clear, so no LumTask.exe is needed for the result 1.
  struct Row {
    DWORD bit;
    const char* folder;
  };
  const std::vector<Row> rows = {{APPFOLDER_LUMHELP, "lumhelp"}, {APPFOLDER_MANUAL, "manual"}, {APPFOLDER_SOUND, "sound"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.folder);
    std::filesystem::remove_all(root());
    Reset(DefaultConfig());
    for (const Row& other : rows)
      WriteFile(u"\\NAND\\" + sim::FromUtf8(other.folder) + u"\\stale.txt", "stale");
    WriteFile(kPackage + (u"\\" + sim::FromUtf8(row.folder) + u"\\new.txt"), "new");
    g_State.gdwAppFolderFlag = row.bit;

    EXPECT_EQ(Run(), 1);

    EXPECT_EQ(Count("TeskShell: delete " + std::string(row.folder) + " folder \r\n"), 1);
    for (const Row& other : rows) {
      const std::u16string folder = u"\\NAND\\" + sim::FromUtf8(other.folder);
      // In the lumhelp row, lumhelp loses stale.txt and gains new.txt, while manual and sound keep
      // stale.txt and get nothing new.
      EXPECT_EQ(Exists(folder + u"\\stale.txt"), other.bit != row.bit) << other.folder;
      EXPECT_EQ(Exists(folder + u"\\new.txt"), other.bit == row.bit) << other.folder;
    }
  }
}

TEST_F(CopyAppFilesTest, CopyAPPFiles_NandMissing_FailsChangingNothing) {
  std::filesystem::remove_all(root() / "NAND");
  EXPECT_EQ(Run(), 0);
  EXPECT_EQ(Log(), (std::vector<std::string>{"TeskShell: CopyAPPFiles ++ \r\n",
                                             "TeskShell: CopyAppFiles NAND is not exist \r\n"}));
  // No driver may have been opened, so the check for \NAND has to come before the opening of the
  // display.
  for (const auto& e : dev().journal()) EXPECT_NE(e.kind, EventKind::DriverOpen);
  EXPECT_TRUE(Exists(kPackage + std::u16string(u"\\apps\\LumTask.exe")));
}

// The path without faults: apps is renamed to apps_bk, the package is copied, the first proof
// passes and the backup is deleted. The 0x9 in the log is the apps and sound bits together.
TEST_F(CopyAppFilesTest, CopyAPPFiles_ProvenAtOnce_InstallsDropsBackupAndShowsProgress) {
  EXPECT_EQ(Run(), 1);
  ExpectNewApplications();
  EXPECT_FALSE(Exists(u"\\NAND\\apps\\old.dll")) << "the old folder went with its backup";
  EXPECT_FALSE(Exists(u"\\NAND\\sound\\old.wav")) << "a folder of the package is emptied first";
  EXPECT_EQ(Text(u"\\NAND\\sound\\beep.wav"), std::string(700, 'w'));
  EXPECT_EQ(Text(u"\\NAND\\config.ini"), "new config") << "other entries are copied over what is there";
  for (const char* line : {"TeskShell: delete apps folder \r\n",
                           "CopyAPPFiles: MoveFile \\NAND\\apps -> \\NAND\\apps_bk \r\n",
                           "TeskShell: delete sound folder \r\n", "CopyAPPFiles: gdwAppFolderFlag 0x9 \r\n",
                           "CopyAPPFiles: DeleteAllFile \\NAND\\apps_bk \r\n", "OSUPDATE: CopyAPPFiles -- \r\n"})
    EXPECT_EQ(Count(line), 1) << line;
  EXPECT_EQ(Count("CopyAPPFiles: CheckExeFile fail \r\n"), 0);

  // 1013 bytes in chunks of 100: every change of the whole percentage, then the closing 100.
  const std::vector<LONG> shown = Shown();
  // Stops the test on a short list, as the checks below reach for the last two elements.
  ASSERT_GE(shown.size(), 3u);
  EXPECT_EQ(shown.front(), 0);
  EXPECT_TRUE(std::is_sorted(shown.begin(), shown.end()));
  // The search leaves out the last element, because the closing 100 does repeat the 100 reached by
  // the copy. Finding no pair returns the end of the searched range, which is shown.end() - 1.
  EXPECT_EQ(std::adjacent_find(shown.begin(), shown.end() - 1), shown.end() - 1) << "no line twice in a row";
  EXPECT_EQ(shown.end()[-2], 100);
  EXPECT_EQ(shown.back(), 100);
  EXPECT_EQ(g_State.g_qwTotalBytes, 1013u);
  EXPECT_EQ(g_State.g_hBrlDevice, INVALID_HANDLE_VALUE);
}

TEST_F(CopyAppFilesTest, CopyAPPFiles_DisplayOpenOnlyAroundTheCopy) {
  EXPECT_EQ(Run(), 1);
  std::vector<std::string> seen;  // BRL1: open, lines, close, and the copy's first and last line
  for (const auto& e : dev().journal()) {
    if (e.device == "BRL1:" && e.kind == EventKind::DriverOpen) seen.push_back("open " + e.note);
    if (e.device == "BRL1:" && e.kind == EventKind::DriverClose) seen.push_back("close");
    // Only the first copy line is noted. Three entries in all then mean that the display was
    // opened once, before the copying began, and closed once, after it had begun.
    if (e.kind == EventKind::DebugLog && sim::ToUtf8(e.text).rfind("OSUPDATE: +CopyExeFile \\flashdisk", 0) == 0 &&
        std::find(seen.begin(), seen.end(), "copy") == seen.end())
      seen.push_back("copy");
  }
  ASSERT_EQ(seen.size(), 3u) << testing::PrintToString(seen);
  // The access value is GENERIC_READ with GENERIC_WRITE, the share value allows both reading and
  // writing, and disposition 3 is OPEN_EXISTING.
  EXPECT_EQ(seen[0], "open access=0xC0000000 share=0x00000003 disposition=3 flags=0x00000000");
  EXPECT_EQ(seen[1], "copy");
  EXPECT_EQ(seen[2], "close");
}

TEST_F(CopyAppFilesTest, CopyAPPFiles_ProofFailsOnceThenPasses_CopiedTwiceDisplayStaysInRange) {
  // Only one read fails, so the proof after the fresh copy passes and the update still returns 1.
  dev().faults().FailNth(sim::Fault::FileRead, 1);  // the first proof's first read
  EXPECT_EQ(Run(), 1);
  ExpectNewApplications();
  EXPECT_EQ(Count("CopyAPPFiles: CheckExeFile fail \r\n"), 1);
  EXPECT_EQ(Count("OSUPDATE: +CopyExeFile \\flashdisk\\R718C-Update\\APP_DATA\\apps\\ \\NAND\\apps\\ \r\n"), 2)
      << "once within the package, once afresh";
  // The fresh copy adds bytes to a count that has already covered the whole package, while the
  // total stays at 1013. The percentage therefore passes 100, and BuildProgressLine holds the
  // displayed line at 100.
  EXPECT_GT(g_State.g_nLastPercent, 100) << "the counters keep running through the second copy";
  for (const LONG p : Shown()) EXPECT_GE(p, 0) << "every line is a line of 0 to 100 %";
  EXPECT_EQ(Shown().back(), 100);
}

TEST_F(CopyAppFilesTest, CopyAPPFiles_FiveFailedProofs_OldApplicationsBack) {
  // With true the fault stays on from the first read onwards, so no proof can pass. After the
  // fifth failure the backup is renamed back and the result is 0.
  dev().faults().FailNth(sim::Fault::FileRead, 1, true);
  EXPECT_EQ(Run(), 0);
  ExpectOldApplications();
  EXPECT_EQ(Count("CopyAPPFiles: CheckExeFile fail \r\n"), 5);
  EXPECT_EQ(Count("OSUPDATE: +CopyExeFile \\flashdisk\\R718C-Update\\APP_DATA\\apps\\ \\NAND\\apps\\ \r\n"), 5)
      << "four fresh copies after the first";
  EXPECT_EQ(Log().end()[-2], "CopyAPPFiles: MoveFile \\NAND\\apps_bk -> \\NAND\\apps \r\n");
  EXPECT_EQ(Shown().back(), 100) << "the closing line is sent whatever the result";
}

// Copies 1 to 6 are empty.dat, x.dll, LumTask.exe, config.ini twice and beep.wav. The fresh copy
// of apps starts at 7 with empty.dat and fails from 8 on, at x.dll. The half-filled apps has to be
// removed before the backup can take its name again.
TEST_F(CopyAppFilesTest, CopyAPPFiles_FreshCopyFailsDuringProof_RestoresTheBackup) {
  dev().faults().FailNth(sim::Fault::FileRead, 1);  // the first proof fails
  // The whole copy takes 6 (config.ini twice); the fresh one breaks off after its first file.
  dev().faults().FailNth(sim::Fault::Copy, 8, true);
  EXPECT_EQ(Run(), 0);
  ExpectOldApplications();
  EXPECT_FALSE(Exists(u"\\NAND\\apps\\empty.dat")) << "nothing half-copied stays installed";
  EXPECT_EQ(Log().end()[-2], "CopyAPPFiles: MoveFile \\NAND\\apps_bk -> \\NAND\\apps \r\n");
}

TEST_F(CopyAppFilesTest, CopyAPPFiles_WholeCopyBreaksOff_FailsWithOrWithoutApplications) {
  // Without the apps bit the files in apps are still copied, so the numbers 4 and 5 hit config.ini
  // in both rounds.
  for (const DWORD flag : {APPFOLDER_APPS | APPFOLDER_SOUND, APPFOLDER_SOUND}) {
    SCOPED_TRACE(flag);
    Arrange();
    g_State.gdwAppFolderFlag = flag;
    // config.ini, both tries (its read-only target takes a second): later content is never copied
    dev().faults().FailNth(sim::Fault::Copy, 4);
    dev().faults().FailNth(sim::Fault::Copy, 5);
    EXPECT_EQ(Run(), 0);
    EXPECT_EQ(Count("CopyAPPFiles: CopyExeFile fail \r\n"), 1);
    EXPECT_FALSE(Exists(u"\\NAND\\sound\\beep.wav"));
    if (flag & APPFOLDER_APPS) {
      // The apps files are copies 1 to 3 and were complete before the break, so the new folder
      // stays and its backup is dropped. The result is 0 all the same, because the rest of the
      // package is missing.
      ExpectNewApplications();  // the proof still runs and succeeds
    } else {
      EXPECT_EQ(Count("OSUPDATE: +CheckExeFile \\flashdisk\\R718C-Update\\APP_DATA\\apps\\ \\NAND\\apps\\ \r\n"), 0);
    }
  }
}

// With no apps folder in \NAND there is nothing to set aside, and that must not count as a
// failure.
TEST_F(CopyAppFilesTest, CopyAPPFiles_NoInstalledApplications_InstalledAndProven) {
  Arrange(/*installedApps=*/false);
  EXPECT_EQ(Run(), 1);
  ExpectNewApplications();
}

// MoveFile does not rename a folder onto an existing name, so a leftover apps_bk keeps apps in
// place. LumTask.exe is overwritten, old.dll survives, and the leftover is deleted once the new
// files are proven.
TEST_F(CopyAppFilesTest, CopyAPPFiles_LeftoverBackup_CopiedOverInstalledThenBackupDropped) {
  WriteFile(u"\\NAND\\apps_bk\\LumTask.exe", "older");
  EXPECT_EQ(Run(), 1);
  ExpectNewApplications();
  EXPECT_EQ(Text(u"\\NAND\\apps\\old.dll"), "old library") << "the rename failed: the package went over it";
}

// The apps bit governs the setting aside and the proof, not the copying: whatever the package
// holds is copied, so LumTask.exe is replaced here too.
TEST_F(CopyAppFilesTest, CopyAPPFiles_SoundOnly_NoProofResultOne) {
  g_State.gdwAppFolderFlag = APPFOLDER_SOUND;
  EXPECT_EQ(Run(), 1);
  EXPECT_EQ(Count("OSUPDATE: +CheckExeFile \\flashdisk\\R718C-Update\\APP_DATA\\apps\\ \\NAND\\apps\\ \r\n"), 0);
  EXPECT_EQ(Text(u"\\NAND\\apps\\LumTask.exe"), "new") << "merged into the installed folder, unproven";
  EXPECT_EQ(Text(u"\\NAND\\apps\\old.dll"), "old library");
  EXPECT_FALSE(Exists(u"\\NAND\\sound\\old.wav"));
  EXPECT_EQ(Shown().back(), 100);
}

// The display is optional: when it cannot be opened, the update runs to the same result and sends
// no line.
TEST_F(CopyAppFilesTest, CopyAPPFiles_DisplayAbsent_SameInstallNoLines) {
  dev().SetAbsent("BRL1:", true);
  EXPECT_EQ(Run(), 1);
  ExpectNewApplications();
  EXPECT_TRUE(Shown().empty());
}

// The installed applications are replaced whole: a package whose apps would leave no
// LumTask.exe is refused before anything is set aside or emptied.
TEST_F(CopyAppFilesTest, CopyAPPFiles_PackageWithoutMainApplication_RefusedChangingNothing) {
  const std::u16string apps = kPackage + std::u16string(u"\\apps");
  const std::u16string mainApp = apps + u"\\LumTask.exe";
  const std::vector<std::string> cases = {"apps without LumTask.exe", "apps is a file", "LumTask.exe is a folder"};
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i]);
    Arrange();
    // Case 0 only loses LumTask.exe, case 1 has a plain file in place of the apps folder, and case
    // 2 has a folder named LumTask.exe. The last shows that the name alone is not enough; it has
    // to be a file.
    std::filesystem::remove_all(sim::HostPath(dev(), i == 1 ? apps : mainApp));
    if (i == 1) WriteFile(apps, "not a folder");
    if (i == 2) MakeDir(mainApp);
    // The log is compared whole below, so whatever the preparation left in the journal is cleared
    // first.
    dev().ClearJournal();

    EXPECT_EQ(Run(), 0);

    EXPECT_EQ(Log(), (std::vector<std::string>{
                         "TeskShell: CopyAPPFiles ++ \r\n",
                         "TeskShell: CopyAPPFiles \\flashdisk\\R718C-Update\\APP_DATA\\apps\\LumTask.exe is not exist. "
                         "So the package is not installed \r\n"}));
    ExpectOldApplications();
    // The sound bit is set, so an unchanged old.wav proves that the refusal comes before any
    // folder is emptied.
    EXPECT_EQ(Text(u"\\NAND\\sound\\old.wav"), "old sound");
    EXPECT_EQ(Text(u"\\NAND\\config.ini"), "old config");
  }
}

// "\NAND\K3_*.sys" is where a lost TOC takes its identity from: a package never puts one there.
TEST_F(CopyAppFilesTest, CopyAPPFiles_PackageCarriesSysInfoFiles_NoneReachesNand) {
  WriteFile(kPackage + std::u16string(u"\\K3_9999999999.sys"), "planted");
  WriteFile(kPackage + std::u16string(u"\\k3_UPPER.SYS"), "planted");
  WriteFile(kPackage + std::u16string(u"\\K3_folder.sys\\inside.txt"), "planted");
  WriteFile(kPackage + std::u16string(u"\\apps\\K3_1111111111.sys"), "only in \\NAND itself");

  EXPECT_EQ(Run(), 1);

  for (const char16_t* name : {u"K3_9999999999.sys", u"k3_UPPER.SYS", u"K3_folder.sys"}) {
    EXPECT_FALSE(Exists(u"\\NAND\\" + std::u16string(name))) << sim::ToUtf8(name);
    EXPECT_EQ(Count("TeskShell: CopyExeFile skip \\NAND\\" + sim::ToUtf8(name) +
                    ", a system information file is never taken from a package \r\n"),
              1);
  }
  ExpectNewApplications();
  EXPECT_TRUE(Exists(u"\\NAND\\apps\\K3_1111111111.sys"));
}

}  // namespace
