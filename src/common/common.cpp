/*
 * Holds the one global state that the update code shares, and sets its start values during static
 * initialisation. The helpers below compare wide text, screen the names a directory search returns
 * and test whether a path exists. The log functions format into a bounded buffer before anything
 * is output.
 */
#include "common/common.h"

ShellState g_State;

void ResetShellState() {
  memset(&g_State, 0, sizeof(g_State));
  g_State.g_pBootCfg = NULL;
  g_State.g_dwImageIndex = 3;
  // No percentage is -1, so the first progress report, even 0, counts as a change and is shown.
  g_State.g_nLastPercent = -1;
  g_State.g_hBrlDevice = INVALID_HANDLE_VALUE;
}

namespace {
// Initialisers in other source files run in no fixed order against this one, so they must not rely
// on these values.
struct StartValues {
  StartValues() { ResetShellState(); }
} g_startValues;
}  // namespace

int WCompareN(const WCHAR* a, const WCHAR* b, SIZE_T n) {
  for (SIZE_T i = 0; i < n; ++i) {
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
    // Equal up to a shared terminator; "ab" against "abc" has already returned -1, as 0 sorts
    // below 'c'.
    if (a[i] == 0) return 0;
  }
  return 0;
}

int WCompare(const WCHAR* a, const WCHAR* b) { return WCompareN(a, b, SIZE_T(-1)); }

namespace {

BOOL IsDotName(const WCHAR* name) {
  return name[0] == TEXT('.') && (name[1] == 0 || (name[1] == TEXT('.') && name[2] == 0));
}

// One part of a path, as it stands.
BOOL IsPlainName(const WCHAR* name) {
  // A file named ".." gets this far and is refused here, while "..." passes as a plain name.
  if (name[0] == 0 || IsDotName(name)) return 0;
  for (; *name != 0; ++name)
    if (*name == TEXT('\\') || *name == TEXT('/') || *name == TEXT(':')) return 0;
  return 1;
}

}  // namespace

BOOL SkipEntry(LPCWSTR op, WIN32_FIND_DATA* fd) {
  // Must come first, as the checks and the log line read up to a terminator.
  fd->cFileName[MAX_PATH - 1] = 0;
  if ((fd->dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 && IsDotName(fd->cFileName)) return 1;
  if (IsPlainName(fd->cFileName)) return 0;
  DbgLog(TEXT("[TeskShell] %s: entry \"%s\" skipped, not a plain name \r\n"), op, fd->cFileName);
  return 1;
}

// A folder satisfies this as well as a file.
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
