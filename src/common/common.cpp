#include "common/common.h"

#include <cstring>

ShellState g_State;

void ResetShellState() {
  g_State = ShellState{};
  g_State.g_pBootCfg = nullptr;
  g_State.g_dwImageIndex = 3;
  g_State.g_nLastPercent = -1;
  g_State.g_hBrlDevice = INVALID_HANDLE_VALUE;
}

namespace {
struct StartValues {
  StartValues() { ResetShellState(); }
} g_startValues;
}  // namespace

SIZE_T WLen(const WCHAR* s) {
  SIZE_T n = 0;
  while (s != nullptr && s[n] != 0) ++n;
  return n;
}

int WCompareN(const WCHAR* a, const WCHAR* b, SIZE_T n) {
  for (SIZE_T i = 0; i < n; ++i) {
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
    if (a[i] == 0) return 0;
  }
  return 0;
}

int WCompare(const WCHAR* a, const WCHAR* b) { return WCompareN(a, b, SIZE_T(-1)); }

bool WCopy(WCHAR* dst, SIZE_T cap, const WCHAR* src) {
  const SIZE_T n = WLen(src);
  if (dst == nullptr || n + 1 > cap) return false;
  if (n != 0) std::memmove(dst, src, n * sizeof(WCHAR));
  dst[n] = 0;
  return true;
}

bool WAppend(WCHAR* dst, SIZE_T cap, const WCHAR* src) {
  if (dst == nullptr) return false;
  SIZE_T have = 0;
  while (have < cap && dst[have] != 0) ++have;
  if (have == cap) return false;  // not terminated inside its buffer
  return WCopy(dst + have, cap - have, src);
}

BOOL FileExists(LPCWSTR path) {
  WIN32_FIND_DATA fd;
  HANDLE h = FindFirstFile(path, &fd);
  if (h == INVALID_HANDLE_VALUE) return 0;
  FindClose(h);
  return 1;
}
