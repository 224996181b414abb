// Update source discovery: the media probe, the OS image presence test, the newest-file choice.
#include <fstream>

#include "osupdate/osupdate_fixture.h"

namespace osupdate_test {
namespace {

// Looks for the update source on a simulated flash disk: waits for the media root, tests for an OS
// image and picks the newest file. Waiting is measured by counting the Sleep events of one exact
// length in the device's journal. The tests of FindLatestImage keep to one order: create the
// files, set the image folder in g_State, select the search pattern, then call. The chosen path
// comes back in g_State as well, and an empty path there means that nothing usable was found.
size_t Sleeps(sim::Device& d, uint64_t ms) {
  return size_t(std::count_if(d.journal().begin(), d.journal().end(), [&](const sim::Event& e) {
    return e.kind == sim::EventKind::Sleep && e.value == ms;
  }));
}

TEST_F(OsUpdateTest, WaitForMediaRoot_Present_OneProbeNoSleep) {
  MakeDir(u"\\flashdisk");
  EXPECT_EQ(WaitForMediaRoot(), 1);
  EXPECT_EQ(Log(), std::vector<std::string>{"Find flashdisk success \r\n"});
  // The root is there at the first probe, so the function must return without a single 100 ms
  // pause.
  EXPECT_EQ(Sleeps(dev(), 100), 0u);
  EXPECT_TRUE(dev().balance().clean());
}

TEST_F(OsUpdateTest, WaitForMediaRoot_Absent_29ProbesThenZero) {
  EXPECT_EQ(WaitForMediaRoot(), 0);
  EXPECT_TRUE(Log().empty());
  // With 29 pauses of 100 ms the wait gives up after 2.9 seconds of device time, and it does so
  // without a log line.
  EXPECT_EQ(Sleeps(dev(), 100), 29u);
}

struct PresenceCase {
  const char* name;
  std::vector<std::u16string> dirs;
  std::vector<std::u16string> files;
  BOOL result;
  // Compared as a prefix, so a case can ask for "ERROR(" and leave the number and the text after
  // it open.
  std::string lastLinePrefix;
};
void PrintTo(const PresenceCase& c, std::ostream* os) { *os << c.name; }

// The cases climb one step at a time: no disk, disk without folder, folder without image, folder
// with the wrong kind of image, and finally an OS image. The last one shows that the file name is
// matched without regard to case.
const PresenceCase kPresenceCases[] = {
    {"NoFlashDisk", {}, {}, 0, "OSUPDATE: No Update Folder \r\n"},
    {"NoUpdateFolder", {u"\\flashdisk"}, {}, 0, "ERROR("},
    {"FolderWithoutImage", {kDir}, {}, 0, "ERROR("},
    {"BootLoaderOnly", {}, {InDir(u"R7boot_140416.nb0")}, 0, "ERROR("},
    {"OsImage", {}, {InDir(u"R7nk_140416.bin")}, 1, "[TeskShell]IsExistImageFile Found OS NK Image! \r\n"},
    {"OsImageOtherCase", {}, {InDir(u"r7NK_140416.BIN")}, 1, "[TeskShell]IsExistImageFile Found OS NK Image! \r\n"},
};

class IsExistImageFileTest : public OsUpdateTest, public ::testing::WithParamInterface<PresenceCase> {};

TEST_P(IsExistImageFileTest, Folder_GivesAnswer) {
  const PresenceCase& c = GetParam();
  for (const auto& d : c.dirs) MakeDir(d);
  for (const auto& f : c.files) WriteFile(f, Bytes{1});
  EXPECT_EQ(IsExistImageFile(MEDIA_FLASHDISK), c.result);
  const auto log = Log();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.front(), "[TeskShell]IsExistImageFile ++ \r\n");
  // rfind with position 0 can match at the very start alone, which makes this a starts-with test.
  EXPECT_EQ(log.back().rfind(c.lastLinePrefix, 0), 0u) << log.back();
  EXPECT_TRUE(dev().balance().clean()) << dev().balance().Describe();
}

INSTANTIATE_TEST_SUITE_P(Cases, IsExistImageFileTest, ::testing::ValuesIn(kPresenceCases),
                         CaseName<PresenceCase>);

TEST_F(OsUpdateTest, IsExistImageFile_NoUpdateFolder_NeverTriesPattern) {
  MakeDir(u"\\flashdisk");
  EXPECT_EQ(IsExistImageFile(MEDIA_FLASHDISK), 0);
  const auto log = Log();
  EXPECT_EQ(log.back(), "ERROR(2)- Cannot find Image Path \r\n");
  // Both the line that shows the image pattern and the line for a found image contain "NK" in
  // capitals, so its absence proves that the search stopped at the folder.
  EXPECT_TRUE(std::none_of(log.begin(), log.end(), [](const std::string& l) { return l.find("NK") != std::string::npos; }));
}

TEST_F(OsUpdateTest, IsExistImageFile_FolderWithoutImage_LogsPathsAndError) {
  MakeDir(kDir);
  EXPECT_EQ(IsExistImageFile(MEDIA_FLASHDISK), 0);
  EXPECT_EQ(Log(), (std::vector<std::string>{
                       "[TeskShell]IsExistImageFile ++ \r\n", "Find flashdisk success \r\n",
                       "DirPath== \\flashdisk\\R718C-Update \r\n", "Found Image Path! \r\n",
                       "Find NK Image Path==\\flashdisk\\R718C-Update\\R7nk_*.bin \r\n",
                       "ERROR(2)- Cannot find NK image file \r\n"}));
}

// ---- FindLatestImage -----------------------------------------------------------------------

struct LatestCase {
  const char* name;
  std::vector<std::u16string> files;
  std::vector<std::u16string> best;  // equal keys: the first of these that the search delivers wins
};
void PrintTo(const LatestCase& c, std::ostream* os) { *os << c.name; }

// The key is the six characters after "R7nk_", compared by character code. "1.bin" loses to
// "10.bin" because '.' is below '0', 'a' beats 'B' because lower case has the higher codes, and
// 1404169 and 1404160 share the key 140416.
const LatestCase kLatestCases[] = {
    {"DatesNewestWins", {u"R7nk_140101.bin", u"R7nk_140416.bin", u"R7nk_131231.bin"}, {u"R7nk_140416.bin"}},
    {"FirstCharacterDecides", {u"R7nk_2.bin", u"R7nk_140416.bin"}, {u"R7nk_2.bin"}},
    {"ShortKeyTakesExtension", {u"R7nk_1.bin", u"R7nk_10.bin"}, {u"R7nk_10.bin"}},
    {"NoCaseFolding", {u"R7nk_a.bin", u"R7nk_B.bin"}, {u"R7nk_a.bin"}},
    {"EqualKeysFirstDelivered", {u"R7nk_140416a.bin", u"R7nk_140416b.bin"}, {u"R7nk_140416a.bin", u"R7nk_140416b.bin"}},
    {"DifferOnlyAfterSixth", {u"R7nk_1404169.bin", u"R7nk_1404160.bin", u"R7nk_140415.bin"},
     {u"R7nk_1404169.bin", u"R7nk_1404160.bin"}},
    {"Single", {u"R7nk_x.bin"}, {u"R7nk_x.bin"}},
};

struct OrderCase {
  // The seed matters for Shuffled; the other orders carry 0.
  sim::Order order;
  uint32_t seed;
};
void PrintTo(const OrderCase& o, std::ostream* os) { *os << "order " << int(o.order) << " seed " << o.seed; }
const OrderCase kOrders[] = {{sim::Order::AsStored, 0}, {sim::Order::Sorted, 0}, {sim::Order::Reversed, 0},
                             {sim::Order::Shuffled, 1}, {sim::Order::Shuffled, 2}, {sim::Order::Shuffled, 3}};

class FindLatestImageTest : public OsUpdateTest,
                            public ::testing::WithParamInterface<std::tuple<LatestCase, OrderCase>> {
 protected:
  // The names the search delivers, in its order.
  std::vector<std::u16string> Delivered(const std::u16string& pattern) {
    std::vector<std::u16string> out;
    WIN32_FIND_DATA fd;
    HANDLE h = FindFirstFile(pattern.c_str(), &fd);
    // A failed search has no handle to close, so it returns the empty list at once.
    if (h == INVALID_HANDLE_VALUE) return out;
    // FindFirstFile has already filled fd with the first entry, so the name is stored before
    // FindNextFile overwrites it.
    do out.push_back(fd.cFileName);
    while (FindNextFile(h, &fd));
    FindClose(h);
    return out;
  }
};

TEST_P(FindLatestImageTest, AnyOrder_ChoosesGreatestKey) {
  const auto& [c, order] = GetParam();
  for (const auto& f : c.files) WriteFile(InDir(f), Bytes{1});
  // Set before the helper search, so that Delivered and FindLatestImage are both given the entries
  // in this order.
  dev().SetOrder(order.order, order.seed);
  const std::u16string pattern = kDir + NK_IMAGE_PATTERN;
  std::u16string expected;
  // Among files with equal keys the first one delivered has to win, so the expected name depends
  // on the order and is worked out here from the search itself.
  for (const auto& name : Delivered(pattern))
    if (expected.empty() && std::find(c.best.begin(), c.best.end(), name) != c.best.end()) expected = name;
  ASSERT_FALSE(expected.empty());
  // Drops what the setup and the helper search recorded, because the log is compared as a whole
  // below.
  dev().ClearJournal();

  ASSERT_TRUE(PathSet(g_State.g_szImageDir, kDir.c_str()));
  Select(pattern);
  FindLatestImage(g_State.g_szImagePath, g_State.g_szImageDir);
  EXPECT_EQ(std::u16string(g_State.g_szImagePath), InDir(expected));
  EXPECT_EQ(Log(), std::vector<std::string>{"Update File Path : " + sim::ToUtf8(InDir(expected)) + " \r\n"});
  EXPECT_TRUE(dev().balance().clean()) << dev().balance().Describe();
}

// The case name alone would repeat for each of the six orders, and the order number alone for the
// three shuffles, so both and the seed go into the test name.
std::string LatestName(const ::testing::TestParamInfo<std::tuple<LatestCase, OrderCase>>& p) {
  const LatestCase& c = std::get<0>(p.param);
  const OrderCase& o = std::get<1>(p.param);
  return std::string(c.name) + "_Order" + std::to_string(int(o.order)) + "_" + std::to_string(o.seed);
}

INSTANTIATE_TEST_SUITE_P(Cases, FindLatestImageTest,
                         ::testing::Combine(::testing::ValuesIn(kLatestCases), ::testing::ValuesIn(kOrders)),
                         LatestName);

TEST_F(OsUpdateTest, FindLatestImage_NothingFound_LeavesOutEmpty) {
  MakeDir(kDir);
  ASSERT_TRUE(PathSet(g_State.g_szImageDir, kDir.c_str()));
  Select(kDir + NK_IMAGE_PATTERN);
  FindLatestImage(g_State.g_szImagePath, g_State.g_szImageDir);
  EXPECT_EQ(g_State.g_szImagePath[0], 0);
  // Checks the whole buffer and not just its first character, so a candidate that was copied and
  // then given up would show.
  EXPECT_TRUE(std::all_of(std::begin(g_State.g_szImagePath), std::end(g_State.g_szImagePath), [](WCHAR c) { return c == 0; }));
  EXPECT_EQ(Log(), std::vector<std::string>{"FindLatestImage: no usable file for \\flashdisk\\R718C-Update\\R7nk_*.bin \r\n"});
  EXPECT_TRUE(dev().balance().clean());
}

// A name the device's own calls cannot create (its path is too long), as a PC could leave it on
// the flash disk.
class LongNameTest : public OsUpdateTest {
 protected:
  void WriteHostFile(const std::u16string& name) {
    MakeDir(kDir);
    // Written straight through the host's file system, past the device calls that would refuse the
    // name.
    std::ofstream(sim::HostPath(dev(), kDir) / sim::ToUtf8(name)) << "x";
  }
};

// The folder path has 23 characters: a name of 235 fills the 259 of a path, 236 does not fit.
std::u16string NameOfLength(const std::u16string& key, size_t length) {
  std::u16string name = u"R7nk_" + key;
  // Fills up to the wanted length, with 4 kept for ".bin": for 235 and a six-character key that is
  // 235 - 11 - 4 = 220 fillers. The length must be at least the key plus 9, or the unsigned
  // subtraction wraps round.
  name += std::u16string(length - name.size() - 4, u'x');
  return name + u".bin";
}

TEST_F(LongNameTest, FindLatestImage_NameTooLong_SkippedAndLongestFittingKept) {
  // 23 for the folder, 1 for the separator and 235 for the name make 259. The name that does not
  // fit has the greater key, so it would win if length were ignored; the short third name would
  // win if the search gave up at the long one.
  const std::u16string fits = NameOfLength(u"999998", 235);
  const std::u16string tooLong = NameOfLength(u"999999", 236);
  for (const auto& f : {fits, tooLong, std::u16string(u"R7nk_140416.bin")}) WriteHostFile(f);
  ASSERT_TRUE(PathSet(g_State.g_szImageDir, kDir.c_str()));
  Select(kDir + NK_IMAGE_PATTERN);
  FindLatestImage(g_State.g_szImagePath, g_State.g_szImageDir);
  EXPECT_EQ(std::u16string(g_State.g_szImagePath), InDir(fits));
  // 259 characters and the terminating zero fill the MAX_PATH buffer to its last element.
  EXPECT_EQ(WLen(g_State.g_szImagePath), MAX_PATH - 1);
  EXPECT_EQ(CountIf(Log(), "FindLatestImage: name too long for the path, skipped: " + sim::ToUtf8(tooLong) + " \r\n"), 1u);
}

TEST_F(LongNameTest, FindLatestImage_OnlyNameTooLong_LeavesOutEmpty) {
  WriteHostFile(NameOfLength(u"999999", 240));
  ASSERT_TRUE(PathSet(g_State.g_szImageDir, kDir.c_str()));
  Select(kDir + NK_IMAGE_PATTERN);
  FindLatestImage(g_State.g_szImagePath, g_State.g_szImageDir);
  EXPECT_EQ(g_State.g_szImagePath[0], 0);
}

// Names that hold a path: with the greatest key, each would make the update open, and after
// the write delete, a file outside the update folder.
TEST_F(LongNameTest, FindLatestImage_NameHoldingAPath_SkippedWithALine) {
  // Both keys are 999999 and beat 140416, so the ordinary file can win just because these are
  // skipped. The host must accept backslash and colon as plain characters in a name for these
  // files to exist.
  for (const char16_t* odd : {u"R7nk_999999\\..\\..\\..\\NAND\\x.bin", u"R7nk_999999:x.bin"}) {
    SCOPED_TRACE(sim::ToUtf8(odd));
    // Removes the odd name of the previous round, which would otherwise be found and logged again.
    std::filesystem::remove_all(sim::HostPath(dev(), kDir));
    WriteHostFile(odd);
    WriteHostFile(u"R7nk_140416.bin");
    dev().ClearJournal();
    ASSERT_TRUE(PathSet(g_State.g_szImageDir, kDir.c_str()));
    Select(kDir + NK_IMAGE_PATTERN);
    FindLatestImage(g_State.g_szImagePath, g_State.g_szImageDir);
    EXPECT_EQ(std::u16string(g_State.g_szImagePath), InDir(u"R7nk_140416.bin"));
    EXPECT_EQ(CountIf(Log(), "[TeskShell] FindLatestImage: entry \"" + sim::ToUtf8(odd) +
                                 "\" skipped, not a plain name \r\n"),
              1u);
  }
}

}  // namespace
}  // namespace osupdate_test
