// The TOC page in NAND: read with its checks, write with a read-back proof.
#include <string.h>

#include "common/common.h"
#include "flash/flash.h"
#include "toc/toc.h"

namespace {

const SectorInfo kTocSectorInfo = {0xFFFFFFFF, 0xFE, 0xFF, 0xFFFF};
const BYTE SECTORINFO_NOT_TOC_BIT = 0x01;  // byte 4, bit 0: set means no TOC here

BYTE* TocBytes() { return reinterpret_cast<BYTE*>(&g_State.g_TOC); }

BOOL TOC_Check(const SectorInfo& si) {
  const TOC& toc = g_State.g_TOC;
  if (toc.dwSignature != TOC_SIGNATURE) {
    DbgLog(TEXT("TOC_Read ERROR: INVALID_TOC Signature: 0x%x\r\n"), toc.dwSignature);
    return 0;
  }
  if ((si.bOEMReserved & SECTORINFO_NOT_TOC_BIT) != 0) {
    DbgLog(TEXT("TOC_Read ERROR: SectorInfo verify failed: %x %x %x %x\r\n"), si.dwReserved1, si.bOEMReserved,
           si.bBadBlock, si.wReserved2);
    return 0;
  }
  if (toc.id[EBOOT_SLOT].dwVersion != TOC_EBOOT_VERSION) {
    DbgLog(TEXT("TOC_Read WARN: Eboot version mismatch: TOC->dwVersion: 0x%x , Expected: 0x%x\r\n"),
           toc.id[EBOOT_SLOT].dwVersion, TOC_EBOOT_VERSION);
    DbgLog(TEXT("Invalidating TOC for re-initializing.\r\n"));
    return 0;
  }
  return 1;
}

// 1 when page 320 already holds g_TOC with the TOC SectorInfo. Erasing it to write the same
// bytes again would only open a window in which a cut leaves no TOC. A page that cannot be read
// counts as different.
BOOL TOC_IsStored(HANDLE hFlash, const BYTE* pSectorInfo) {
  BYTE pageNow[sizeof(TOC)];
  BYTE siNow[sizeof(SectorInfo)];
  if (!NandReadPage(hFlash, TOC_PAGE, pageNow, siNow)) return 0;
  return memcmp(pageNow, TocBytes(), sizeof(TOC)) == 0 && memcmp(siNow, pSectorInfo, sizeof(SectorInfo)) == 0;
}

// Erase, write and read back; the caller brackets it with the TOC flag.
BOOL TOC_Store(HANDLE hFlash) {
  BYTE siWritten[sizeof(SectorInfo)];
  memcpy(siWritten, &kTocSectorInfo, sizeof(SectorInfo));
  if (TOC_IsStored(hFlash, siWritten)) {
    DbgLog(TEXT("TOC_Write: NAND holds this TOC already. So skip the erase \r\n"));
  } else {
    if (!NandEraseBlock(hFlash, TOC_BLOCK)) {
      DbgLog(TEXT("TOC_Write ERROR: EraseBlock[%d] \r\n"), TOC_BLOCK);
      return 0;
    }
    if (!NandWritePage(hFlash, TOC_PAGE, TocBytes(), siWritten)) {
      DbgLog(TEXT("TOC_Write ERROR: Unable to save TOC\r\n"));
      return 0;
    }
  }
  BYTE readBack[sizeof(TOC)];
  BYTE siRead[sizeof(SectorInfo)];
  if (!NandReadPage(hFlash, TOC_PAGE, readBack, siRead)) {
    DbgLog(TEXT("TOC_Write ERROR: Unable to read/verify TOC\r\n"));
    return 0;
  }
  if (memcmp(readBack, TocBytes(), sizeof(TOC)) != 0) {
    DbgLog(TEXT("TOC_Write ERROR: TOC verify failed\r\n"));
    return 0;
  }
  if (memcmp(siRead, siWritten, sizeof(siRead)) != 0) {
    DbgLog(TEXT("TOC_Write ERROR: SectorInfo verify failed: %x %x %x %x\r\n"), kTocSectorInfo.dwReserved1,
           kTocSectorInfo.bOEMReserved, kTocSectorInfo.bBadBlock, kTocSectorInfo.wReserved2);
    return 0;
  }
  return 1;
}

}  // namespace

BOOL TOC_Read(HANDLE hFlash) {
  DbgLog(TEXT("TOC_Read: %d \r\n"), TOC_BLOCK);
  BYTE siBytes[sizeof(SectorInfo)];
  // A page that could not be read once is tried again: taking the default TOC on one failed
  // read would have the next TOC write store it and lose the identity. A page read and found
  // invalid is not read again.
  if (!NandReadPage(hFlash, TOC_PAGE, TocBytes(), siBytes)) {
    DbgLog(TEXT("TOC_Read: Unable to read TOC. So read it again \r\n"));
    if (!NandReadPage(hFlash, TOC_PAGE, TocBytes(), siBytes)) {
      DbgLog(TEXT("TOC_Read ERROR: Unable to read TOC\r\n"));
      return 0;
    }
  }
  SectorInfo si;
  memcpy(&si, siBytes, sizeof(si));
  if (!TOC_Check(si)) return 0;
  g_State.g_pBootCfg = &g_State.g_TOC.BootCfg;
  g_State.g_ImageType = g_State.g_TOC.id[g_State.g_dwImageIndex].dwImageType;
  DbgLog(TEXT(" [TeskShell] g_ImageType: 0x%x \r\n"), g_State.g_ImageType);
  DbgLog(TEXT(" - TOC_Read \r\n"));
  return 1;
}

BOOL TOC_Write(HANDLE hFlash) {
  DbgLog(TEXT("+ TOC_Write\r\n"));
  const TOC& toc = g_State.g_TOC;
  if (toc.dwSignature != TOC_SIGNATURE) {
    DbgLog(TEXT("TOC_Write ERROR: INVALID_TOC Signature: 0x%x\r\n"), toc.dwSignature);
    return 0;
  }
  const DWORD dwIndex = g_State.g_dwImageIndex;
  if (!IsValidImageSignature(&toc.id[dwIndex])) {
    DbgLog(TEXT("TOC_Write ERROR: INVALID_IMAGE[%u] Signature: 0x%x\r\n"), dwIndex, toc.id[dwIndex].dwSignature);
    return 0;
  }
  SetTOCFlag(hFlash, 1);
  const BOOL bStored = TOC_Store(hFlash);
  SetTOCFlag(hFlash, 0);
  if (!bStored) {
    DbgLog(TEXT("- TOC_Write fail \r\n"));
    return 0;
  }
  DbgLog(TEXT("- TOC_Write\r\n"));
  return 1;
}
