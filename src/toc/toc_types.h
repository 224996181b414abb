// The TOC page as it lies in NAND: 2048 bytes, little-endian, read and written whole.
#pragma once

#include "platform/platform.h"

// Four characters as a little-endian word: the first is the low byte.
#define MAKE_SIGNATURE(a, b, c, d) \
  (DWORD(BYTE(a)) | DWORD(BYTE(b)) << 8 | DWORD(BYTE(c)) << 16 | DWORD(BYTE(d)) << 24)
inline DWORD MakeSignature(char a, char b, char c, char d) { return MAKE_SIGNATURE(a, b, c, d); }
const DWORD TOC_SIGNATURE = MAKE_SIGNATURE('N', 'T', 'O', 'C');
const DWORD IMAGE_EBOOT_SIG = MAKE_SIGNATURE('E', 'B', 'O', 'T');
const DWORD IMAGE_RAM_SIG = MAKE_SIGNATURE('C', 'F', 'S', 'H');
const DWORD IMAGE_XIP_SIG = MAKE_SIGNATURE('M', 'X', 'I', 'P');
C_ASSERT(TOC_SIGNATURE == 0x434F544E && IMAGE_EBOOT_SIG == 0x544F4245);
C_ASSERT(IMAGE_RAM_SIG == 0x48534643 && IMAGE_XIP_SIG == 0x5049584D);

const DWORD MAX_TOC_DESCRIPTORS = 4;
const DWORD IMAGE_STRING_LEN = 260;

struct BootCfg {
  DWORD dwVersionWord;       // 0x07020317 by default, carried only
  DWORD ConfigFlags;
  DWORD dwReserved0[4];
  DWORD dwBootDelay;
  DWORD dwReserved1;
  WORD MacAddress[3];        // six octets in printing order
  WORD wReserved2;
  DWORD dwReserved3;
  BYTE SerialNumber[16];     // bytes 6..15: ten digit values
  DWORD dwReserved4[4];
  DWORD dwWord76;            // 1 by default
  DWORD dwWord80;            // 0
  DWORD dwWord84;            // 1
  DWORD dwWord88;            // 1
  DWORD dwReserved5[35];
  DWORD SysInfoMarker;       // FLAG_ON once the MAC came from a file
  DWORD dwReserved6;
};
C_ASSERT(sizeof(BootCfg) == 240);
C_ASSERT(offsetof(BootCfg, ConfigFlags) == 4 && offsetof(BootCfg, dwBootDelay) == 24);
C_ASSERT(offsetof(BootCfg, MacAddress) == 32 && offsetof(BootCfg, SerialNumber) == 44);
C_ASSERT(offsetof(BootCfg, dwWord76) == 76 && offsetof(BootCfg, dwWord88) == 88);
C_ASSERT(offsetof(BootCfg, SysInfoMarker) == 232);

struct ImageDescriptor {
  DWORD dwVersion;
  DWORD dwSignature;
  BYTE String[IMAGE_STRING_LEN];  // 8-bit file name, zero-ended inside the field
  DWORD dwImageType;
  DWORD dwTtlSectors;             // pages, rounded up
  DWORD dwLoadAddress;
  DWORD dwJumpAddress;
  BYTE Reserved[112];
  DWORD dwStoreOffset;
};
C_ASSERT(sizeof(ImageDescriptor) == 400);
C_ASSERT(offsetof(ImageDescriptor, dwImageType) == 268);
C_ASSERT(offsetof(ImageDescriptor, dwJumpAddress) == 280);
C_ASSERT(offsetof(ImageDescriptor, dwStoreOffset) == 396);

struct TOC {
  DWORD dwSignature;
  struct BootCfg BootCfg;
  ImageDescriptor id[MAX_TOC_DESCRIPTORS];
  BYTE Reserved[204];
};
C_ASSERT(sizeof(TOC) == 2048);
C_ASSERT(offsetof(TOC, BootCfg) == 4 && offsetof(TOC, id) == 244);
