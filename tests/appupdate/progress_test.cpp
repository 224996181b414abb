// The braille progress line and the progress routine's counting.
#include <string>
#include <vector>

#include "appupdate/appupdate.h"
#include "common/common.h"
#include "support/support.h"

namespace {

using Cells = std::vector<uint8_t>;

const Cells kHead = {0x8E, 0x4E, 0x4A, 0xCC, 0x4E, 0x48, 0x86, 0x86, 0x00, 0xE2};

Cells Line(LONG percent) {
  BYTE line[BRL_LINE_CELLS];
  BuildProgressLine(percent, line);
  return Cells(line, line + BRL_LINE_CELLS);
}

// The head, then `tail`, then blanks to cell 31.
Cells Expected(const Cells& tail) {
  Cells c = kHead;
  c.insert(c.end(), tail.begin(), tail.end());
  c.resize(BRL_LINE_CELLS, 0x00);
  return c;
}

TEST(ProgressLineTest, BuildProgressLine_DigitAndSignPositions_MatchTheCellTable) {
  const struct {
    LONG percent;
    Cells tail;  // cells 10 on, up to the percent sign
  } cases[] = {
      {0, {0xC4, 0x80, 0x44, 0x8E}},
      {7, {0xCC, 0x80, 0x44, 0x8E}},
      {9, {0x84, 0x80, 0x44, 0x8E}},
      {10, {0x08, 0xC4, 0x80, 0x44, 0x8E}},
      {42, {0xC8, 0x0C, 0x80, 0x44, 0x8E}},
      {99, {0x84, 0x84, 0x80, 0x44, 0x8E}},
      {100, {0x08, 0xC4, 0xC4, 0x80, 0x44, 0x8E}},
      // The line format ends at 100: beyond it the display shows 100, below 0 it shows 0.
      {101, {0x08, 0xC4, 0xC4, 0x80, 0x44, 0x8E}},
      {250, {0x08, 0xC4, 0xC4, 0x80, 0x44, 0x8E}},
      {-1, {0xC4, 0x80, 0x44, 0x8E}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.percent);
    EXPECT_EQ(Line(tc.percent), Expected(tc.tail));
  }
}

class ProgressRoutineTest : public testing_support::DeviceTest {
 protected:
  void OpenDisplay() {
    g_State.g_hBrlDevice = CreateFile(BRAILLE_DEVICE_NAME, GENERIC_READ | GENERIC_WRITE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(g_State.g_hBrlDevice, INVALID_HANDLE_VALUE);
  }
  void TearDown() override {
    if (g_State.g_hBrlDevice != INVALID_HANDLE_VALUE) CloseHandle(g_State.g_hBrlDevice);
  }
  void Start(ULONGLONG total) {
    g_State.g_qwTotalBytes = total;
    g_State.g_qwCopiedBytes = 0;
    g_State.g_qwFileBytes = 0;
  }
  // Reports t for the current file, as a copy does.
  void Report(LONGLONG t) {
    const LARGE_INTEGER zero{0}, count{t};
    EXPECT_EQ(CopyProgressRoutine(zero, count, zero, count, 1, CALLBACK_CHUNK_FINISHED, nullptr, nullptr, nullptr),
              PROGRESS_CONTINUE);
  }
  // The lines the display received, as the percentage each one shows.
  std::vector<LONG> Shown() {
    std::vector<LONG> out;
    for (const auto& e : dev().journal()) {
      if (e.kind != sim::EventKind::Display) continue;
      LONG found = -1;
      for (LONG p = 0; p <= 100 && found < 0; ++p)
        if (Line(p) == e.input) found = p;
      out.push_back(found);
    }
    return out;
  }
};

TEST_F(ProgressRoutineTest, CopyProgressRoutine_SinglePrecisionQuotient_TruncatesAsTheDeviceDoes) {
  const struct {
    const char* label;
    ULONGLONG total;
    std::vector<LONGLONG> copied;  // each counted from a fresh start
    std::vector<LONG> shown;
  } cases[] = {
      {"thirds", 3, {1, 2}, {33, 66}},
      // For 29 and 1 the single-precision quotient lies just below the exact value.
      {"just below", 100, {50, 29, 1}, {50, 28, 0}},
      {"an empty package shows 0 once", 0, {0, 0, 0}, {0}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.label);
    Reset(DefaultConfig());
    OpenDisplay();
    for (const LONGLONG c : tc.copied) {
      Start(tc.total);
      Report(c);
    }
    EXPECT_EQ(Shown(), tc.shown);
    CloseHandle(g_State.g_hBrlDevice);
    g_State.g_hBrlDevice = INVALID_HANDLE_VALUE;
  }
}

TEST_F(ProgressRoutineTest, CopyProgressRoutine_ReportsOverSeveralFiles_CountEveryByteOnce) {
  OpenDisplay();
  Start(200);
  // File 1 of 100 bytes in two chunks, file 2 of 100 bytes reported from 0.
  for (const LONGLONG t : {0, 50, 100, 0, 50, 50, 100}) Report(t);
  EXPECT_EQ(g_State.g_qwCopiedBytes, 200u);
  EXPECT_EQ(Shown(), (std::vector<LONG>{0, 25, 50, 75, 100})) << "a repeated percentage writes no line";
}

TEST_F(ProgressRoutineTest, CopyProgressRoutine_FileWithoutStartReport_CountsOnlyBeyondTheLastMark) {
  OpenDisplay();
  Start(100);
  Report(60);  // file 1, one chunk
  Report(40);  // file 2, one chunk: below the mark, so it only moves the mark
  EXPECT_EQ(g_State.g_qwCopiedBytes, 60u);
  EXPECT_EQ(g_State.g_qwFileBytes, 40u);
  EXPECT_EQ(Shown(), (std::vector<LONG>{60}));
}

TEST_F(ProgressRoutineTest, CopyProgressRoutine_DisplayClosed_FollowsThePercentageWithoutWriting) {
  Start(4);
  Report(1);
  EXPECT_EQ(g_State.g_nLastPercent, 25);
  OpenDisplay();
  Report(1);  // same percentage: nothing
  Report(2);
  EXPECT_EQ(Shown(), (std::vector<LONG>{50}));
}

TEST_F(ProgressRoutineTest, CopyProgressRoutine_CountsFarBeyondTheTotal_ShowHundred) {
  OpenDisplay();
  Start(1);
  Report(LONGLONG{1} << 40);  // a quotient past the 32-bit range must not wrap or trap
  EXPECT_EQ(g_State.g_nLastPercent, 2147483647);
  EXPECT_EQ(Shown(), (std::vector<LONG>{100}));
}

TEST_F(ProgressRoutineTest, ShowProgress_WritesUnconditionallyWhenOpen_NothingWhenClosed) {
  ShowProgress(100);
  EXPECT_TRUE(Shown().empty());
  OpenDisplay();
  Start(1);
  Report(1);
  ShowProgress(100);
  EXPECT_EQ(Shown(), (std::vector<LONG>{100, 100}));
  EXPECT_EQ(g_State.g_nLastPercent, 100);
  for (const auto& e : dev().journal())
    if (e.kind == sim::EventKind::Ioctl && e.device == "BRL1:") {
      EXPECT_EQ(e.code, IOCTL_BRL_WRITE_LINE);
      EXPECT_EQ(e.input.size(), BRL_LINE_CELLS);
    }
}

}  // namespace
