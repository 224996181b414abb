/*
 * Checks the bounded text helpers at the edges of their buffers, the reset of the shell's global
 * state, and file lookup and logging on a simulated device. A path buffer holds MAX_PATH units
 * including the terminator, so 259 characters are the most that fit. A refused append leaves the
 * text as it was.
 */
#include <gtest/gtest.h>

#include <string>

#include "common/common.h"
#include "support/support.h"

namespace {

TEST(PathSet_FitsExactly, AcceptsTwoHundredFiftyNineCharacters) {
  WCHAR buf[MAX_PATH];
  const std::u16string longest(MAX_PATH - 1, u'a');
  ASSERT_TRUE(PathSet(buf, longest.c_str()));
  EXPECT_EQ(WLen(buf), MAX_PATH - 1);
  const std::u16string tooLong(MAX_PATH, u'a');
  EXPECT_FALSE(PathSet(buf, tooLong.c_str()));
}

TEST(PathAppend_Overflow, RefusesAndKeepsTheBuffer) {
  WCHAR buf[MAX_PATH];
  const std::u16string head(250, u'h');
  // 250 + 10 = 260 characters plus the terminator does not fit
  ASSERT_TRUE(PathSet(buf, head.c_str()));
  EXPECT_FALSE(PathAppend(buf, u"\\123456789"));
  EXPECT_EQ(std::u16string(buf), head);
  // Nine characters bring the path to exactly 259, so the buffer is still usable after the
  // refusal.
  EXPECT_TRUE(PathAppend(buf, u"\\12345678"));
  EXPECT_EQ(WLen(buf), 259u);
}

TEST(WAppend_UnterminatedDestination, IsRefused) {
  // All four units are taken and none is a terminator, so there is no end to append to within the
  // given size.
  WCHAR buf[4] = {u'a', u'b', u'c', u'd'};
  EXPECT_FALSE(WAppend(buf, 4, u"x"));
}

TEST(WCompare_Order, IsCodeUnitOrder) {
  // The first differing unit decides, not the length or the numeric value: '1' is below '2', so
  // 140416 sorts before 2.bin.
  EXPECT_LT(WCompare(u"140416", u"2.bin"), 0);
  EXPECT_EQ(WCompare(u"abc", u"abc"), 0);
  EXPECT_GT(WCompare(u"abd", u"abc"), 0);
  EXPECT_LT(WCompare(u"ab", u"abc"), 0);
  EXPECT_LT(WCompare(u"Z", u"a"), 0);  // no case folding
  EXPECT_EQ(WCompareN(u"1404161", u"1404162", 6), 0);
}

TEST(ResetShellState_AfterChanges, RestoresStartValues) {
  g_State.g_dwImageIndex = 7;
  g_State.g_nLastPercent = 50;
  g_State.g_bBootKeyStat = 0x10;
  g_State.g_TOC.dwSignature = 1;
  // Points into g_State itself, so the reset has to clear the pointer along with the data. The
  // start values are not all zero either, such as 3 for the index and -1 for the percentage.
  g_State.g_pBootCfg = &g_State.g_TOC.BootCfg;
  ResetShellState();
  EXPECT_EQ(g_State.g_dwImageIndex, 3u);
  EXPECT_EQ(g_State.g_nLastPercent, -1);
  EXPECT_EQ(g_State.g_bBootKeyStat, 0);
  EXPECT_EQ(g_State.g_TOC.dwSignature, 0u);
  EXPECT_EQ(g_State.g_pBootCfg, nullptr);
  EXPECT_EQ(g_State.g_hBrlDevice, INVALID_HANDLE_VALUE);
  EXPECT_EQ(g_State.g_szImagePath[0], 0);
}

class FileExistsTest : public testing_support::DeviceTest {};

TEST_F(FileExistsTest, PatternsAndCase_FindAndCloseTheSearch) {
  WriteFile(u"\\flashdisk\\R718C-Update\\R7nk_140416.bin", std::string("x"));
  EXPECT_EQ(FileExists(u"\\flashdisk\\R718C-Update"), 1);
  EXPECT_EQ(FileExists(u"\\FLASHDISK\\r718c-update\\R7NK_*.BIN"), 1);
  EXPECT_EQ(FileExists(u"\\flashdisk\\R718C-Update\\R7boot_*.nb0"), 0);
  EXPECT_EQ(FileExists(u"\\nowhere\\*.*"), 0);
  EXPECT_TRUE(dev().balance().clean()) << dev().balance().Describe();
}

TEST_F(FileExistsTest, DebugLog_ReachesTheJournalAsOneLine) {
  DbgLog(u"Find %s success \r\n", u"flashdisk");
  StdPrint("device = %xh, control = %xh\r\n", 14, 1);
  ASSERT_EQ(Log().size(), 1u);
  EXPECT_EQ(Log()[0], "Find flashdisk success \r\n");
  // Without this flag the loop would pass even if no output event had been recorded.
  bool sawStdOut = false;
  for (const auto& e : dev().journal())
    if (e.kind == sim::EventKind::StdOut) {
      sawStdOut = true;
      EXPECT_EQ(sim::ToUtf8(e.text), "device = eh, control = 1h\r\n");
    }
  EXPECT_TRUE(sawStdOut);
}

}  // namespace
