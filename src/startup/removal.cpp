// The update folder's removal. Nothing of a package is deleted where detection looks: the folder
// is first renamed to a name no update step reads, so a cut or a failure half way through leaves
// either the whole package or none of it for the next boot.
#include "appupdate/appupdate.h"
#include "common/common.h"
#include "startup/startup.h"

namespace {

const WCHAR UPDATE_FOLDER[] = TEXT("\\flashdisk\\R718C-Update");

const WCHAR* const ASIDE_NAMES[] = {UPDATE_FOLDER_ASIDE_FIRST, UPDATE_FOLDER_ASIDE_SECOND};
const SIZE_T ASIDE_COUNT = COUNT_OF(ASIDE_NAMES);

bool IsNotFound(DWORD dwError) { return dwError == ERROR_FILE_NOT_FOUND || dwError == ERROR_PATH_NOT_FOUND; }

// ERROR_SUCCESS when from was renamed to, else why not; a refusal with from there is logged.
DWORD Rename(LPCWSTR from, LPCWSTR to) {
  if (MoveFile(from, to)) return ERROR_SUCCESS;
  const DWORD dwError = GetLastError();
  if (!IsNotFound(dwError)) DbgLog(TEXT("******** MoveFile %s -> %s fail \r\n"), from, to);
  return dwError != ERROR_SUCCESS ? dwError : ERROR_GEN_FAILURE;
}

// The attributes of the entry at path; false when a search finds none.
bool FindEntry(LPCWSTR path, DWORD* pdwAttributes) {
  WIN32_FIND_DATA fd;
  HANDLE hFind = FindFirstFile(path, &fd);
  if (hFind == INVALID_HANDLE_VALUE) return false;
  FindClose(hFind);
  *pdwAttributes = fd.dwFileAttributes;
  return true;
}

BOOL RemoveFolder(LPCWSTR path) {
  if (RemoveDirectory(path)) return 1;
  DbgLog(TEXT("******** RemoveDirectory %s fail \r\n"), path);
  return 0;
}

// A folder with all it holds, or a plain file. 1 when it is gone.
BOOL RemoveEntry(LPCWSTR path, DWORD dwAttributes) {
  if ((dwAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    DeleteAllFile(path);  // what it could not delete keeps the folder, and RemoveFolder says so
    return RemoveFolder(path);
  }
  SetFileAttributes(path, FILE_ATTRIBUTE_NORMAL);  // a read-only file goes too
  if (DeleteFile(path)) return 1;
  DbgLog(TEXT("******** DeleteFile %s fail \r\n"), path);
  return 0;
}

void RemoveLeftover(LPCWSTR path) {
  DWORD dwAttributes = 0;
  if (!FindEntry(path, &dwAttributes)) return;
  DbgLog(TEXT("[TeskShell] Remove leftover %s \r\n"), path);
  RemoveEntry(path, dwAttributes);
}

// A folder under the old, longer name may hold paths that fit under the update folder but not
// there. Under a free aside name they fit again; what still cannot go returns to the old name,
// which no boot takes any more, so that it keeps no aside name from being used.
void RemoveOldLeftover() {
  DWORD dwAttributes = 0;
  if (!FindEntry(UPDATE_FOLDER_ASIDE_OLD, &dwAttributes)) return;
  DbgLog(TEXT("[TeskShell] Remove leftover %s \r\n"), UPDATE_FOLDER_ASIDE_OLD);
  if ((dwAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    for (SIZE_T i = 0; i < ASIDE_COUNT; ++i) {
      if (Rename(UPDATE_FOLDER_ASIDE_OLD, ASIDE_NAMES[i]) != ERROR_SUCCESS) continue;
      if (!RemoveEntry(ASIDE_NAMES[i], dwAttributes)) Rename(ASIDE_NAMES[i], UPDATE_FOLDER_ASIDE_OLD);
      return;
    }
  }
  RemoveEntry(UPDATE_FOLDER_ASIDE_OLD, dwAttributes);
}

// Both aside names refused: the package is hidden inside the folder before anything is deleted,
// and one that cannot be hidden is kept whole for the next boot to install again.
void RemoveInPlace() {
  DbgLog(TEXT("[TeskShell] Delete %s in place \r\n"), UPDATE_FOLDER);
  RemoveLeftover(APP_PACKAGE_HIDDEN);
  const DWORD dwError = Rename(APP_PACKAGE_ROOT, APP_PACKAGE_HIDDEN);
  if (dwError != ERROR_SUCCESS && !IsNotFound(dwError)) {
    DbgLog(TEXT("[TeskShell] So keep %s whole \r\n"), UPDATE_FOLDER);
    return;
  }
  RemoveEntry(UPDATE_FOLDER, FILE_ATTRIBUTE_DIRECTORY);
}

}  // namespace

// Every path that fits under the folder (or the package) must still fit where it is removed.
C_ASSERT(sizeof(UPDATE_FOLDER_ASIDE_FIRST) <= sizeof(UPDATE_FOLDER));
C_ASSERT(sizeof(UPDATE_FOLDER_ASIDE_SECOND) <= sizeof(UPDATE_FOLDER));
C_ASSERT(sizeof(APP_PACKAGE_HIDDEN) <= sizeof(APP_PACKAGE_ROOT));

void RemoveLeftoverUpdateFolders() {
  for (SIZE_T i = 0; i < ASIDE_COUNT; ++i) RemoveLeftover(ASIDE_NAMES[i]);
  RemoveOldLeftover();  // after the others, so that an aside name is free for it
}

void RemoveUpdateFolder() {
  for (SIZE_T i = 0; i < ASIDE_COUNT; ++i) {
    const DWORD dwError = Rename(UPDATE_FOLDER, ASIDE_NAMES[i]);
    if (dwError == ERROR_SUCCESS) {
      RemoveEntry(ASIDE_NAMES[i], FILE_ATTRIBUTE_DIRECTORY);
      return;
    }
    if (IsNotFound(dwError)) {  // no update folder: nothing to empty
      RemoveFolder(UPDATE_FOLDER);
      return;
    }
  }
  RemoveInPlace();
}
