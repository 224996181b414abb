// Boot loader writer: the raw boot loader image into blocks 0-4, block 0 taking the StepLoader.
#include <string.h>

#include "common/common.h"
#include "osupdate/osupdate.h"

namespace {

const BYTE SECTORINFO_FACTORY_OK = 0xFC;  // byte 4 value that lets byte 5 == 0 pass

// Bytes beyond what goes to flash need not be read, and a file larger than the buffer must not be.
BOOL ReadBootImage(HANDLE hFile, BYTE* image) {
  const DWORD size = GetFileSize(hFile, NULL);
  const DWORD want = size > IMAGE_BUFFER_SIZE ? EBOOT_IMAGE_BYTES : size;
  DWORD got = 0;
  // A read that delivers less than asked would leave part of the buffer in flash.
  if (!ReadFile(hFile, image, want, &got, NULL) || got == 0 || got != want) {
    DbgLog(TEXT("WriteEBootImage: ReadFile fail Error(%d) \r\n"), GetLastError());
    return 0;
  }
  return 1;
}

bool IsBadBootBlock(const SectorInfo& first) {
  return first.bBadBlock == 0 && first.bOEMReserved != SECTORINFO_FACTORY_OK;
}

// A bad block among 1-4 would push the boot loader into the TOC block: find out before the
// first erase, so that the old boot loader stays whole. Block 0 is written whatever its mark
// says, but its first page is read all the same: the driver sees one sequence for every block.
BOOL BootBlocksGood(HANDLE hFlash) {
  for (DWORD block = EBOOT_FIRST_BLOCK; block < EBOOT_FIRST_BLOCK + EBOOT_BLOCKS; ++block) {
    SectorInfo first;
    memset(&first, 0xFF, sizeof(first));
    const BOOL read = NandReadPage(hFlash, block * PAGES_PER_BLOCK, NULL, reinterpret_cast<BYTE*>(&first));
    if (!read) DbgLog(TEXT("[TeskShell] WriteEBootImage: NandReadPage fail \r\n"));
    if (block == EBOOT_FIRST_BLOCK) continue;
    if (!read || IsBadBootBlock(first)) {
      DbgLog(TEXT("[TeskShell] WriteEBootImage: %d block is bad block \r\n"), block);
      return 0;
    }
  }
  return 1;
}

// Spare records of a block other than 0: as read back, bit 0 of the first page's byte 4 cleared.
BOOL ReadBootBlockSpare(HANDLE hFlash, DWORD block, BYTE* sectorInfo) {
  if (!NandReadBlock(hFlash, block, NULL, sectorInfo)) {
    DbgLog(TEXT("[TeskShell] WriteEBootImage: failed to read block (0x%x).\r\n"), block);
    return 0;
  }
  SectorInfo first;
  memcpy(&first, sectorInfo, sizeof(first));
  first.bOEMReserved = BYTE(first.bOEMReserved & ~1u);
  memcpy(sectorInfo, &first, sizeof(first));
  return 1;
}

BOOL WriteBootBlocks(HANDLE hFlash, BYTE* image, BYTE* sectorInfo) {
  DbgLog(TEXT("[TeskShell] dwBlock %d NumBlocks %d \r\n"), EBOOT_FIRST_BLOCK, EBOOT_BLOCKS);
  SetEBootFlag(hFlash, 1);
  if (!BootBlocksGood(hFlash)) return 0;

  DWORD position = 0;
  for (DWORD block = EBOOT_FIRST_BLOCK; block < EBOOT_FIRST_BLOCK + EBOOT_BLOCKS; ++block) {
    if (block == EBOOT_FIRST_BLOCK) {
      // Nothing is read for block 0: its spare records go out as erased.
      memset(sectorInfo, 0xFF, STEPLOADER_PAGES * sizeof(SectorInfo));
    } else if (!ReadBootBlockSpare(hFlash, block, sectorInfo)) {
      return 0;
    }
    DbgLog(TEXT("[TeskShell] WriteEBootImage: Erase %d block \r\n"), block);
    if (!NandEraseBlock(hFlash, block)) {
      DbgLog(TEXT("[TeskShell] WriteEBootImage: failed to erase block (0x%x).\r\n"), block);
      return 0;
    }
    DbgLog(TEXT("[TeskShell] WriteEBootImage: Write %d block \r\n"), block);
    if (!NandWriteBlock(hFlash, block, image + position, sectorInfo)) {
      DbgLog(TEXT("[TeskShell] WriteEBootImage: failed to write block (0x%x).\r\n"), block);
      return 0;
    }
    position += block == EBOOT_FIRST_BLOCK ? STEPLOADER_SIZE : BLOCK_SIZE;
  }
  return 1;
}

}  // namespace

BOOL WriteEBootImage(HANDLE hFlash, BYTE* image, BYTE* sectorInfo) {
  DbgLog(TEXT("WriteEBootImage ++ \r\n"));
  DbgLog(TEXT("Open EBoot image file... %s \r\n"), g_State.g_szImagePath);
  if (image == NULL || sectorInfo == NULL) {
    DbgLog(TEXT("[TeskShell] WriteEBootImage Invalid Parameter \r\n"));
    return 0;
  }
  BOOL result = 0;
  HANDLE hFile = CreateFile(g_State.g_szImagePath, GENERIC_READ, 0, NULL, OPEN_EXISTING, 0, NULL);
  if (hFile == INVALID_HANDLE_VALUE) {
    DbgLog(TEXT("ERROR(%d)- Cannot open bootimage file\r\n"), GetLastError());
  } else {
    result = ReadBootImage(hFile, image) && WriteBootBlocks(hFlash, image, sectorInfo);
    CloseHandle(hFile);
  }
  SetEBootFlag(hFlash, 0);
  DbgLog(TEXT("WriteEBootImage -- return %d \r\n"), result);
  return result;
}
