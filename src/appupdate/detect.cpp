// Package detection.
#include <array>

#include "appupdate/appupdate.h"
#include "common/common.h"

namespace {

constexpr WCHAR PACKAGE_ROOT[] = u"\\flashdisk\\R718C-Update\\APP_DATA";

struct AppFolder {
  DWORD dwBit;
  const WCHAR* pszSubfolder;
  const WCHAR* pszFoundLine;
};

// Probed in this order.
constexpr std::array<AppFolder, 4> APP_FOLDERS = {{
    {APPFOLDER_APPS, u"\\apps", u"TeskShell: apps folder is exist \r\n"},
    {APPFOLDER_LUMHELP, u"\\lumhelp", u"TeskShell: lumhelp folder is exist \r\n"},
    {APPFOLDER_MANUAL, u"\\manual", u"TeskShell: manual folder is exist \r\n"},
    {APPFOLDER_SOUND, u"\\sound", u"TeskShell: sound folder is exist \r\n"},
}};

}  // namespace

BOOL IsExistAPPS([[maybe_unused]] DWORD media) {  // the flash disk is the only medium
  DbgLog(u"TeskShell: +IsExistAPPS \r\n");
  WCHAR szPath[MAX_PATH];
  if (!PathSet(szPath, PACKAGE_ROOT) || !FileExists(szPath)) {
    DbgLog(u"TeskShell: -IsExistAPPS FALSE\r\n");
    return 0;
  }
  g_State.gdwAppFolderFlag = 0;
  for (const AppFolder& folder : APP_FOLDERS) {
    if (PathSet(szPath, PACKAGE_ROOT) && PathAppend(szPath, folder.pszSubfolder) &&
        FileExists(szPath)) {
      DbgLog(u"%s", folder.pszFoundLine);
      g_State.gdwAppFolderFlag |= folder.dwBit;
    }
  }
  DbgLog(u"TeskShell: -IsExistAPPS \r\n");
  return 1;
}
