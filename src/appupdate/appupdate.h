// Application content update: detection of the package on the flash disk, the tree operations,
// the braille progress display and the update driver that installs and proves the package.
#pragma once

#include "platform/platform.h"

// gdwAppFolderFlag: which content folders the package holds.
const DWORD APPFOLDER_APPS = 0x1;
const DWORD APPFOLDER_LUMHELP = 0x2;
const DWORD APPFOLDER_MANUAL = 0x4;
const DWORD APPFOLDER_SOUND = 0x8;

// The package root, the one place detection looks for a package.
const WCHAR APP_PACKAGE_ROOT[] = TEXT("\\flashdisk\\R718C-Update\\APP_DATA");

// 1 when APP_PACKAGE_ROOT is present; then gdwAppFolderFlag holds the APPFOLDER_* bits of the
// subfolders found. 0 (flag untouched) when it is not.
BOOL IsExistAPPS(DWORD media);

// ---- tree operations ---------------------------------------------------------------------
// Folders given to GetTreeSize, CopyExeFile and CheckExeFile end with "\"; DeleteAllFile takes
// one without. A path that would not fit MAX_PATH is never cut: the entry is logged and fails.

// Sum of the sizes of all files under dir, added in single precision in search order (exact
// up to 2^24 bytes). 0 when dir cannot be searched; an entry whose path would not fit is left out.
float GetTreeSize(LPCWSTR dir);
// Copies every file under src to the same place under dst (replacing what is there), making
// the folders; each copy reports to CopyProgressRoutine. 1 when all were copied or src cannot be
// searched; 0 at the first failure, the rest not copied.
BOOL CopyExeFile(LPCWSTR src, LPCWSTR dst);
// 1 when every file under src has a byte-for-byte equal file at the same place under dst (files
// only in dst do not count); 0 at the first difference or error. Makes a missing dst folder.
BOOL CheckExeFile(LPCWSTR src, LPCWSTR dst);
// Empties the folder dir (given without a trailing "\"), files and subfolders; dir itself
// stays. 1 when everything inside was deleted or the folder is missing or empty.
BOOL DeleteAllFile(LPCWSTR dir);

// ---- braille progress display ------------------------------------------------------------

const WCHAR BRAILLE_DEVICE_NAME[] = TEXT("BRL1:");
const DWORD IOCTL_BRL_WRITE_LINE = 4;  // in: one line of BRL_LINE_CELLS cells; no output
const DWORD BRL_LINE_CELLS = 32;

// The line that reads "progress #<percent>%". The line format covers 0 to 100: a percentage
// above 100 is shown as 100, one below 0 as 0.
void BuildProgressLine(LONG percent, BYTE (&line)[BRL_LINE_CELLS]);
// Counts the bytes a file copy reports into g_qwCopiedBytes and writes the line whenever the
// whole percentage of g_qwTotalBytes changes. Always PROGRESS_CONTINUE.
DWORD WINAPI CopyProgressRoutine(LARGE_INTEGER TotalFileSize, LARGE_INTEGER TotalBytesTransferred,
                                 LARGE_INTEGER StreamSize, LARGE_INTEGER StreamBytesTransferred,
                                 DWORD dwStreamNumber, DWORD dwCallbackReason, HANDLE hSourceFile,
                                 HANDLE hDestinationFile, LPVOID lpData);
// Writes the line for percent when the display is open; g_nLastPercent is left alone.
void ShowProgress(LONG percent);

// ---- the content update ------------------------------------------------------------------

// Installs the package found by IsExistAPPS into "\NAND\": sets the applications folder aside,
// empties the other content folders it replaces, copies the package, proves the applications
// folder (copying it again up to four times) and restores the old one when the proof keeps
// failing. 1 on success; 0 when "\NAND" is missing, the package could not be copied whole, or
// the applications folder could not be installed and proven.
BOOL CopyAPPFiles(DWORD media);
