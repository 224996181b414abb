// The flash driver's control codes: one call each, one failure line per code.
#include "common/common.h"
#include "flash/flash.h"

namespace {

// Pairs a control code with the complete line logged when the driver refuses it.
struct FmdControlLine {
  DWORD dwCode;
  const WCHAR* szFailLine;
};

// IOCTL_FMD_GET_EBOOT_UPDATE is sent and its failure logged by the system image update itself.
const FmdControlLine kFmdFailLines[] = {
    {IOCTL_FMD_SET_SECTOR_ADDR, TEXT("[TeskShell]FMD DeviceIoControl IOCTL_FMD_SET_SECTOR_ADDR fail \r\n")},
    {IOCTL_FMD_READ_SECTOR, TEXT("[TeskShell]FMD DeviceIoControl IOCTL_FMD_READ_SECTOR fail \r\n")},
    {IOCTL_FMD_WRITE_SECTOR, TEXT("[TeskShell]FMD DeviceIoControl IOCTL_FMD_WRITE_SECTOR fail \r\n")},
    {IOCTL_FMD_ERASE_BLOCK, TEXT("[TeskShell]FMD DeviceIoControl IOCTL_FMD_ERASE_BLOCK fail \r\n")},
    {IOCTL_FMD_GET_BLOCK_STATUS, TEXT("[TeskShell]FMD DeviceIoControl IOCTL_FMD_GET_BLOCK_STATUS fail \r\n")},
    {IOCTL_FMD_SET_EBOOT_FLAG, TEXT("[TeskShell]FMD DeviceIoControl IOCTL_FMD_SET_EBOOT_FLAG fail \r\n")},
    {IOCTL_FMD_SET_NK_FLAG, TEXT("[TeskShell]FMD DeviceIoControl IOCTL_FMD_SET_NK_FLAG fail \r\n")},
    {IOCTL_FMD_SET_TOC_FLAG, TEXT("[TeskShell]FMD DeviceIoControl IOCTL_FMD_SET_TOC_FLAG fail \r\n")},
};

// A region flag takes FLAG_ON or 0, nothing else.
BOOL SendRegionFlag(HANDLE hFlash, DWORD code, DWORD on) {
  // Non-zero requests collapse to one value: 1 and 5 both send FLAG_ON.
  DWORD dwFlag = on != 0 ? FLAG_ON : 0;
  return FmdIoControl(hFlash, code, &dwFlag, sizeof(dwFlag), NULL, 0);
}

}  // namespace

// Turns the driver's answer into exactly 1 or 0, and on failure looks the code up in the table. A
// code without an entry still returns 0, just without a line.
BOOL FmdIoControl(HANDLE hFlash, DWORD code, LPVOID pIn, DWORD inSize, LPVOID pOut, DWORD outSize) {
  // DeviceIoControl requires this pointer when no OVERLAPPED is given, even though the count is
  // not used.
  DWORD dwReturned = 0;
  if (DeviceIoControl(hFlash, code, pIn, inSize, pOut, outSize, &dwReturned, NULL)) return 1;
  for (SIZE_T i = 0; i < COUNT_OF(kFmdFailLines); ++i) {
    const FmdControlLine& line = kFmdFailLines[i];
    if (line.dwCode == code) {
      // The line goes in as an argument, so its text is not parsed as a format.
      DbgLog(TEXT("%s"), line.szFailLine);
      break;
    }
  }
  return 0;
}

BOOL NandEraseBlock(HANDLE hFlash, DWORD block) {
  DWORD dwBlock = block;
  return FmdIoControl(hFlash, IOCTL_FMD_ERASE_BLOCK, &dwBlock, sizeof(dwBlock), NULL, 0);
}

// Writes *pStatus only on success, so after a 0 the caller's value is unchanged and must not be
// read as a status. A null pStatus is refused before any control is sent.
BOOL NandGetBlockStatus(HANDLE hFlash, DWORD block, DWORD* pStatus) {
  if (pStatus == NULL) return 0;
  DWORD dwBlock = block;
  // Starts at 0 because the returned-byte count is not checked: if the driver succeeds without
  // filling it, the caller gets 0 rather than stack contents.
  DWORD dwStatus = 0;
  if (!FmdIoControl(hFlash, IOCTL_FMD_GET_BLOCK_STATUS, &dwBlock, sizeof(dwBlock), &dwStatus,
                    sizeof(dwStatus)))
    return 0;
  *pStatus = dwStatus;
  return 1;
}

BOOL SetEBootFlag(HANDLE hFlash, DWORD on) { return SendRegionFlag(hFlash, IOCTL_FMD_SET_EBOOT_FLAG, on); }
BOOL SetNKFlag(HANDLE hFlash, DWORD on) { return SendRegionFlag(hFlash, IOCTL_FMD_SET_NK_FLAG, on); }
BOOL SetTOCFlag(HANDLE hFlash, DWORD on) { return SendRegionFlag(hFlash, IOCTL_FMD_SET_TOC_FLAG, on); }
