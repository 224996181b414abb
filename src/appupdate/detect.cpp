// Package detection.
#include "appupdate/appupdate.h"
#include "common/common.h"

namespace {

struct AppFolder {
  DWORD dwBit;
  const WCHAR* pszSubfolder;
  const WCHAR* pszFoundLine;
};

// Probed in this order.
const AppFolder APP_FOLDERS[] = {
    {APPFOLDER_APPS, TEXT("\\apps"), TEXT("TeskShell: apps folder is exist \r\n")},
    {APPFOLDER_LUMHELP, TEXT("\\lumhelp"), TEXT("TeskShell: lumhelp folder is exist \r\n")},
    {APPFOLDER_MANUAL, TEXT("\\manual"), TEXT("TeskShell: manual folder is exist \r\n")},
    {APPFOLDER_SOUND, TEXT("\\sound"), TEXT("TeskShell: sound folder is exist \r\n")},
};

}  // namespace

BOOL IsExistAPPS(DWORD media) {
  (void)media;  // the flash disk is the only medium
  DbgLog(TEXT("TeskShell: +IsExistAPPS \r\n"));
  WCHAR szPath[MAX_PATH];
  // The root is tested before the flag is touched, so a missing package returns 0 with an earlier
  // call's bits still in gdwAppFolderFlag.
  if (!PathSet(szPath, APP_PACKAGE_ROOT) || !FileExists(szPath)) {
    DbgLog(TEXT("TeskShell: -IsExistAPPS FALSE\r\n"));
    return 0;
  }
  // Bits are only or-ed in below; without this reset a folder found by an earlier call would still
  // count.
  g_State.gdwAppFolderFlag = 0;
  for (SIZE_T i = 0; i < COUNT_OF(APP_FOLDERS); ++i) {
    const AppFolder& folder = APP_FOLDERS[i];
    // szPath is rebuilt each round, since it still ends in the previous subfolder.
    if (PathSet(szPath, APP_PACKAGE_ROOT) && PathAppend(szPath, folder.pszSubfolder) &&
        FileExists(szPath)) {
      DbgLog(TEXT("%s"), folder.pszFoundLine);
      g_State.gdwAppFolderFlag |= folder.dwBit;
    }
  }
  DbgLog(TEXT("TeskShell: -IsExistAPPS \r\n"));
  // Success says only that the root exists: with none of the subfolders found the flag is 0, and
  // CopyAPPFiles then clears no installed folder.
  return 1;
}
