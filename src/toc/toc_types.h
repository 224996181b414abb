// The TOC page as it lies in NAND: 2048 bytes, little-endian, read and written whole.
#pragma once

#include <cstddef>

#include "platform/platform.h"

constexpr DWORD MakeSignature(char a, char b, char c, char d) {
  return DWORD(BYTE(a)) | DWORD(BYTE(b)) << 8 | DWORD(BYTE(c)) << 16 | DWORD(BYTE(d)) << 24;
}
constexpr DWORD TOC_SIGNATURE = MakeSignature('N', 'T', 'O', 'C');
constexpr DWORD IMAGE_EBOOT_SIG = MakeSignature('E', 'B', 'O', 'T');
constexpr DWORD IMAGE_RAM_SIG = MakeSignature('C', 'F', 'S', 'H');
constexpr DWORD IMAGE_XIP_SIG = MakeSignature('M', 'X', 'I', 'P');
static_assert(TOC_SIGNATURE == 0x434F544E && IMAGE_EBOOT_SIG == 0x544F4245);
static_assert(IMAGE_RAM_SIG == 0x48534643 && IMAGE_XIP_SIG == 0x5049584D);

constexpr DWORD MAX_TOC_DESCRIPTORS = 4;
constexpr DWORD IMAGE_STRING_LEN = 260;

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
static_assert(sizeof(BootCfg) == 240);
static_assert(offsetof(BootCfg, ConfigFlags) == 4 && offsetof(BootCfg, dwBootDelay) == 24);
static_assert(offsetof(BootCfg, MacAddress) == 32 && offsetof(BootCfg, SerialNumber) == 44);
static_assert(offsetof(BootCfg, dwWord76) == 76 && offsetof(BootCfg, dwWord88) == 88);
static_assert(offsetof(BootCfg, SysInfoMarker) == 232);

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
static_assert(sizeof(ImageDescriptor) == 400);
static_assert(offsetof(ImageDescriptor, dwImageType) == 268);
static_assert(offsetof(ImageDescriptor, dwJumpAddress) == 280);
static_assert(offsetof(ImageDescriptor, dwStoreOffset) == 396);

struct TOC {
  DWORD dwSignature;
  struct BootCfg BootCfg;
  ImageDescriptor id[MAX_TOC_DESCRIPTORS];
  BYTE Reserved[204];
};
static_assert(sizeof(TOC) == 2048);
static_assert(offsetof(TOC, BootCfg) == 4 && offsetof(TOC, id) == 244);
