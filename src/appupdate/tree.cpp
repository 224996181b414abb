// Directory tree operations of the content update.
#include "appupdate/appupdate.h"
#include "common/common.h"

namespace {

bool IsDotEntry(const WIN32_FIND_DATA& fd) {
  return WCompare(fd.cFileName, u".") == 0 || WCompare(fd.cFileName, u"..") == 0;
}

// dir + "\" + name, refused when it would not fit.
[[nodiscard]] bool JoinPath(WCHAR (&out)[MAX_PATH], LPCWSTR dir, LPCWSTR name) {
  return PathSet(out, dir) && PathAppend(out, u"\\") && PathAppend(out, name);
}

}  // namespace

BOOL DeleteAllFile(LPCWSTR dir) {
  WCHAR szPattern[MAX_PATH];
  if (!JoinPath(szPattern, dir, u"*.*")) {
    DbgLog(u"DeleteAllFile: path too long %s \r\n", dir);
    return 0;
  }
  WIN32_FIND_DATA fd{};
  HANDLE hFind = FindFirstFile(szPattern, &fd);
  if (hFind == INVALID_HANDLE_VALUE) return 1;  // missing or empty

  BOOL bResult = 1;
  do {
    const bool bFolder = (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    if (bFolder && IsDotEntry(fd)) continue;
    WCHAR szEntry[MAX_PATH];
    if (!JoinPath(szEntry, dir, fd.cFileName)) {
      DbgLog(u"DeleteAllFile: path too long %s\\%s \r\n", dir, fd.cFileName);
      bResult = 0;
      break;
    }
    if (bFolder) {
      if (!DeleteAllFile(szEntry)) {
        DbgLog(u"DeleteAllFile: DeleteAllFile fail \r\n");
        bResult = 0;
        break;
      }
      if (!RemoveDirectory(szEntry)) DbgLog(u"DeleteAllFile: RemoveDirectory %s fail \r\n", szEntry);
    } else {
      SetFileAttributes(szEntry, FILE_ATTRIBUTE_NORMAL);
      if (!DeleteFile(szEntry)) {
        DbgLog(u"DeleteAllFile: DeleteFile %s fail \r\n", szEntry);
        bResult = 0;
        break;
      }
    }
  } while (FindNextFile(hFind, &fd));
  FindClose(hFind);
  return bResult;
}
