// Update source discovery: the flash disk probe, the OS image presence test and the choice of
// the newest image file by its version key.
#include "common/common.h"
#include "osupdate/osupdate.h"

// Answers two questions for the update: does the flash disk hold an OS image, and which matching
// file is the newest. Paths grow in steps: the media root and folder name give the folder, and a
// pattern appended to it gives the search path. FindLatestImage reads its pattern from
// g_State.g_szImagePath, so the pattern must be built there before the call.
BOOL WaitForMediaRoot() {
  // Each failed probe is followed by a wait, the last one too, so a missing disk costs 29 * 100 ms
  // = 2.9 s before 0 is returned.
  for (DWORD attempt = 0; attempt < MEDIA_PROBES; ++attempt) {
    WIN32_FIND_DATA fd;
    HANDLE hFind = FindFirstFile(MEDIA_ROOT, &fd);
    if (hFind != INVALID_HANDLE_VALUE) {
      DbgLog(TEXT("Find %s success \r\n"), MEDIA_ROOT);
      FindClose(hFind);
      return 1;
    }
    Sleep(MEDIA_PROBE_WAIT_MS);
  }
  return 0;
}

BOOL FindUpdateFolder(WCHAR (&dir)[MAX_PATH]) {
  // MEDIA_ROOT has no leading backslash, while UPDATE_FOLDER_NAME brings its own, so only the root
  // needs one set first.
  if (!(PathSet(dir, TEXT("\\")) && PathAppend(dir, MEDIA_ROOT) && PathAppend(dir, UPDATE_FOLDER_NAME))) {
    PathClear(dir);
    DbgLog(TEXT("OSUPDATE: update folder path does not fit \r\n"));
    return 0;
  }
  DbgLog(TEXT("DirPath== %s \r\n"), dir);
  if (!FileExists(dir)) {
    DbgLog(TEXT("ERROR(%d)- Cannot find Image Path \r\n"), GetLastError());
    return 0;
  }
  DbgLog(TEXT("Found Image Path! \r\n"));
  return 1;
}

BOOL BuildImagePattern(WCHAR (&out)[MAX_PATH], const WCHAR* dir, const WCHAR* pattern) {
  if (PathSet(out, dir) && PathAppend(out, pattern)) return 1;
  PathClear(out);
  DbgLog(TEXT("OSUPDATE: image pattern path does not fit: %s \r\n"), pattern);
  return 0;
}

// When no file matches, out still holds the pattern although the result is 0.
BOOL FindNKImagePattern(WCHAR (&out)[MAX_PATH], const WCHAR* dir) {
  if (!BuildImagePattern(out, dir, NK_IMAGE_PATTERN)) return 0;
  DbgLog(TEXT("Find NK Image Path==%s \r\n"), out);
  if (!FileExists(out)) {
    DbgLog(TEXT("ERROR(%d)- Cannot find NK image file \r\n"), GetLastError());
    return 0;
  }
  return 1;
}

BOOL IsExistImageFile(DWORD media) {
  (void)media;  // always the flash disk
  DbgLog(TEXT("[TeskShell]IsExistImageFile ++ \r\n"));
  if (!WaitForMediaRoot()) {
    DbgLog(TEXT("OSUPDATE: No Update Folder \r\n"));
    return 0;
  }
  WCHAR dirPath[MAX_PATH];
  WCHAR nkPath[MAX_PATH];
  if (!FindUpdateFolder(dirPath) || !FindNKImagePattern(nkPath, dirPath)) return 0;
  DbgLog(TEXT("[TeskShell]IsExistImageFile Found OS NK Image! \r\n"));
  return 1;
}

namespace {

typedef WCHAR VersionKey[VERSION_KEY_LEN + 1];

// The up to six characters after the first '_' of the name.
void TakeVersionKey(const WCHAR* name, VersionKey& key) {
  // Clearing all seven characters ends a short key and leaves the key empty for a name without
  // '_'.
  for (SIZE_T k = 0; k <= VERSION_KEY_LEN; ++k) key[k] = 0;
  SIZE_T i = 0;
  while (i < MAX_PATH && name[i] != 0 && name[i] != TEXT('_')) ++i;
  if (i == MAX_PATH || name[i] == 0) return;
  ++i;
  // The extension is not cut off: "R7nk_010203.bin" gives "010203", but "R7nk_12.bin" gives
  // "12.bin".
  for (SIZE_T k = 0; k < VERSION_KEY_LEN && i + k < MAX_PATH && name[i + k] != 0; ++k)
    key[k] = name[i + k];
}

// dir + "\" + name must leave room for the terminator of a 260-character path.
bool NameFits(const WCHAR* dir, const WCHAR* name) {
  // With the 23 characters of "\flashdisk\R718C-Update", a name may have at most 235: 23 + 1 + 235
  // = 259.
  return WLen(dir) + 1 + WLen(name) < MAX_PATH;
}

}  // namespace

void FindLatestImage(WCHAR* out, const WCHAR* dir) {
  WCHAR chosenName[MAX_PATH] = {0};
  VersionKey chosenKey = {0};
  bool found = false;

  WIN32_FIND_DATA fd;
  HANDLE hFind = FindFirstFile(g_State.g_szImagePath, &fd);
  if (hFind != INVALID_HANDLE_VALUE) {
    do {
      // In a do-while loop, continue goes to the FindNextFile condition, so a skipped entry still
      // moves the search on.
      if (SkipEntry(TEXT("FindLatestImage"), &fd)) continue;
      if (!NameFits(dir, fd.cFileName)) {
        DbgLog(TEXT("FindLatestImage: name too long for the path, skipped: %s \r\n"), fd.cFileName);
        continue;
      }
      VersionKey key;
      TakeVersionKey(fd.cFileName, key);
      // Strictly greater only: among equal keys the first one delivered stays chosen.
      if ((!found || WCompare(chosenKey, key) < 0) && PathSet(chosenName, fd.cFileName)) {
        // The key is taken over only after PathSet has stored the name, so both describe the same
        // file.
        for (SIZE_T i = 0; i <= VERSION_KEY_LEN; ++i) chosenKey[i] = key[i];
        found = true;
      }
    } while (FindNextFile(hFind, &fd));
  }

  // Callers pass g_State.g_szImagePath as out too, so the pattern must be searched and logged
  // before out is cleared.
  if (!found) DbgLog(TEXT("FindLatestImage: no usable file for %s \r\n"), g_State.g_szImagePath);
  for (SIZE_T i = 0; i < MAX_PATH; ++i) out[i] = 0;
  if (found && !(WCopy(out, MAX_PATH, dir) && WAppend(out, MAX_PATH, TEXT("\\")) &&
                 WAppend(out, MAX_PATH, chosenName))) {
    for (SIZE_T i = 0; i < MAX_PATH; ++i) out[i] = 0;
    found = false;
  }
  if (hFind != INVALID_HANDLE_VALUE) FindClose(hFind);
  if (found) DbgLog(TEXT("Update File Path : %s \r\n"), out);
}
