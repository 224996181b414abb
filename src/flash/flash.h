// Raw NAND access through the flash media driver "DSK1:": its control codes, the geometry they
// carry, the spare record, and page and block transfers. Every operation returns 1 on success
// and 0 on failure, having logged the failing control.
#pragma once

#include "platform/platform.h"

constexpr DWORD FILE_DEVICE_DISK = 7;
constexpr DWORD FmdControlCode(DWORD function) { return (FILE_DEVICE_DISK << 16) | (function << 2); }

constexpr DWORD IOCTL_FMD_SET_SECTOR_ADDR = FmdControlCode(2037);
constexpr DWORD IOCTL_FMD_READ_SECTOR = FmdControlCode(2039);
constexpr DWORD IOCTL_FMD_WRITE_SECTOR = FmdControlCode(2040);
constexpr DWORD IOCTL_FMD_ERASE_BLOCK = FmdControlCode(2041);
constexpr DWORD IOCTL_FMD_GET_BLOCK_STATUS = FmdControlCode(2042);
constexpr DWORD IOCTL_FMD_GET_EBOOT_UPDATE = FmdControlCode(2044);
constexpr DWORD IOCTL_FMD_SET_EBOOT_FLAG = FmdControlCode(2047);
constexpr DWORD IOCTL_FMD_SET_NK_FLAG = FmdControlCode(2048);
constexpr DWORD IOCTL_FMD_SET_TOC_FLAG = FmdControlCode(2049);
static_assert(IOCTL_FMD_SET_SECTOR_ADDR == 0x71FD4 && IOCTL_FMD_READ_SECTOR == 0x71FDC);
static_assert(IOCTL_FMD_WRITE_SECTOR == 0x71FE0 && IOCTL_FMD_ERASE_BLOCK == 0x71FE4);
static_assert(IOCTL_FMD_GET_BLOCK_STATUS == 0x71FE8 && IOCTL_FMD_GET_EBOOT_UPDATE == 0x71FF0);
static_assert(IOCTL_FMD_SET_EBOOT_FLAG == 0x71FFC && IOCTL_FMD_SET_NK_FLAG == 0x72000);
static_assert(IOCTL_FMD_SET_TOC_FLAG == 0x72004);

constexpr WCHAR FLASH_DEVICE_NAME[] = TEXT("DSK1:");

constexpr DWORD PAGE_SIZE = 2048;
constexpr DWORD PAGES_PER_BLOCK = 64;
constexpr DWORD BLOCK_SIZE = PAGE_SIZE * PAGES_PER_BLOCK;  // 0x20000
constexpr DWORD STEPLOADER_PAGES = 8;
constexpr DWORD STEPLOADER_SIZE = PAGE_SIZE * STEPLOADER_PAGES;  // 16 KiB
constexpr DWORD EBOOT_FIRST_BLOCK = 0;
constexpr DWORD EBOOT_BLOCKS = 5;
constexpr DWORD TOC_BLOCK = 5;
constexpr DWORD TOC_PAGE = TOC_BLOCK * PAGES_PER_BLOCK;  // 320
constexpr DWORD NK_FIRST_BLOCK = 6;

// Block status bits that make the OS image writer skip a block.
constexpr DWORD BLOCK_STATUS_BAD = 0x2;
constexpr DWORD BLOCK_STATUS_RESERVED = 0x8;

struct SectorInfo {
  DWORD dwReserved1;   // carried as read; 0xFFFFFFFF with the TOC page
  BYTE bOEMReserved;   // bit 0 clear on the TOC page; 0xFC lets a factory-marked boot block pass
  BYTE bBadBlock;      // 0 in a block's first page: bad
  WORD wReserved2;     // carried as read
};
static_assert(sizeof(SectorInfo) == 8);
constexpr DWORD SECTOR_TRANSFER_SIZE = PAGE_SIZE + sizeof(SectorInfo);  // 2056
constexpr DWORD BLOCK_SECTORINFO_SIZE = sizeof(SectorInfo) * PAGES_PER_BLOCK;  // 512

// Sends one control code with its payloads and logs the code's failure line when the driver
// refuses it (IOCTL_FMD_GET_EBOOT_UPDATE has no line here: its one caller logs its own).
// The returned-byte count is not looked at.
[[nodiscard]] BOOL FmdIoControl(HANDLE hFlash, DWORD code, LPVOID pIn, DWORD inSize, LPVOID pOut,
                                DWORD outSize);

// One control each (flash driver control interface).
[[nodiscard]] BOOL NandEraseBlock(HANDLE hFlash, DWORD block);
[[nodiscard]] BOOL NandGetBlockStatus(HANDLE hFlash, DWORD block, DWORD* pStatus);
BOOL SetEBootFlag(HANDLE hFlash, DWORD on);
BOOL SetNKFlag(HANDLE hFlash, DWORD on);
BOOL SetTOCFlag(HANDLE hFlash, DWORD on);

// Page and block transfers. Null data or spare destinations on reads are skipped.
[[nodiscard]] BOOL NandReadPage(HANDLE hFlash, DWORD page, BYTE* pData, BYTE* pSectorInfo);
[[nodiscard]] BOOL NandWritePage(HANDLE hFlash, DWORD page, const BYTE* pData, const BYTE* pSectorInfo);
[[nodiscard]] BOOL NandReadBlock(HANDLE hFlash, DWORD block, BYTE* pData, BYTE* pSectorInfo);
// Block 0 writes only the StepLoader (8 pages) and stores its checksum into pData bytes 8-11.
[[nodiscard]] BOOL NandWriteBlock(HANDLE hFlash, DWORD block, BYTE* pData, const BYTE* pSectorInfo);
// A whole block (never block 0) sent to the driver as NandWriteBlock sends it, its pages taken
// straight from an image: page 0 from pFirstPage when given, then `bytes` bytes of pData in
// order, the pages past them erased (0xFF). No staging copy of the block.
[[nodiscard]] BOOL NandWriteImageBlock(HANDLE hFlash, DWORD block, const BYTE* pFirstPage, const BYTE* pData,
                                       DWORD bytes, const BYTE* pSectorInfo);
// The StepLoader header checksum: sum of bytes 16..16383.
DWORD StepLoaderChecksum(const BYTE* pData);
