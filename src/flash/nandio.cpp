// Page and block transfers over the sector codes: one address call, then consecutive pages.
#include <string.h>

#include "common/common.h"
#include "flash/flash.h"

namespace {

// The driver only ever sees this buffer, never the caller's.
struct SectorTransfer {
  // The page's 2048 data bytes come first, then its 8-byte SectorInfo at offset PAGE_SIZE.
  BYTE bytes[SECTOR_TRANSFER_SIZE];
};

const DWORD STEPLOADER_HEADER_SIZE = 16;
const DWORD STEPLOADER_CHECKSUM_OFFSET = 8;

// Must succeed before the first ReadSector or WriteSector of a run, as those carry no page number
// themselves.
BOOL SetSectorAddr(HANDLE hFlash, DWORD page) {
  DWORD dwPage = page;
  return FmdIoControl(hFlash, IOCTL_FMD_SET_SECTOR_ADDR, &dwPage, sizeof(dwPage), NULL, 0);
}

BOOL ReadSector(HANDLE hFlash, SectorTransfer& transfer) {
  return FmdIoControl(hFlash, IOCTL_FMD_READ_SECTOR, NULL, 0, transfer.bytes, SECTOR_TRANSFER_SIZE);
}

// The page's first `bytes` data bytes come from pData, the rest of it is erased (0xFF).
BOOL WriteSector(HANDLE hFlash, const BYTE* pData, DWORD bytes, const BYTE* pSectorInfo) {
  // Needs bytes <= PAGE_SIZE: a larger count would overrun the buffer and wrap the memset length.
  // With bytes 0 the whole data area is 0xFF, but the spare record is still sent.
  SectorTransfer transfer;
  memcpy(transfer.bytes, pData, bytes);
  memset(transfer.bytes + bytes, 0xFF, PAGE_SIZE - bytes);
  memcpy(transfer.bytes + PAGE_SIZE, pSectorInfo, sizeof(SectorInfo));
  return FmdIoControl(hFlash, IOCTL_FMD_WRITE_SECTOR, transfer.bytes, SECTOR_TRANSFER_SIZE, NULL, 0);
}

void CopyOut(const SectorTransfer& transfer, BYTE* pData, BYTE* pSectorInfo) {
  if (pData != NULL) memcpy(pData, transfer.bytes, PAGE_SIZE);
  if (pSectorInfo != NULL) memcpy(pSectorInfo, transfer.bytes + PAGE_SIZE, sizeof(SectorInfo));
}

// The caller's buffer carries the checksum from here on, even if the write then fails.
void StampStepLoaderHeader(BYTE* pData) {
  // The sum starts at byte 16, so storing it in bytes 8-11 does not change it, and stamping the
  // same data again gives the same value.
  const DWORD dwChecksum = StepLoaderChecksum(pData);
  StoreLE32(pData + STEPLOADER_CHECKSUM_OFFSET, dwChecksum);
  DbgLog(TEXT("Checksum = %x,  header = %x %x %x %x\r\n"), dwChecksum, LoadLE32(pData), LoadLE32(pData + 4),
         LoadLE32(pData + 8), LoadLE32(pData + 12));
}

}  // namespace

DWORD StepLoaderChecksum(const BYTE* pData) {
  DWORD dwSum = 0;
  // Cannot overflow: 16368 bytes of at most 255 add up to 4173840.
  for (DWORD i = STEPLOADER_HEADER_SIZE; i < STEPLOADER_SIZE; ++i) dwSum += pData[i];
  return dwSum;
}

// The destinations are filled only after both controls succeed, so a failed read leaves them as
// they were.
BOOL NandReadPage(HANDLE hFlash, DWORD page, BYTE* pData, BYTE* pSectorInfo) {
  SectorTransfer transfer;
  if (!SetSectorAddr(hFlash, page)) return 0;
  if (!ReadSector(hFlash, transfer)) return 0;
  CopyOut(transfer, pData, pSectorInfo);
  return 1;
}

BOOL NandWritePage(HANDLE hFlash, DWORD page, const BYTE* pData, const BYTE* pSectorInfo) {
  if (!SetSectorAddr(hFlash, page)) return 0;
  return WriteSector(hFlash, pData, PAGE_SIZE, pSectorInfo);
}

// Sets the address once, then reads 64 sectors in order; block 5 starts at page 320. A failure
// midway returns 0 with the earlier pages already copied out.
BOOL NandReadBlock(HANDLE hFlash, DWORD block, BYTE* pData, BYTE* pSectorInfo) {
  SectorTransfer transfer;
  if (!SetSectorAddr(hFlash, block * PAGES_PER_BLOCK)) return 0;
  for (DWORD i = 0; i < PAGES_PER_BLOCK; ++i) {
    if (!ReadSector(hFlash, transfer)) return 0;
    // A null destination stays null for each page; adding an offset would make CopyOut take it for
    // a real buffer. Page 3 goes to data offset 6144 and spare offset 24.
    CopyOut(transfer, pData != NULL ? pData + i * PAGE_SIZE : NULL,
            pSectorInfo != NULL ? pSectorInfo + i * sizeof(SectorInfo) : NULL);
  }
  return 1;
}

BOOL NandWriteBlock(HANDLE hFlash, DWORD block, BYTE* pData, const BYTE* pSectorInfo) {
  // Stamped before any page is sent, because the header lies in page 0.
  if (block == EBOOT_FIRST_BLOCK) StampStepLoaderHeader(pData);
  if (!SetSectorAddr(hFlash, block * PAGES_PER_BLOCK)) return 0;
  for (DWORD i = 0; i < PAGES_PER_BLOCK; ++i) {
    // Stopping after pages 0-7 counts as success, so for block 0 pData needs only STEPLOADER_SIZE
    // bytes.
    if (block == EBOOT_FIRST_BLOCK && i == STEPLOADER_PAGES) {
      DbgLog(TEXT("OSUPDATE NandWriteBlock StepLoader break \r\n"));
      return 1;
    }
    if (!WriteSector(hFlash, pData + i * PAGE_SIZE, PAGE_SIZE, pSectorInfo + i * sizeof(SectorInfo))) return 0;
  }
  return 1;
}

BOOL NandWriteImageBlock(HANDLE hFlash, DWORD block, const BYTE* pFirstPage, const BYTE* pData, DWORD bytes,
                         const BYTE* pSectorInfo) {
  if (!SetSectorAddr(hFlash, block * PAGES_PER_BLOCK)) return 0;
  for (DWORD i = 0; i < PAGES_PER_BLOCK; ++i) {
    const BYTE* pSpare = pSectorInfo + i * sizeof(SectorInfo);
    BOOL written;
    if (i == 0 && pFirstPage != NULL) {
      written = WriteSector(hFlash, pFirstPage, PAGE_SIZE, pSpare);
    } else {
      // Once the image runs out, take is 0 and the remaining pages go out as 0xFF. With 5000 bytes
      // and no pFirstPage, the pages take 2048, 2048, 904 and then 0. A given pFirstPage uses up
      // none of pData, leaving room for 63 pages, or 129024 bytes.
      const DWORD take = bytes < PAGE_SIZE ? bytes : PAGE_SIZE;
      written = WriteSector(hFlash, pData, take, pSpare);
      pData += take;
      bytes -= take;
    }
    if (!written) return 0;
  }
  return 1;
}
