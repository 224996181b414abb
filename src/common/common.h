// Shared state and helpers of the shell: ShellState, bounded wide paths, FileExists, the log.
#pragma once

#include <string.h>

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

// Elements of a plain array.
#define COUNT_OF(a) (sizeof(a) / sizeof((a)[0]))

// Little-endian words of records read from and written to flash and files.
inline DWORD LoadLE32(const BYTE* p) {
  return DWORD(p[0]) | DWORD(p[1]) << 8 | DWORD(p[2]) << 16 | DWORD(p[3]) << 24;
}
inline void StoreLE32(BYTE* p, DWORD v) {
  p[0] = BYTE(v);
  p[1] = BYTE(v >> 8);
  p[2] = BYTE(v >> 16);
  p[3] = BYTE(v >> 24);
}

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
C_ASSERT(offsetof(ShellState, g_szImagePath) == sizeof(TOC));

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
TESK_NODISCARD bool WCopy(WCHAR* dst, SIZE_T cap, const WCHAR* src);
// Appends src to the text in dst; refuses like WCopy.
TESK_NODISCARD bool WAppend(WCHAR* dst, SIZE_T cap, const WCHAR* src);

template <SIZE_T N>
TESK_NODISCARD bool PathCopy(WCHAR (&dst)[N], const WCHAR* src) { return WCopy(dst, N, src); }
template <SIZE_T N>
TESK_NODISCARD bool PathAppend(WCHAR (&dst)[N], const WCHAR* src) { return WAppend(dst, N, src); }
template <SIZE_T N>
void PathClear(WCHAR (&dst)[N]) { memset(dst, 0, sizeof dst); }
// Zero-fills dst and copies src into it: the usual start of a path.
template <SIZE_T N>
TESK_NODISCARD bool PathSet(WCHAR (&dst)[N], const WCHAR* src) { PathClear(dst); return WCopy(dst, N, src); }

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
const SIZE_T LOG_LINE_MAX = 1024;

// The device's form: plain varargs, each argument read as its conversion says (format.h).
namespace vararg {
// A printf-style wide line to the debug output.
void DbgLog(const WCHAR* fmt, ...);
// A printf-style narrow line to standard output.
void StdPrint(const char* fmt, ...);
// Formats into a caller's bounded buffer (always terminated); returns the length written.
SIZE_T WFormat(WCHAR* out, SIZE_T cap, const WCHAR* fmt, ...);
SIZE_T NFormat(char* out, SIZE_T cap, const char* fmt, ...);
}  // namespace vararg

#if defined(TESK_HOST_PLATFORM)
// On the host the same calls go through the checking layer first: a format is checked against
// its arguments when the program is compiled, and a wrong argument type does not build.
template <class... A>
void DbgLog(WideFormat<std::type_identity_t<A>...> fmt, const A&... args) {
  vararg::DbgLog(fmt.text, args...);
}
template <class... A>
void StdPrint(NarrowFormat<std::type_identity_t<A>...> fmt, const A&... args) {
  vararg::StdPrint(fmt.text, args...);
}
template <class... A>
SIZE_T WFormat(WCHAR* out, SIZE_T cap, WideFormat<std::type_identity_t<A>...> fmt, const A&... args) {
  return vararg::WFormat(out, cap, fmt.text, args...);
}
template <class... A>
SIZE_T NFormat(char* out, SIZE_T cap, NarrowFormat<std::type_identity_t<A>...> fmt, const A&... args) {
  return vararg::NFormat(out, cap, fmt.text, args...);
}
#else
using vararg::DbgLog;
using vararg::StdPrint;
using vararg::WFormat;
using vararg::NFormat;
#endif
