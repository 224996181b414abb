// BINFS partition check against the simulated storage manager and clock.
#include <string>
#include <vector>

#include "common/common.h"
#include "storage/storage.h"
#include "support/support.h"

namespace {

constexpr char16_t kLog[] = u"\\flashdisk\\BINFS_CHECK.log";

// Low byte first, with no byte order mark and no terminator, so the result is twice as long as the
// string: u"7" gives 37 00.
std::vector<uint8_t> Utf16Le(const std::u16string& s) {
  std::vector<uint8_t> out;
  for (char16_t c : s) {
    out.push_back(uint8_t(c & 0xFF));
    out.push_back(uint8_t(c >> 8));
  }
  return out;
}

const std::vector<uint8_t> kOldLog = {'o', 0, 'l', 0, 'd', 0};

class CheckBinfsTest : public testing_support::DeviceTest {
 protected:
  // Reset swaps the device but keeps the host folder, so a log file put there before this call is
  // still present when CheckBINFS runs. The tests with an older log rely on that.
  void RunWith(const std::u16string& name, uint64_t sectors, sim::LocalTime when = {2021, 3, 3, 7, 9, 0}) {
    sim::DeviceConfig c = DefaultConfig();
    c.partition_name = name;
    c.sectors = sectors;
    c.time = when;
    Reset(c);
    MakeDir(u"\\flashdisk");
    CheckBINFS();
    EXPECT_TRUE(dev().balance().clean()) << dev().balance().Describe();
  }
};

enum class LogFile { Written, Deleted, Untouched };

struct PartitionCase {
  const char* label;
  std::u16string name;
  uint64_t sectors;
  const char* numSectorsLine;
  std::vector<std::string> after;  // lines after the partition block
  LogFile file;
};

TEST_F(CheckBinfsTest, CheckBINFS_PartitionCases_LogAndFileFollowNameAndSize) {
  // The limit lies at 21952 sectors (0x55C0): 21951 writes the log, 21952 deletes it. 0x100000005
  // is printed as its low word, 0x5, yet passes the size check, so the comparison must not go by
  // the low word alone.
  const std::vector<PartitionCase> cases = {
      {"one sector short", u"Part00", 21951, "NumSectors\t\t==0x55BF \r\n",
       {"[TeskShell]CheckBINFS: BINFS is exist \r\n", "[TeskShell]CheckBINFS: BINFS size is wrong size \r\n"},
       LogFile::Written},
      {"exactly right", u"Part00", 21952, "NumSectors\t\t==0x55C0 \r\n",
       {"[TeskShell]CheckBINFS: BINFS is exist \r\n"}, LogFile::Deleted},
      {"upper word set, low word small", u"Part00", 0x100000005ull, "NumSectors\t\t==0x5 \r\n",
       {"[TeskShell]CheckBINFS: BINFS is exist \r\n"}, LogFile::Deleted},
      {"name in other case", u"part00", 100, "NumSectors\t\t==0x64 \r\n", {}, LogFile::Untouched},
      {"other partition", u"Part01", 100, "NumSectors\t\t==0x64 \r\n", {}, LogFile::Untouched},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.label);
    // Written anew in each pass, because the pass before may have overwritten or deleted it.
    WriteFile(kLog, kOldLog);
    RunWith(tc.name, tc.sectors);

    std::vector<std::string> expected = {
        "===============Partition Info====================\r\n",
        "PartitionName\t==" + sim::ToUtf8(tc.name) + " \r\n",
        "FileSys\t\t\t==BINFS \r\n",
        tc.numSectorsLine,
        "==================================================\r\n",
    };
    expected.insert(expected.end(), tc.after.begin(), tc.after.end());
    EXPECT_EQ(Log(), expected);

    switch (tc.file) {
      case LogFile::Written:
        // Month, day, hour and minute are padded with a space to two characters. The line's 64
        // bytes cover all 6 bytes of kOldLog, so nothing of the old text is left.
        EXPECT_EQ(ReadFile(kLog), Utf16Le(u"Check BINFS: 2021/ 3/ 3  7: 9 \r\n"));
        break;
      case LogFile::Deleted:
        EXPECT_FALSE(Exists(kLog));
        break;
      case LogFile::Untouched:
        // Both of these cases have only 100 sectors, far too few, so an unchanged file shows that
        // the name is checked before the size counts.
        EXPECT_EQ(ReadFile(kLog), kOldLog);
        break;
    }
  }
}

TEST_F(CheckBinfsTest, CheckBINFS_WrongSizeOnNewDisk_WritesExactly64BytesWithoutBom) {
  RunWith(u"Part00", 21951);
  const std::vector<uint8_t> bytes = ReadFile(kLog);
  // 32 characters of two bytes each; a byte order mark would make it 66.
  ASSERT_EQ(bytes.size(), 64u);
  EXPECT_EQ(bytes, Utf16Le(u"Check BINFS: 2021/ 3/ 3  7: 9 \r\n"));
}

TEST_F(CheckBinfsTest, CheckBINFS_TwoWrongSizeChecks_FileHoldsOnlyTheSecondLine) {
  RunWith(u"Part00", 21951, {2021, 3, 3, 7, 9, 0});
  // The second line is as long as the first and covers it fully; appending would leave 128 bytes.
  RunWith(u"Part00", 21951, {2022, 12, 31, 23, 59, 0});
  EXPECT_EQ(ReadFile(kLog), Utf16Le(u"Check BINFS: 2022/12/31 23:59 \r\n"));
}

// The line goes over the first 64 bytes with no seek and no truncation: a longer file keeps its tail.
TEST_F(CheckBinfsTest, CheckBINFS_LogLongerThanLine_TailKept) {
  std::vector<uint8_t> old = Utf16Le(u"Check BINFS: 1999/12/31 23:59 \r\n");
  // 23 characters, 46 bytes: the file has 110 bytes before and after the run, and only the first
  // 64 change.
  const std::vector<uint8_t> tail = Utf16Le(u"an older, longer tail\r\n");
  old.insert(old.end(), tail.begin(), tail.end());
  WriteFile(kLog, old);
  RunWith(u"Part00", 21951);
  std::vector<uint8_t> expected = Utf16Le(u"Check BINFS: 2021/ 3/ 3  7: 9 \r\n");
  expected.insert(expected.end(), tail.begin(), tail.end());
  EXPECT_EQ(ReadFile(kLog), expected);
}

TEST_F(CheckBinfsTest, CheckBINFS_RightSizeWithoutLogFile_NothingAfterExistLine) {
  RunWith(u"Part00", 30000);
  // back() on an empty vector is undefined, so the test has to stop here if nothing was logged.
  ASSERT_FALSE(Log().empty());
  EXPECT_EQ(Log().back(), "[TeskShell]CheckBINFS: BINFS is exist \r\n");
  EXPECT_FALSE(Exists(kLog));
}

TEST_F(CheckBinfsTest, CheckBINFS_StoreOrPartitionMissing_EndsWithItsLineOnly) {
  {
    SCOPED_TRACE("no store");
    sim::DeviceConfig c = DefaultConfig();
    // Set through Reset directly, since RunWith has no parameter for an absent store. Without the
    // store not even the partition block is logged.
    c.absent = {"DSK1:"};
    Reset(c);
    CheckBINFS();
    EXPECT_TRUE(Log().empty());
    EXPECT_TRUE(dev().balance().clean()) << dev().balance().Describe();
  }
  {
    SCOPED_TRACE("no partition");
    RunWith(u"", 21951);
    EXPECT_EQ(Log(), std::vector<std::string>{"[TeskShell]CheckBINFS: FindFirstPartition fail \r\n"});
  }
}

TEST_F(CheckBinfsTest, CheckBINFS_LogFileCannotBeOpened_NothingWrittenAndAllClosed) {
  sim::DeviceConfig c = DefaultConfig();
  c.sectors = 21951;
  Reset(c);
  MakeDir(u"\\flashdisk");
  // The fault belongs to the device, so it is set after Reset has built the new one.
  dev().faults().FailNth(sim::Fault::FileOpen, 1);
  CheckBINFS();
  EXPECT_EQ(Log().back(), "[TeskShell]CheckBINFS: BINFS size is wrong size \r\n");
  EXPECT_FALSE(Exists(kLog));
  EXPECT_TRUE(dev().balance().clean()) << dev().balance().Describe();
}

}  // namespace
