// The content update driver: installs the package into "\NAND\" and proves the applications
// folder, keeping the old one as a backup until the new one is proven.
#include <string.h>

#include "appupdate/appupdate.h"
#include "common/common.h"

namespace {

const WCHAR NAND_VOLUME[] = TEXT("\\NAND");
const WCHAR DESTINATION_ROOT[] = TEXT("\\NAND\\");
const WCHAR SOURCE_ROOT[] = TEXT("\\flashdisk\\R718C-Update\\APP_DATA\\");
const WCHAR APPS_FOLDER[] = TEXT("apps");
const WCHAR BACKUP_SUFFIX[] = TEXT("_bk");
const WCHAR SUBFOLDER_END[] = TEXT("\\");
// The main application as the package carries it; without it the device would start nothing.
const WCHAR PACKAGE_MAIN_APPLICATION[] = TEXT("\\flashdisk\\R718C-Update\\APP_DATA\\apps\\LumTask.exe");
const int PROOF_LIMIT = 5;
const LONG PERCENT_DONE = 100;

struct ContentFolder {
  DWORD dwBit;
  const WCHAR* pszName;  // under "\NAND\"
  const WCHAR* pszLine;
};

// Handled in this order.
const ContentFolder CONTENT_FOLDERS[] = {
    {APPFOLDER_APPS, APPS_FOLDER, TEXT("TeskShell: delete apps folder \r\n")},
    {APPFOLDER_LUMHELP, TEXT("lumhelp"), TEXT("TeskShell: delete lumhelp folder \r\n")},
    {APPFOLDER_MANUAL, TEXT("manual"), TEXT("TeskShell: delete manual folder \r\n")},
    {APPFOLDER_SOUND, TEXT("sound"), TEXT("TeskShell: delete sound folder \r\n")},
};

struct ContentPaths {
  WCHAR szApps[MAX_PATH];     // the installed applications folder
  WCHAR szBackup[MAX_PATH];   // its backup while the new one is unproven
  WCHAR szSrcApps[MAX_PATH];  // the package's applications folder, with "\"
  WCHAR szDstApps[MAX_PATH];  // the installed one, with "\"
};

// The roots and names are fixed and short, so these always fit.
void FormPaths(ContentPaths& p) {
  (void)(PathSet(p.szApps, DESTINATION_ROOT) && PathAppend(p.szApps, APPS_FOLDER) && PathSet(p.szBackup, p.szApps) &&
      PathAppend(p.szBackup, BACKUP_SUFFIX) && PathSet(p.szSrcApps, SOURCE_ROOT) &&
      PathAppend(p.szSrcApps, APPS_FOLDER) && PathAppend(p.szSrcApps, SUBFOLDER_END) &&
      PathSet(p.szDstApps, p.szApps) && PathAppend(p.szDstApps, SUBFOLDER_END));
}

void LogMove(LPCWSTR from, LPCWSTR to) { DbgLog(TEXT("CopyAPPFiles: MoveFile %s -> %s \r\n"), from, to); }

// Sets the applications folder aside and empties the other folders the package replaces.
void ClearInstalledContent(const ContentPaths& p) {
  for (SIZE_T i = 0; i < COUNT_OF(CONTENT_FOLDERS); ++i) {
    const ContentFolder& folder = CONTENT_FOLDERS[i];
    if ((g_State.gdwAppFolderFlag & folder.dwBit) == 0) continue;
    DbgLog(TEXT("%s"), folder.pszLine);
    if (folder.dwBit == APPFOLDER_APPS) {
      MoveFile(p.szApps, p.szBackup);  // fails unnoticed when there is none or the name is taken
      LogMove(p.szApps, p.szBackup);
    } else {
      WCHAR szFolder[MAX_PATH];
      if (PathSet(szFolder, DESTINATION_ROOT) && PathAppend(szFolder, folder.pszName)) DeleteAllFile(szFolder);
    }
  }
}

void OpenDisplay() {
  g_State.g_hBrlDevice = CreateFile(BRAILLE_DEVICE_NAME, GENERIC_READ | GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_EXISTING, 0, NULL);
}

void CloseDisplay() {
  if (g_State.g_hBrlDevice != INVALID_HANDLE_VALUE) CloseHandle(g_State.g_hBrlDevice);
  g_State.g_hBrlDevice = INVALID_HANDLE_VALUE;
}

// Puts the old applications folder back under its own name (the current one is empty).
void RestoreBackup(const ContentPaths& p) {
  RemoveDirectory(p.szApps);
  MoveFile(p.szBackup, p.szApps);
  LogMove(p.szBackup, p.szApps);
}

// Proves the installed applications folder against the package, copying it afresh after each
// failed proof; 1 when proven, 0 when the old folder had to come back.
BOOL ProveApplications(const ContentPaths& p) {
  for (int nFailures = 0;;) {
    if (CheckExeFile(p.szSrcApps, p.szDstApps)) {
      DbgLog(TEXT("CopyAPPFiles: DeleteAllFile %s \r\n"), p.szBackup);
      DeleteAllFile(p.szBackup);
      RemoveDirectory(p.szBackup);
      return 1;
    }
    DbgLog(TEXT("CopyAPPFiles: CheckExeFile fail \r\n"));
    DeleteAllFile(p.szApps);
    if (++nFailures == PROOF_LIMIT) {
      RestoreBackup(p);
      return 0;
    }
    if (!CopyExeFile(p.szSrcApps, p.szDstApps)) {
      DbgLog(TEXT("CopyAPPFiles: CopyExeFile fail \r\n"));
      // A half-copied folder must not stay installed beside the old one under the backup name.
      DeleteAllFile(p.szApps);
      RestoreBackup(p);
      return 0;
    }
  }
}

// 1 when the package's apps is a folder that holds LumTask.exe as a file. The installed
// applications folder is replaced whole, so a package without it would leave no main
// application to start.
BOOL PackageHoldsMainApplication() {
  WIN32_FIND_DATA fd;
  memset(&fd, 0, sizeof(fd));
  HANDLE hFind = FindFirstFile(PACKAGE_MAIN_APPLICATION, &fd);
  if (hFind == INVALID_HANDLE_VALUE) return 0;
  FindClose(hFind);
  return (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ? 1 : 0;
}

}  // namespace

BOOL CopyAPPFiles(DWORD media) {
  (void)media;  // the flash disk is the only medium
  DbgLog(TEXT("TeskShell: CopyAPPFiles ++ \r\n"));
  if (!FileExists(NAND_VOLUME)) {
    DbgLog(TEXT("TeskShell: CopyAppFiles NAND is not exist \r\n"));
    return 0;
  }
  if ((g_State.gdwAppFolderFlag & APPFOLDER_APPS) != 0 && !PackageHoldsMainApplication()) {
    DbgLog(TEXT("TeskShell: CopyAPPFiles %s is not exist. So the package is not installed \r\n"),
           PACKAGE_MAIN_APPLICATION);
    return 0;
  }
  ContentPaths paths;
  FormPaths(paths);
  ClearInstalledContent(paths);

  g_State.g_qwCopiedBytes = 0;
  g_State.g_qwFileBytes = 0;
  g_State.g_qwTotalBytes = static_cast<ULONGLONG>(GetTreeSize(SOURCE_ROOT));
  OpenDisplay();

  BOOL bResult = 1;
  if (!CopyExeFile(SOURCE_ROOT, DESTINATION_ROOT)) {
    DbgLog(TEXT("CopyAPPFiles: CopyExeFile fail \r\n"));
    bResult = 0;  // the copy stopped at its first failure: later content is missing
  }
  DbgLog(TEXT("CopyAPPFiles: gdwAppFolderFlag 0x%X \r\n"), g_State.gdwAppFolderFlag);
  if ((g_State.gdwAppFolderFlag & APPFOLDER_APPS) != 0 && !ProveApplications(paths)) bResult = 0;

  ShowProgress(PERCENT_DONE);
  CloseDisplay();
  DbgLog(TEXT("OSUPDATE: CopyAPPFiles -- \r\n"));
  return bResult;
}
