// The content copy's progress on the braille display: one 32-cell line reading
// "progress #<n>%", written whenever the whole percentage changes.
#include "appupdate/appupdate.h"
#include "common/common.h"

namespace {

// Cell bytes: bit 3 dot 1, bit 2 dot 2, bit 1 dot 3, bit 7 dot 4, bit 6 dot 5, bit 5 dot 6.
const BYTE LINE_HEAD[] = {0x8E, 0x4E, 0x4A, 0xCC, 0x4E, 0x48, 0x86, 0x86,  // progress
                          0x00,                                            // blank
                          0xE2};                                           // number sign
const BYTE DIGIT_CELL[] = {0xC4, 0x08, 0x0C, 0x88, 0xC8, 0x48, 0x8C, 0xCC, 0x4C, 0x84};
const BYTE PERCENT_SIGN[] = {0x80, 0x44, 0x8E};
const LONG PERCENT_MAX = 100;

bool DisplayOpen() { return g_State.g_hBrlDevice != INVALID_HANDLE_VALUE && g_State.g_hBrlDevice != NULL; }

void WriteLine(LONG percent) {
  BYTE line[BRL_LINE_CELLS];
  BuildProgressLine(percent, line);
  DeviceIoControl(g_State.g_hBrlDevice, IOCTL_BRL_WRITE_LINE, line, BRL_LINE_CELLS, NULL, 0, NULL, NULL);
}

// copied / total in single precision, widened, times 100, truncated. A quotient far beyond 100
// (a total that undercounts) is held below the 32-bit limit so the conversion stays defined.
LONG Percentage(ULONGLONG copied, ULONGLONG total) {
  if (copied == 0 || total == 0) return 0;
  const float fQuotient = static_cast<float>(copied) / static_cast<float>(total);
  const double dPercent = static_cast<double>(fQuotient) * 100.0;
  const double LONG_LIMIT = 2147483647.0;
  return dPercent >= LONG_LIMIT ? static_cast<LONG>(LONG_LIMIT) : static_cast<LONG>(dPercent);
}

}  // namespace

void BuildProgressLine(LONG percent, BYTE (&line)[BRL_LINE_CELLS]) {
  if (percent < 0) percent = 0;
  if (percent > PERCENT_MAX) percent = PERCENT_MAX;
  memset(line, 0, sizeof(line));
  DWORD next = 0;
  for (SIZE_T i = 0; i < COUNT_OF(LINE_HEAD); ++i) line[next++] = LINE_HEAD[i];
  if (percent == PERCENT_MAX) {
    line[next++] = DIGIT_CELL[1];
    line[next++] = DIGIT_CELL[0];
    line[next++] = DIGIT_CELL[0];
  } else {
    const LONG tens = percent / 10, ones = percent % 10;
    if (tens != 0) line[next++] = DIGIT_CELL[tens];
    line[next++] = DIGIT_CELL[ones];
  }
  for (SIZE_T i = 0; i < COUNT_OF(PERCENT_SIGN); ++i) line[next++] = PERCENT_SIGN[i];
}

DWORD WINAPI CopyProgressRoutine(LARGE_INTEGER, LARGE_INTEGER TotalBytesTransferred, LARGE_INTEGER,
                                 LARGE_INTEGER, DWORD, DWORD, HANDLE, HANDLE, LPVOID) {
  // A new file shows only by its count falling back; a count not above the last moves the mark.
  const ULONGLONG qwReported = static_cast<ULONGLONG>(TotalBytesTransferred.QuadPart);
  if (qwReported > g_State.g_qwFileBytes) g_State.g_qwCopiedBytes += qwReported - g_State.g_qwFileBytes;
  g_State.g_qwFileBytes = qwReported;

  const LONG percent = Percentage(g_State.g_qwCopiedBytes, g_State.g_qwTotalBytes);
  if (percent == g_State.g_nLastPercent) return PROGRESS_CONTINUE;
  g_State.g_nLastPercent = percent;
  if (DisplayOpen()) WriteLine(percent);
  return PROGRESS_CONTINUE;
}

void ShowProgress(LONG percent) {
  if (DisplayOpen()) WriteLine(percent);
}
