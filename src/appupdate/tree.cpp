// Directory tree operations of the content update: size, copy, proof and emptying of a tree.
// Each level has its own paths and its own search, and releases both on every exit.
#include <string.h>

#include "appupdate/appupdate.h"
#include "common/common.h"

namespace {

const WCHAR ALL_ENTRIES[] = TEXT("*.*");
const WCHAR SEPARATOR[] = TEXT("\\");
const WCHAR NOTHING[] = TEXT("");

bool IsFolder(const WIN32_FIND_DATA& fd) { return (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0; }

bool IsDotEntry(const WIN32_FIND_DATA& fd) {
  return WCompare(fd.cFileName, TEXT(".")) == 0 || WCompare(fd.cFileName, TEXT("..")) == 0;
}

// a + b + c into out, or, when that would not fit, a line naming the whole path and false.
// Nothing is ever cut short.
TESK_NODISCARD bool FormPath(WCHAR (&out)[MAX_PATH], LPCWSTR op, LPCWSTR a, LPCWSTR b, LPCWSTR c = NOTHING) {
  if (PathSet(out, a) && PathAppend(out, b) && PathAppend(out, c)) return true;
  DbgLog(TEXT("%s: path too long %s%s%s \r\n"), op, a, b, c);
  return false;
}

ULONGLONG FullSize(const WIN32_FIND_DATA& fd) {
  return (static_cast<ULONGLONG>(fd.nFileSizeHigh) << 32) | fd.nFileSizeLow;
}

// Copies one file, replacing the target; a refused first copy is tried once more after the
// target's attributes were cleared (a read-only target).
BOOL CopyOneFile(LPCWSTR src, LPCWSTR dst) {
  DbgLog(TEXT("Copy: %s \r\n"), src);
  const DWORD COPY_OPTIONS = COPY_FILE_RESTARTABLE;
  if (CopyFileEx(src, dst, CopyProgressRoutine, NULL, NULL, COPY_OPTIONS)) return 1;
  if (!SetFileAttributes(dst, FILE_ATTRIBUTE_NORMAL)) {
    DbgLog(TEXT("TeskShell: CopyExeFile SetFileAttributes %s fail \r\n"), dst);
    return 0;
  }
  if (CopyFileEx(src, dst, CopyProgressRoutine, NULL, NULL, COPY_OPTIONS)) return 1;
  DbgLog(TEXT("TeskShell: CopyExeFile CopyFileEx %s fail \r\n"), src);
  return 0;
}

HANDLE OpenForCheck(LPCWSTR path) {
  return CreateFile(path, GENERIC_READ, 0, NULL, OPEN_EXISTING, 0, NULL);
}

// The whole file into buf; a short read counts as a failed one.
bool ReadWhole(HANDLE hFile, BYTE* buf, DWORD size) {
  DWORD dwRead = 0;
  return ReadFile(hFile, buf, size, &dwRead, NULL) && dwRead == size;
}

void CloseBoth(HANDLE& hSrc, HANDLE& hDst) {
  if (hSrc != INVALID_HANDLE_VALUE) CloseHandle(hSrc);
  if (hDst != INVALID_HANDLE_VALUE) CloseHandle(hDst);
  hSrc = hDst = INVALID_HANDLE_VALUE;
}

// Proves one pair of files equal, releasing both files and both buffers on every exit.
BOOL CheckFilePair(LPCWSTR src, LPCWSTR dst) {
  HANDLE hSrc = OpenForCheck(src);
  HANDLE hDst = hSrc == INVALID_HANDLE_VALUE ? INVALID_HANDLE_VALUE : OpenForCheck(dst);
  BYTE* pSrc = NULL;
  BYTE* pDst = NULL;
  BOOL bSame = 0;

  if (hSrc == INVALID_HANDLE_VALUE || hDst == INVALID_HANDLE_VALUE) {
    DbgLog(TEXT("CheckExeFile: CreateFile fail %s \r\n"), src);
  } else {
    DWORD dwSrcHigh = 0, dwDstHigh = 0;
    const DWORD dwSrcSize = GetFileSize(hSrc, &dwSrcHigh);
    const DWORD dwDstSize = GetFileSize(hDst, &dwDstHigh);
    DbgLog(TEXT("CheckExeFile: size %d - %d \r\n"), dwSrcSize, dwDstSize);
    if (dwSrcHigh != 0 || dwDstHigh != 0) {
      // Only the low 32 bits would be compared: refuse rather than prove a part.
      DbgLog(TEXT("CheckExeFile: file of 4 GiB or more %s \r\n"), src);
    } else if (dwSrcSize != dwDstSize) {
      DbgLog(TEXT("CheckExeFile: file size is not match \r\n"));
    } else if ((pSrc = static_cast<BYTE*>(LocalAlloc(LMEM_FIXED, dwSrcSize))) == NULL ||
               (pDst = static_cast<BYTE*>(LocalAlloc(LMEM_FIXED, dwDstSize))) == NULL) {
      DbgLog(TEXT("CheckExeFile: malloc fail \r\n"));
    } else if (!ReadWhole(hSrc, pSrc, dwSrcSize) || !ReadWhole(hDst, pDst, dwDstSize)) {
      DbgLog(TEXT("CheckExeFile: ReadFile %s fail \r\n"), src);
    } else {
      CloseBoth(hSrc, hDst);
      bSame = memcmp(pSrc, pDst, dwSrcSize) == 0 ? 1 : 0;
      if (!bSame) DbgLog(TEXT("CheckExeFile: Two files are not same %s and %s fail \r\n"), src, dst);
    }
  }
  CloseBoth(hSrc, hDst);
  if (pSrc != NULL) LocalFree(pSrc);
  if (pDst != NULL) LocalFree(pDst);
  return bSame;
}

}  // namespace

float GetTreeSize(LPCWSTR dir) {
  const WCHAR OP[] = TEXT("GetTreeSize");
  WCHAR szPattern[MAX_PATH];
  if (!FormPath(szPattern, OP, dir, ALL_ENTRIES)) return 0.0f;
  WIN32_FIND_DATA fd;
  HANDLE hFind = FindFirstFile(szPattern, &fd);
  if (hFind == INVALID_HANDLE_VALUE) return 0.0f;

  float fSum = 0.0f;
  do {
    const bool bFolder = IsFolder(fd);
    if (bFolder && IsDotEntry(fd)) continue;
    WCHAR szEntry[MAX_PATH];
    // An entry the copy could not reach is not counted either.
    if (!FormPath(szEntry, OP, dir, fd.cFileName, bFolder ? SEPARATOR : NOTHING)) continue;
    fSum += bFolder ? GetTreeSize(szEntry) : static_cast<float>(FullSize(fd));
  } while (FindNextFile(hFind, &fd));
  FindClose(hFind);
  return fSum;
}

BOOL CopyExeFile(LPCWSTR src, LPCWSTR dst) {
  const WCHAR OP[] = TEXT("CopyExeFile");
  DbgLog(TEXT("OSUPDATE: +CopyExeFile %s %s \r\n"), src, dst);
  WCHAR szPattern[MAX_PATH];
  if (!FormPath(szPattern, OP, src, ALL_ENTRIES)) return 0;
  WIN32_FIND_DATA fd;
  HANDLE hFind = FindFirstFile(szPattern, &fd);
  if (hFind == INVALID_HANDLE_VALUE) {
    DbgLog(TEXT("OSUPDATE: -CopyExeFile \r\n"));
    return 1;  // nothing to copy
  }

  BOOL bResult = 1;
  do {
    const bool bFolder = IsFolder(fd);
    if (bFolder && IsDotEntry(fd)) continue;
    WCHAR szSrc[MAX_PATH], szDst[MAX_PATH];
    const WCHAR* tail = bFolder ? SEPARATOR : NOTHING;
    if (!FormPath(szSrc, OP, src, fd.cFileName, tail) || !FormPath(szDst, OP, dst, fd.cFileName, tail)) {
      bResult = 0;
      break;
    }
    if (bFolder) {
      WCHAR szFolder[MAX_PATH];
      if (FormPath(szFolder, OP, dst, fd.cFileName)) CreateDirectory(szFolder, NULL);  // may exist
      if (!CopyExeFile(szSrc, szDst)) {
        DbgLog(TEXT("CopyExeFile: CopyExeFile fail \r\n"));
        bResult = 0;
        break;
      }
    } else if (!CopyOneFile(szSrc, szDst)) {
      bResult = 0;
      break;
    }
  } while (FindNextFile(hFind, &fd));
  FindClose(hFind);
  if (bResult) DbgLog(TEXT("OSUPDATE: -CopyExeFile \r\n"));
  return bResult;
}

BOOL CheckExeFile(LPCWSTR src, LPCWSTR dst) {
  const WCHAR OP[] = TEXT("CheckExeFile");
  DbgLog(TEXT("OSUPDATE: +CheckExeFile %s %s \r\n"), src, dst);
  WCHAR szPattern[MAX_PATH];
  if (!FormPath(szPattern, OP, src, ALL_ENTRIES)) return 0;
  WIN32_FIND_DATA fd;
  HANDLE hFind = FindFirstFile(szPattern, &fd);
  if (hFind == INVALID_HANDLE_VALUE) {
    DbgLog(TEXT("OSUPDATE: -CheckExeFile \r\n"));
    return 1;
  }

  BOOL bResult = 1;
  do {
    const bool bFolder = IsFolder(fd);
    if (bFolder && IsDotEntry(fd)) continue;
    WCHAR szSrc[MAX_PATH], szDst[MAX_PATH];
    const WCHAR* tail = bFolder ? SEPARATOR : NOTHING;
    if (!FormPath(szSrc, OP, src, fd.cFileName, tail) || !FormPath(szDst, OP, dst, fd.cFileName, tail)) {
      bResult = 0;
      break;
    }
    if (bFolder) {
      WCHAR szFolder[MAX_PATH];
      if (FormPath(szFolder, OP, dst, fd.cFileName)) CreateDirectory(szFolder, NULL);  // may exist
      if (!CheckExeFile(szSrc, szDst)) {
        DbgLog(TEXT("CheckExeFile: CheckExeFile fail \r\n"));
        bResult = 0;
        break;
      }
    } else if (!CheckFilePair(szSrc, szDst)) {
      bResult = 0;
      break;
    }
  } while (FindNextFile(hFind, &fd));
  FindClose(hFind);
  if (bResult) DbgLog(TEXT("OSUPDATE: -CheckExeFile \r\n"));
  return bResult;
}

BOOL DeleteAllFile(LPCWSTR dir) {
  const WCHAR OP[] = TEXT("DeleteAllFile");
  WCHAR szPattern[MAX_PATH];
  if (!FormPath(szPattern, OP, dir, SEPARATOR, ALL_ENTRIES)) return 0;
  WIN32_FIND_DATA fd;
  HANDLE hFind = FindFirstFile(szPattern, &fd);
  if (hFind == INVALID_HANDLE_VALUE) return 1;  // missing or empty

  BOOL bResult = 1;
  do {
    const bool bFolder = IsFolder(fd);
    if (bFolder && IsDotEntry(fd)) continue;
    WCHAR szEntry[MAX_PATH];
    if (!FormPath(szEntry, OP, dir, SEPARATOR, fd.cFileName)) {
      bResult = 0;
      break;
    }
    if (bFolder) {
      if (!DeleteAllFile(szEntry)) {
        DbgLog(TEXT("DeleteAllFile: DeleteAllFile fail \r\n"));
        bResult = 0;
        break;
      }
      if (!RemoveDirectory(szEntry)) DbgLog(TEXT("DeleteAllFile: RemoveDirectory %s fail \r\n"), szEntry);
    } else {
      SetFileAttributes(szEntry, FILE_ATTRIBUTE_NORMAL);
      if (!DeleteFile(szEntry)) {
        DbgLog(TEXT("DeleteAllFile: DeleteFile %s fail \r\n"), szEntry);
        bResult = 0;
        break;
      }
    }
  } while (FindNextFile(hFind, &fd));
  FindClose(hFind);
  return bResult;
}
