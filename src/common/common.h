// Shared state and helpers of the shell: ShellState, bounded wide paths, FileExists, the log.
#pragma once

#include <cstring>

#include "common/format.h"
#include "platform/platform.h"
#include "teskshell_config.h"
#include "toc/toc_types.h"

// Defined in a build with AddressSanitizer, from either compiler.
#if defined(__SANITIZE_ADDRESS__)
#define TESK_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TESK_ASAN 1
#endif
#endif

// ---- ShellState --------------------------------------------------------------------------

struct ShellState {
  TOC g_TOC;                          // the TOC page in memory
  WCHAR g_szImagePath[MAX_PATH];      // search pattern, then the chosen image file
  WCHAR g_szImageDir[MAX_PATH];       // the update folder
  BootCfg* g_pBootCfg;                // &g_TOC.BootCfg once set
  DWORD g_dwImageIndex;               // OS image slot
  DWORD g_ImageType;                  // slot 3 dwImageType of the last good TOC_Read
  DWORD g_dwImageStart;               // BIN header: image start
  DWORD g_dwImageLen;                 // BIN header: image length
  DWORD g_dwLaunchAddr;               // BIN terminating record: launch address
  DWORD g_dwEbootUpdate;              // IOCTL_FMD_GET_EBOOT_UPDATE answer
  DWORD gdwAppFolderFlag;             // APPFOLDER_* bits of the package
  ULONGLONG g_qwTotalBytes;           // package size for the progress display
  ULONGLONG g_qwCopiedBytes;          // bytes counted as copied
  ULONGLONG g_qwFileBytes;            // last count reported for the current file
  LONG g_nLastPercent;                // last percentage shown
  HANDLE g_hBrlDevice;                // braille display driver
  PROCESS_INFORMATION g_ProcInfo;     // last program start
  BYTE g_bBootKeyStat;                // boot key status from the power driver
};
// g_szImagePath follows the TOC directly: a TOC operation that ran past its page would show.
static_assert(offsetof(ShellState, g_szImagePath) == sizeof(TOC));

extern ShellState g_State;

// Puts every field back to its start value (program start; tests between runs).
void ResetShellState();

// ---- bounded wide text -------------------------------------------------------------------

SIZE_T WLen(const WCHAR* s);
// Plain wide-string order, code unit by code unit: <0, 0, >0.
int WCompare(const WCHAR* a, const WCHAR* b);
// Like WCompare over at most n code units.
int WCompareN(const WCHAR* a, const WCHAR* b, SIZE_T n);

// Copies src into dst (capacity cap, terminator included). Refuses (returns false, dst left
// unchanged) when the result would not fit.
[[nodiscard]] bool WCopy(WCHAR* dst, SIZE_T cap, const WCHAR* src);
// Appends src to the text in dst; refuses like WCopy.
[[nodiscard]] bool WAppend(WCHAR* dst, SIZE_T cap, const WCHAR* src);

template <SIZE_T N>
[[nodiscard]] bool PathCopy(WCHAR (&dst)[N], const WCHAR* src) { return WCopy(dst, N, src); }
template <SIZE_T N>
[[nodiscard]] bool PathAppend(WCHAR (&dst)[N], const WCHAR* src) { return WAppend(dst, N, src); }
template <SIZE_T N>
void PathClear(WCHAR (&dst)[N]) { std::memset(dst, 0, sizeof dst); }
// Zero-fills dst and copies src into it: the usual start of a path.
template <SIZE_T N>
[[nodiscard]] bool PathSet(WCHAR (&dst)[N], const WCHAR* src) { PathClear(dst); return WCopy(dst, N, src); }

// ---- file presence -----------------------------------------------------------------------

// 1 when a find-first search on path (which may hold a pattern) finds an entry, else 0.
BOOL FileExists(LPCWSTR path);

// ---- names a search returns --------------------------------------------------------------

// 1 when a walk or a search must leave out the entry in fd: the folders "." and ".." without a
// word; with a line naming it, an entry whose name is empty, "." or "..", or holds "\", "/" or
// ":", which appended to its folder's path would lead somewhere else (a flash disk written by
// hand may hold any name). The name is cut at the end of its field first. op names the walk.
BOOL SkipEntry(LPCWSTR op, WIN32_FIND_DATA* fd);

// ---- the debug log -----------------------------------------------------------------------

// Longest line the log writes; a longer one is cut there, never overrun.
constexpr SIZE_T LOG_LINE_MAX = 1024;

// A printf-style wide line to the debug output. The format is checked against the arguments
// when the program is compiled: a wrong argument type does not build.
template <class... A>
void DbgLog(WideFormat<std::type_identity_t<A>...> fmt, const A&... args) {
  WCHAR line[LOG_LINE_MAX];
  const FmtArg packed[] = {MakeFmtArg(args)..., FmtArg{}};
  FormatInto(line, LOG_LINE_MAX, fmt.text, packed, sizeof...(A));
  OutputDebugString(line);
}

// A printf-style narrow line to standard output, checked the same way.
template <class... A>
void StdPrint(NarrowFormat<std::type_identity_t<A>...> fmt, const A&... args) {
  char line[LOG_LINE_MAX];
  const FmtArg packed[] = {MakeFmtArg(args)..., FmtArg{}};
  FormatInto(line, LOG_LINE_MAX, fmt.text, packed, sizeof...(A));
  OutputStdString(line);
}

// Formats into a caller's bounded buffer (always terminated); returns the length written.
template <class... A>
SIZE_T WFormat(WCHAR* out, SIZE_T cap, WideFormat<std::type_identity_t<A>...> fmt, const A&... args) {
  const FmtArg packed[] = {MakeFmtArg(args)..., FmtArg{}};
  return FormatInto(out, cap, fmt.text, packed, sizeof...(A));
}
template <class... A>
SIZE_T NFormat(char* out, SIZE_T cap, NarrowFormat<std::type_identity_t<A>...> fmt, const A&... args) {
  const FmtArg packed[] = {MakeFmtArg(args)..., FmtArg{}};
  return FormatInto(out, cap, fmt.text, packed, sizeof...(A));
}
