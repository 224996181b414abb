#include "common/common.h"

ShellState g_State;

void ResetShellState() {
  memset(&g_State, 0, sizeof(g_State));
  g_State.g_pBootCfg = NULL;
  g_State.g_dwImageIndex = 3;
  g_State.g_nLastPercent = -1;
  g_State.g_hBrlDevice = INVALID_HANDLE_VALUE;
}

namespace {
struct StartValues {
  StartValues() { ResetShellState(); }
} g_startValues;
}  // namespace

int WCompareN(const WCHAR* a, const WCHAR* b, SIZE_T n) {
  for (SIZE_T i = 0; i < n; ++i) {
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
    if (a[i] == 0) return 0;
  }
  return 0;
}

int WCompare(const WCHAR* a, const WCHAR* b) { return WCompareN(a, b, SIZE_T(-1)); }

BOOL FileExists(LPCWSTR path) {
  WIN32_FIND_DATA fd;
  HANDLE h = FindFirstFile(path, &fd);
  if (h == INVALID_HANDLE_VALUE) return 0;
  FindClose(h);
  return 1;
}

// ---- the log -----------------------------------------------------------------------------

void vararg::DbgLog(const WCHAR* fmt, ...) {
  WCHAR line[LOG_LINE_MAX];
  va_list args;
  va_start(args, fmt);
  FormatList(line, LOG_LINE_MAX, fmt, args);
  va_end(args);
  OutputDebugString(line);
}

void vararg::StdPrint(const char* fmt, ...) {
  char line[LOG_LINE_MAX];
  va_list args;
  va_start(args, fmt);
  FormatList(line, LOG_LINE_MAX, fmt, args);
  va_end(args);
  OutputStdString(line);
}

SIZE_T vararg::WFormat(WCHAR* out, SIZE_T cap, const WCHAR* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  const SIZE_T n = FormatList(out, cap, fmt, args);
  va_end(args);
  return n;
}

SIZE_T vararg::NFormat(char* out, SIZE_T cap, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  const SIZE_T n = FormatList(out, cap, fmt, args);
  va_end(args);
  return n;
}
