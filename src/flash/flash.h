// Raw NAND access through the flash media driver "DSK1:": its control codes, the geometry they
// carry, the spare record, and page and block transfers. Every operation returns 1 on success
// and 0 on failure, having logged the failing control.
#pragma once

#include "platform/platform.h"

// The driver's own codes: disk device type, buffered, any access.
#define FMD_CONTROL_CODE(function) CTL_CODE(FILE_DEVICE_DISK, (function), METHOD_BUFFERED, FILE_ANY_ACCESS)

const DWORD IOCTL_FMD_SET_SECTOR_ADDR = FMD_CONTROL_CODE(2037);
const DWORD IOCTL_FMD_READ_SECTOR = FMD_CONTROL_CODE(2039);
const DWORD IOCTL_FMD_WRITE_SECTOR = FMD_CONTROL_CODE(2040);
const DWORD IOCTL_FMD_ERASE_BLOCK = FMD_CONTROL_CODE(2041);
const DWORD IOCTL_FMD_GET_BLOCK_STATUS = FMD_CONTROL_CODE(2042);
const DWORD IOCTL_FMD_GET_EBOOT_UPDATE = FMD_CONTROL_CODE(2044);
const DWORD IOCTL_FMD_SET_EBOOT_FLAG = FMD_CONTROL_CODE(2047);
const DWORD IOCTL_FMD_SET_NK_FLAG = FMD_CONTROL_CODE(2048);
const DWORD IOCTL_FMD_SET_TOC_FLAG = FMD_CONTROL_CODE(2049);
C_ASSERT(IOCTL_FMD_SET_SECTOR_ADDR == 0x71FD4 && IOCTL_FMD_READ_SECTOR == 0x71FDC);
C_ASSERT(IOCTL_FMD_WRITE_SECTOR == 0x71FE0 && IOCTL_FMD_ERASE_BLOCK == 0x71FE4);
C_ASSERT(IOCTL_FMD_GET_BLOCK_STATUS == 0x71FE8 && IOCTL_FMD_GET_EBOOT_UPDATE == 0x71FF0);
C_ASSERT(IOCTL_FMD_SET_EBOOT_FLAG == 0x71FFC && IOCTL_FMD_SET_NK_FLAG == 0x72000);
C_ASSERT(IOCTL_FMD_SET_TOC_FLAG == 0x72004);

const WCHAR FLASH_DEVICE_NAME[] = TEXT("DSK1:");

const DWORD PAGE_SIZE = 2048;
const DWORD PAGES_PER_BLOCK = 64;
const DWORD BLOCK_SIZE = PAGE_SIZE * PAGES_PER_BLOCK;  // 0x20000
const DWORD STEPLOADER_PAGES = 8;
const DWORD STEPLOADER_SIZE = PAGE_SIZE * STEPLOADER_PAGES;  // 16 KiB
const DWORD EBOOT_FIRST_BLOCK = 0;
const DWORD EBOOT_BLOCKS = 5;
const DWORD TOC_BLOCK = 5;
const DWORD TOC_PAGE = TOC_BLOCK * PAGES_PER_BLOCK;  // 320
const DWORD NK_FIRST_BLOCK = 6;

// Block status bits that make the OS image writer skip a block.
const DWORD BLOCK_STATUS_BAD = 0x2;
const DWORD BLOCK_STATUS_RESERVED = 0x8;

struct SectorInfo {
  DWORD dwReserved1;   // carried as read; 0xFFFFFFFF with the TOC page
  BYTE bOEMReserved;   // bit 0 clear on the TOC page; 0xFC lets a factory-marked boot block pass
  BYTE bBadBlock;      // 0 in a block's first page: bad
  WORD wReserved2;     // carried as read
};
C_ASSERT(sizeof(SectorInfo) == 8);
const DWORD SECTOR_TRANSFER_SIZE = PAGE_SIZE + sizeof(SectorInfo);  // 2056
const DWORD BLOCK_SECTORINFO_SIZE = sizeof(SectorInfo) * PAGES_PER_BLOCK;  // 512

// Sends one control code with its payloads and logs the code's failure line when the driver
// refuses it (IOCTL_FMD_GET_EBOOT_UPDATE has no line here: its one caller logs its own).
// The returned-byte count is not looked at.
TESK_NODISCARD BOOL FmdIoControl(HANDLE hFlash, DWORD code, LPVOID pIn, DWORD inSize, LPVOID pOut,
                                DWORD outSize);

// One control each (flash driver control interface).
TESK_NODISCARD BOOL NandEraseBlock(HANDLE hFlash, DWORD block);
TESK_NODISCARD BOOL NandGetBlockStatus(HANDLE hFlash, DWORD block, DWORD* pStatus);
BOOL SetEBootFlag(HANDLE hFlash, DWORD on);
BOOL SetNKFlag(HANDLE hFlash, DWORD on);
BOOL SetTOCFlag(HANDLE hFlash, DWORD on);

// Page and block transfers. Null data or spare destinations on reads are skipped.
TESK_NODISCARD BOOL NandReadPage(HANDLE hFlash, DWORD page, BYTE* pData, BYTE* pSectorInfo);
TESK_NODISCARD BOOL NandWritePage(HANDLE hFlash, DWORD page, const BYTE* pData, const BYTE* pSectorInfo);
TESK_NODISCARD BOOL NandReadBlock(HANDLE hFlash, DWORD block, BYTE* pData, BYTE* pSectorInfo);
// Block 0 writes only the StepLoader (8 pages) and stores its checksum into pData bytes 8-11.
TESK_NODISCARD BOOL NandWriteBlock(HANDLE hFlash, DWORD block, BYTE* pData, const BYTE* pSectorInfo);
// A whole block (never block 0) sent to the driver as NandWriteBlock sends it, its pages taken
// straight from an image: page 0 from pFirstPage when given, then `bytes` bytes of pData in
// order, the pages past them erased (0xFF). No staging copy of the block.
TESK_NODISCARD BOOL NandWriteImageBlock(HANDLE hFlash, DWORD block, const BYTE* pFirstPage, const BYTE* pData,
                                       DWORD bytes, const BYTE* pSectorInfo);
// The StepLoader header checksum: sum of bytes 16..16383.
DWORD StepLoaderChecksum(const BYTE* pData);
