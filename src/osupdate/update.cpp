// The system image update driver: buffers, flash driver, TOC, then the boot loader step and the
// OS image step of one boot.
#include <string.h>

#include "common/common.h"
#include "identity/identity.h"
#include "osupdate/osupdate.h"
#include "toc/toc.h"

namespace {

// Carries an update through nested layers: UpdateSystemImage finds the folder, UpdateWithBuffers
// owns the two buffers and the flash handle, and UpdateWithFlash prepares the TOC and runs the
// steps. The boot loader and OS steps share the buffers and g_State.g_szImagePath, so they must
// run one after the other. In each step that path first holds a pattern, then the file
// FindLatestImage chose, which the checks and loaders read.
void QueryEbootUpdate(HANDLE hFlash) {
  g_State.g_dwEbootUpdate = 0;
  DWORD returned = 0;
  if (!DeviceIoControl(hFlash, IOCTL_FMD_GET_EBOOT_UPDATE, NULL, 0, &g_State.g_dwEbootUpdate,
                       sizeof(g_State.g_dwEbootUpdate), &returned, NULL)) {
    DbgLog(TEXT("[TeskShell]FMD DeviceIoControl IOCTL_FMD_GET_EBOOT_UPDATE fail \r\n"));
    // Zeroed again in case the refused call wrote to it: without a clear answer the boot loader
    // step is left out.
    g_State.g_dwEbootUpdate = 0;
  } else {
    DbgLog(TEXT("Is eboot update enabled? %d \r\n"), g_State.g_dwEbootUpdate);
  }
}

// Its outcome does not decide the update's result.
void UpdateBootLoader(HANDLE hFlash, BYTE* image, BYTE* sectorInfo) {
  if (!BuildImagePattern(g_State.g_szImagePath, g_State.g_szImageDir, EBOOT_IMAGE_PATTERN)) return;
  DbgLog(TEXT("Find EBoot Image Path==%s \r\n"), g_State.g_szImagePath);
  if (!FileExists(g_State.g_szImagePath)) {
    DbgLog(TEXT("ERROR(%d)- Cannot find EBoot image file \r\n"), GetLastError());
    return;
  }
  DbgLog(TEXT("Found EBoot Image! \r\n"));
  FindLatestImage(g_State.g_szImagePath, g_State.g_szImageDir);
  // This check has to come before WriteEBootImage, which opens the same path and erases blocks
  // without checking the content itself.
  if (!CheckCRCFile(g_State.g_szImagePath)) {
    DbgLog(TEXT("Check CRC for Eboot Image File fail \r\n"));
    return;
  }
  if (!WriteEBootImage(hFlash, image, sectorInfo)) DbgLog(TEXT("Write EBoot Image fail \r\n"));
}

BOOL UpdateOSImage(HANDLE hFlash, BYTE* image, BYTE* sectorInfo, bool bTocRead) {
  if (!FindNKImagePattern(g_State.g_szImagePath, g_State.g_szImageDir)) return 0;
  DbgLog(TEXT("Found OS NK Image! \r\n"));
  FindLatestImage(g_State.g_szImagePath, g_State.g_szImageDir);
  if (!CheckImageSignature(g_State.g_szImagePath)) {
    PlaySound(FIRMWARE_SOUND, NULL, 0);
    return 0;
  }
  // Replaces what the boot loader step left at the start of the buffer, and sets the start, length
  // and launch address passed to WriteNK below.
  if (!LoadBinImage(image)) {
    DbgLog(TEXT("OS NK Image upload fail!!!! \r\n"));
    return 0;
  }
  // WriteNK ends with a TOC write; a cut inside it must find the identity in a file too.
  if (bTocRead) SaveIdentityBeforeTOCWrite();
  if (!WriteNK(hFlash, image, sectorInfo, g_State.g_dwImageStart, g_State.g_dwImageLen,
               g_State.g_dwLaunchAddr)) {
    DbgLog(TEXT("Write NK Image fail !!!! \r\n"));
    return 0;
  }
  // Deleted only after a complete write, so a failed one leaves the file for another attempt. If
  // it stayed after success, the next run would find the same image again.
  DeleteFile(g_State.g_szImagePath);
  return 1;
}

BOOL UpdateWithFlash(HANDLE hFlash, BYTE* image, BYTE* sectorInfo) {
  QueryEbootUpdate(hFlash);
  // Remembered because TOC_Init hides the difference later: the identity is saved before the OS
  // write only if the TOC was really read from flash.
  const bool bTocRead = TOC_Read(hFlash) != 0;
  if (!bTocRead) {
    DbgLog(TEXT("[TeskShell]UpdateSystemImage: TOC_Read fail. So Initialize TOC \r\n"));
    (void)TOC_Init();
  }
  // A failure in the boot loader step does not stop the OS image step.
  if (g_State.g_dwEbootUpdate != 0) UpdateBootLoader(hFlash, image, sectorInfo);
  return UpdateOSImage(hFlash, image, sectorInfo, bTocRead);
}

BOOL UpdateWithBuffers() {
  BOOL result = 0;
  BYTE* image = static_cast<BYTE*>(LocalAlloc(LMEM_FIXED, IMAGE_BUFFER_SIZE));
  BYTE* sectorInfo = static_cast<BYTE*>(LocalAlloc(LMEM_FIXED, BLOCK_SECTORINFO_SIZE));
  // One allocation may succeed while the other fails, so each pointer is tested separately when
  // freed below.
  if (image == NULL || sectorInfo == NULL) {
    DbgLog(TEXT("[TeskShell]UpdateSystemImage: malloc fail \r\n"));
  } else {
    // LMEM_FIXED memory comes with undefined content, so the image buffer is zeroed before the
    // first load.
    memset(image, 0, IMAGE_BUFFER_SIZE);
    HANDLE hFlash = CreateFile(FLASH_DEVICE_NAME, GENERIC_READ | GENERIC_WRITE, 0, NULL,
                               OPEN_EXISTING, 0, NULL);
    if (hFlash == INVALID_HANDLE_VALUE) {
      DbgLog(TEXT("[TeskShell]UpdateSystemImage: CreateFile DSK1 fail \r\n"));
    } else {
      result = UpdateWithFlash(hFlash, image, sectorInfo);
      CloseHandle(hFlash);
    }
  }
  if (sectorInfo != NULL) LocalFree(sectorInfo);
  if (image != NULL) LocalFree(image);
  return result;
}

}  // namespace

// The result 0 covers a missing disk or folder as well as a failed update; only the log tells them
// apart.
BOOL UpdateSystemImage(DWORD media) {
  (void)media;  // always the flash disk
  DbgLog(TEXT("*************** [TeskShell]UpdateSystemImage ++ \r\n"));
  BOOL result = 0;
  if (!WaitForMediaRoot())
    DbgLog(TEXT("OSUPDATE: No Image Files \r\n"));
  else if (FindUpdateFolder(g_State.g_szImageDir))
    result = UpdateWithBuffers();
  DbgLog(TEXT("*********************[TeskShell]UpdateSystemImage -- %d \r\n"), result);
  return result;
}
