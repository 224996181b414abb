// Application content update: detection of the package on the flash disk and the tree
// operations it needs.
#pragma once

#include "platform/platform.h"

// gdwAppFolderFlag: which content folders the package holds.
constexpr DWORD APPFOLDER_APPS = 0x1;
constexpr DWORD APPFOLDER_LUMHELP = 0x2;
constexpr DWORD APPFOLDER_MANUAL = 0x4;
constexpr DWORD APPFOLDER_SOUND = 0x8;

// 1 when "\flashdisk\R718C-Update\APP_DATA" is present; then gdwAppFolderFlag holds the
// APPFOLDER_* bits of the subfolders found. 0 (flag untouched) when it is not.
BOOL IsExistAPPS(DWORD media);

// Empties the folder dir (given without a trailing "\"), files and subfolders; dir itself
// stays. 1 when everything inside was deleted or the folder is missing or empty.
BOOL DeleteAllFile(LPCWSTR dir);
