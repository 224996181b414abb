// Directory tree operations of the content update: size, copy, proof and emptying of a tree.
// The four walks share one engine that keeps a small record per open folder in a fixed table
// instead of recursing, with one find record and one path buffer per tree: the deepest tree a
// path allows needs no more stack than a flat one (a device thread has 64 KiB). Each folder's
// search stays open while its subfolders are walked, so the platform sees the same calls in the
// same order as from a recursion, and every exit releases what the walk holds.
#include <string.h>

#include "appupdate/appupdate.h"
#include "common/common.h"
#include "identity/identity.h"

namespace {

const WCHAR ALL_ENTRIES[] = TEXT("*.*");
const WCHAR SEPARATOR[] = TEXT("\\");
const WCHAR NOTHING[] = TEXT("");

const WCHAR OP_SIZE[] = TEXT("GetTreeSize");
const WCHAR OP_COPY[] = TEXT("CopyExeFile");
const WCHAR OP_CHECK[] = TEXT("CheckExeFile");
const WCHAR OP_DELETE[] = TEXT("DeleteAllFile");

enum WalkKind { WALK_SIZE, WALK_COPY, WALK_CHECK, WALK_DELETE };

// Every level adds a name of one character or more and a separator to a path of at most
// MAX_PATH - 1 characters, so no walk ever has more folders open.
const DWORD WALK_DEPTH_MAX = MAX_PATH / 2;

struct WalkLevel {
  HANDLE hFind;
  WORD wSrcLen;  // the folder's path in szSrc, its trailing "\" included
  WORD wDstLen;  // the same place in szDst
  float fSum;    // GetTreeSize: the sizes added in this folder so far
};

struct TreeWalk {
  WalkKind kind;
  const WCHAR* pszOp;
  WIN32_FIND_DATA fd;      // the entry at hand, in the innermost open folder
  WCHAR szSrc[MAX_PATH];   // that folder's path, then the entry's
  WCHAR szDst[MAX_PATH];   // copy and proof: the same place in the target tree
  WalkLevel level[WALK_DEPTH_MAX];
  DWORD dwDepth;           // folders open
};

// What a walk does next with the entry at hand.
enum EntryStep { STEP_NEXT, STEP_FAIL, STEP_DESCEND };
// How the search of a folder began.
enum FolderStart { FOLDER_OPEN, FOLDER_EMPTY, FOLDER_FAILED };

BOOL IsFolder(const WIN32_FIND_DATA& fd) { return (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0; }

BOOL HasTarget(const TreeWalk& w) { return w.kind == WALK_COPY || w.kind == WALK_CHECK; }

// DeleteAllFile takes its folders without the trailing "\" the other three take.
const WCHAR* FolderTail(const TreeWalk& w) { return w.kind == WALK_DELETE ? SEPARATOR : NOTHING; }

void LogTooLong(const TreeWalk& w, const WCHAR* a, const WCHAR* b, const WCHAR* c) {
  DbgLog(TEXT("%s: path too long %s%s%s \r\n"), w.pszOp, a, b, c);
}

// a + b onto the first len characters of path; 0, path cut back to len, when that would not fit.
// Nothing is ever cut short.
BOOL PathAt(WCHAR (&path)[MAX_PATH], SIZE_T len, const WCHAR* a, const WCHAR* b) {
  path[len] = 0;
  if (WAppend(path, MAX_PATH, a) && WAppend(path, MAX_PATH, b)) return 1;
  path[len] = 0;
  return 0;
}

ULONGLONG FullSize(const WIN32_FIND_DATA& fd) {
  return (static_cast<ULONGLONG>(fd.nFileSizeHigh) << 32) | fd.nFileSizeLow;
}

// ---- what the walks do with a file ---------------------------------------------------------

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

// Deletes one file whatever its attributes; 0 with a line when it stays.
BOOL DeleteOneFile(LPCWSTR path) {
  SetFileAttributes(path, FILE_ATTRIBUTE_NORMAL);  // a read-only file cannot be deleted
  if (DeleteFile(path)) return 1;
  DbgLog(TEXT("DeleteAllFile: DeleteFile %s fail \r\n"), path);
  return 0;
}

// ---- the engine ------------------------------------------------------------------------------

// Copy and proof: the line that starts a folder's walk.
void LogEnter(const TreeWalk& w, const WCHAR* src, const WCHAR* dst) {
  if (w.kind == WALK_COPY) DbgLog(TEXT("OSUPDATE: +CopyExeFile %s %s \r\n"), src, dst);
  if (w.kind == WALK_CHECK) DbgLog(TEXT("OSUPDATE: +CheckExeFile %s %s \r\n"), src, dst);
}

// Copy and proof: the line of a folder walked to its end.
void LogLeave(const TreeWalk& w) {
  if (w.kind == WALK_COPY) DbgLog(TEXT("OSUPDATE: -CopyExeFile \r\n"));
  if (w.kind == WALK_CHECK) DbgLog(TEXT("OSUPDATE: -CheckExeFile \r\n"));
}

// Starts the search of the folder whose path is pszFolder (the caller's for the top, else the
// walk's own szSrc), in the form the operation takes. Open: the folder is the innermost level,
// its first entry in fd. Otherwise the folder's walk is over: empty, or failed with a line.
FolderStart EnterFolder(TreeWalk& w, const WCHAR* pszFolder) {
  const WCHAR* tail = FolderTail(w);
  const SIZE_T len = WLen(pszFolder);
  const SIZE_T prefix = len + WLen(tail);
  if (prefix + WLen(ALL_ENTRIES) >= MAX_PATH || w.dwDepth == WALK_DEPTH_MAX) {
    LogTooLong(w, pszFolder, tail, ALL_ENTRIES);
    return FOLDER_FAILED;
  }
  // Both fit, as just checked.
  if (pszFolder != w.szSrc) PathAt(w.szSrc, 0, pszFolder, NOTHING);
  PathAt(w.szSrc, len, tail, ALL_ENTRIES);
  const HANDLE hFind = FindFirstFile(w.szSrc, &w.fd);
  if (hFind == INVALID_HANDLE_VALUE) {  // missing, empty or unreadable
    w.szSrc[len] = 0;
    LogLeave(w);
    return FOLDER_EMPTY;
  }
  w.szSrc[prefix] = 0;
  WalkLevel& lv = w.level[w.dwDepth++];
  lv.hFind = hFind;
  lv.wSrcLen = static_cast<WORD>(prefix);
  lv.wDstLen = static_cast<WORD>(HasTarget(w) ? WLen(w.szDst) : 0);
  lv.fSum = 0.0f;
  return FOLDER_OPEN;
}

// Ends the innermost folder's walk: its search closed, its paths back in the form the
// operation took them.
void LeaveFolder(TreeWalk& w, BOOL bResult) {
  WalkLevel& lv = w.level[--w.dwDepth];
  FindClose(lv.hFind);
  if (bResult) LogLeave(w);
  w.szSrc[lv.wSrcLen - WLen(FolderTail(w))] = 0;
  if (HasTarget(w)) w.szDst[lv.wDstLen] = 0;
}

// What the innermost folder does once the walk of a subfolder, the entry it was at, is over;
// 0 when that fails it. szSrc holds the subfolder's path as the operation takes folders.
BOOL SubfolderDone(TreeWalk& w, BOOL bResult, float fSum) {
  switch (w.kind) {
    case WALK_SIZE:
      w.level[w.dwDepth - 1].fSum += fSum;
      return 1;
    case WALK_COPY:
      if (!bResult) DbgLog(TEXT("CopyExeFile: CopyExeFile fail \r\n"));
      return bResult;
    case WALK_CHECK:
      if (!bResult) DbgLog(TEXT("CheckExeFile: CheckExeFile fail \r\n"));
      return bResult;
    case WALK_DELETE:
      if (!bResult) {
        DbgLog(TEXT("DeleteAllFile: DeleteAllFile fail \r\n"));
        return 0;
      }
      if (!RemoveDirectory(w.szSrc)) DbgLog(TEXT("DeleteAllFile: RemoveDirectory %s fail \r\n"), w.szSrc);
      return 1;
  }
  return 0;
}

// The entry at hand in the innermost folder: left out, done with, failed on, or a subfolder
// to walk next (its paths then in szSrc and szDst).
EntryStep TakeEntry(TreeWalk& w) {
  WalkLevel& lv = w.level[w.dwDepth - 1];
  w.szSrc[lv.wSrcLen] = 0;
  if (HasTarget(w)) w.szDst[lv.wDstLen] = 0;
  if (SkipEntry(w.pszOp, &w.fd)) return STEP_NEXT;
  // A planted one would be the identity after a lost TOC. szDst holds the folder's path here.
  if (w.kind == WALK_COPY && IsSysInfoFileName(w.szDst, w.fd.cFileName)) {
    DbgLog(TEXT("TeskShell: CopyExeFile skip %s%s, a system information file is never taken from a package \r\n"),
           w.szDst, w.fd.cFileName);
    return STEP_NEXT;
  }
  const BOOL bFolder = IsFolder(w.fd);
  const WCHAR* name = w.fd.cFileName;
  const WCHAR* tail = bFolder && w.kind != WALK_DELETE ? SEPARATOR : NOTHING;
  if (!PathAt(w.szSrc, lv.wSrcLen, name, tail)) {
    LogTooLong(w, w.szSrc, name, tail);
    return w.kind == WALK_SIZE ? STEP_NEXT : STEP_FAIL;  // the size leaves out what the copy could not reach
  }
  if (HasTarget(w) && !PathAt(w.szDst, lv.wDstLen, name, tail)) {
    LogTooLong(w, w.szDst, name, tail);
    return STEP_FAIL;
  }
  if (bFolder) {
    if (HasTarget(w)) {
      const SIZE_T end = WLen(w.szDst) - 1;
      w.szDst[end] = 0;
      CreateDirectory(w.szDst, NULL);  // may exist; a real problem shows in what follows
      w.szDst[end] = TEXT('\\');
      LogEnter(w, w.szSrc, w.szDst);
    }
    return STEP_DESCEND;
  }
  switch (w.kind) {
    case WALK_SIZE:
      lv.fSum += static_cast<float>(FullSize(w.fd));
      return STEP_NEXT;
    case WALK_COPY:
      return CopyOneFile(w.szSrc, w.szDst) ? STEP_NEXT : STEP_FAIL;
    case WALK_CHECK:
      return CheckFilePair(w.szSrc, w.szDst) ? STEP_NEXT : STEP_FAIL;
    case WALK_DELETE:
      return DeleteOneFile(w.szSrc) ? STEP_NEXT : STEP_FAIL;
  }
  return STEP_FAIL;
}

// Walks the tree under src (and dst), each folder's entries in the order its search gives
// them, subfolders as they come. The top's result, and for the size its sum.
BOOL Walk(TreeWalk& w, LPCWSTR src, LPCWSTR dst, float* pfSum) {
  w.dwDepth = 0;
  *pfSum = 0.0f;
  LogEnter(w, src, dst);
  if (HasTarget(w) && !PathAt(w.szDst, 0, dst, NOTHING)) {
    LogTooLong(w, dst, NOTHING, NOTHING);
    return 0;
  }
  FolderStart start = EnterFolder(w, src);
  if (start != FOLDER_OPEN) return start == FOLDER_EMPTY;

  for (;;) {
    EntryStep step = TakeEntry(w);
    if (step == STEP_DESCEND) {
      start = EnterFolder(w, w.szSrc);
      if (start == FOLDER_OPEN) continue;
      step = SubfolderDone(w, start == FOLDER_EMPTY, 0.0f) ? STEP_NEXT : STEP_FAIL;
    }
    // On to the next entry; at a folder's end, back in the folder that holds it.
    while (step != STEP_NEXT || !FindNextFile(w.level[w.dwDepth - 1].hFind, &w.fd)) {
      const BOOL bResult = step == STEP_NEXT;
      const float fSum = w.level[w.dwDepth - 1].fSum;
      LeaveFolder(w, bResult);
      if (w.dwDepth == 0) {
        *pfSum = fSum;
        return bResult;
      }
      step = SubfolderDone(w, bResult, fSum) ? STEP_NEXT : STEP_FAIL;
    }
  }
}

BOOL RunWalk(WalkKind kind, const WCHAR* op, LPCWSTR src, LPCWSTR dst, float* pfSum) {
  TreeWalk w;
  w.kind = kind;
  w.pszOp = op;
  w.szSrc[0] = 0;
  w.szDst[0] = 0;
  return Walk(w, src, dst, pfSum);
}

}  // namespace

float GetTreeSize(LPCWSTR dir) {
  float fSum = 0.0f;
  RunWalk(WALK_SIZE, OP_SIZE, dir, NOTHING, &fSum);
  return fSum;
}

BOOL CopyExeFile(LPCWSTR src, LPCWSTR dst) {
  float fUnused = 0.0f;
  return RunWalk(WALK_COPY, OP_COPY, src, dst, &fUnused);
}

BOOL CheckExeFile(LPCWSTR src, LPCWSTR dst) {
  float fUnused = 0.0f;
  return RunWalk(WALK_CHECK, OP_CHECK, src, dst, &fUnused);
}

BOOL DeleteAllFile(LPCWSTR dir) {
  float fUnused = 0.0f;
  return RunWalk(WALK_DELETE, OP_DELETE, dir, NOTHING, &fUnused);
}
