// The TOC record in memory: defaults, signature check and dump.
#include <string.h>

#include "common/common.h"
#include "toc/toc.h"

namespace {

const DWORD BOOTCFG_VERSION_WORD = 0x07020317;
const DWORD BOOTCFG_CONFIG_FLAGS = 0x2020;
const DWORD BOOTCFG_BOOT_DELAY = 5;

struct DefaultImage {
  DWORD dwSlot;
  DWORD dwVersion;
  DWORD dwSignature;
  const char* szName;
  DWORD dwImageType;
  DWORD dwTtlSectors;
  DWORD dwLoadAddress;
  DWORD dwJumpAddress;
  DWORD dwStoreOffset;
};

// Only slots 0 and 3 get defaults. The other descriptors keep the zeros from the memset in
// TOC_Init.
const DefaultImage kDefaultImages[] = {
    {EBOOT_SLOT, TOC_EBOOT_VERSION, IMAGE_EBOOT_SIG, "eboot.bin", 1, 0x100, 0x87700000, 0x87700000, 1},
    {NK_SLOT, 1, IMAGE_RAM_SIG, "nk.bin", 8, 0x6000, 0x80020000, 0x80020000, 0},
};

// The list is wider than the defaults: IMAGE_XIP_SIG is accepted although no default image carries
// it.
const DWORD kValidImageSignatures[] = {IMAGE_EBOOT_SIG, IMAGE_RAM_SIG, IMAGE_XIP_SIG};

// Expects a descriptor that is already zeroed, because the name is copied without its terminator.
// TOC_Init clears the whole record first; on a used descriptor, a shorter name would keep the tail
// of the old one.
void SetDefaultImage(const DefaultImage& d) {
  ImageDescriptor& id = g_State.g_TOC.id[d.dwSlot];
  id.dwVersion = d.dwVersion;
  id.dwSignature = d.dwSignature;
  // The bound i + 1 leaves the last byte of the field unwritten, so a name that is too long is cut
  // to IMAGE_STRING_LEN - 1 characters and still ends in the zero set before.
  for (DWORD i = 0; d.szName[i] != 0 && i + 1 < IMAGE_STRING_LEN; ++i) id.String[i] = BYTE(d.szName[i]);
  id.dwImageType = d.dwImageType;
  id.dwTtlSectors = d.dwTtlSectors;
  id.dwLoadAddress = d.dwLoadAddress;
  id.dwJumpAddress = d.dwJumpAddress;
  id.dwStoreOffset = d.dwStoreOffset;
}

void PrintBootCfg(const BootCfg& cfg) {
  BYTE mac[6];
  for (DWORD i = 0; i < 3; ++i) {
    // Each 16-bit word holds two address bytes, low byte first: a first word of 0x3412 prints as
    // 12:34.
    mac[2 * i] = BYTE(cfg.MacAddress[i] & 0xFF);
    mac[2 * i + 1] = BYTE(cfg.MacAddress[i] >> 8);
  }
  DbgLog(TEXT("BootCfg\r\n"));
  DbgLog(TEXT("{\r\n"));
  DbgLog(TEXT("  ConfigFlags: 0x%x\r\n"), cfg.ConfigFlags);
  DbgLog(TEXT("  dwBootDelay: 0x%x\r\n"), cfg.dwBootDelay);
  DbgLog(TEXT("  MAC Address: %B:%B:%B:%B:%B:%B\r\n"), mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
  DbgLog(TEXT("}\r\n"));
}

void PrintImageDescriptor(DWORD slot, const ImageDescriptor& id) {
  // The name need not end inside its field on a page read from NAND.
  char szName[IMAGE_STRING_LEN + 1];
  memcpy(szName, id.String, IMAGE_STRING_LEN);
  szName[IMAGE_STRING_LEN] = 0;
  DbgLog(TEXT("ID[%u]\r\n"), slot);
  DbgLog(TEXT("{\r\n"));
  DbgLog(TEXT("  dwVersion: 0x%X\r\n"), id.dwVersion);
  DbgLog(TEXT("  dwSignature: 0x%X\r\n"), id.dwSignature);
  DbgLog(TEXT("  String: %S\r\n"), szName);
  DbgLog(TEXT("  dwImageType: 0x%X\r\n"), id.dwImageType);
  DbgLog(TEXT("  dwTtlSectors: 0x%X\r\n"), id.dwTtlSectors);
  DbgLog(TEXT("  dwLoadAddress: 0x%X\r\n"), id.dwLoadAddress);
  DbgLog(TEXT("  dwJumpAddress: 0x%X\r\n"), id.dwJumpAddress);
  DbgLog(TEXT("  dwStoreOffset: 0x%X\r\n"), id.dwStoreOffset);
  DbgLog(TEXT("}\r\n"));
}

}  // namespace

// Compares the signature alone. The load address, size and other fields are not looked at, so 1
// says nothing about them.
BOOL IsValidImageSignature(const ImageDescriptor* pDescriptor) {
  if (pDescriptor == NULL) return 0;
  for (SIZE_T i = 0; i < COUNT_OF(kValidImageSignatures); ++i) {
    if (pDescriptor->dwSignature == kValidImageSignatures[i]) return 1;
  }
  return 0;
}

void BootConfigInit() {
  DbgLog(TEXT("+BootConfigInit\r\n"));
  // Sets the pointer itself, so this can be called without TOC_Init. The defaults are written
  // straight into g_TOC, not into a separate copy.
  g_State.g_pBootCfg = &g_State.g_TOC.BootCfg;
  BootCfg& cfg = *g_State.g_pBootCfg;
  // Clears the whole block, MAC address included, so a configuration held there before is lost.
  // The lines below set only the fields that have defaults.
  memset(&cfg, 0, sizeof(cfg));
  cfg.dwVersionWord = BOOTCFG_VERSION_WORD;
  cfg.ConfigFlags = BOOTCFG_CONFIG_FLAGS;
  cfg.dwBootDelay = BOOTCFG_BOOT_DELAY;
  cfg.dwWord76 = 1;
  cfg.dwWord80 = 0;
  cfg.dwWord84 = 1;
  cfg.dwWord88 = 1;
  DbgLog(TEXT("-BootConfigInit\r\n"));
}

BOOL TOC_Init() {
  // Has to come first: it drops whatever TOC was in memory, and the later steps rely on the zeros
  // for name terminators and unused slots.
  memset(&g_State.g_TOC, 0, sizeof(g_State.g_TOC));
  g_State.g_pBootCfg = &g_State.g_TOC.BootCfg;
  BootConfigInit();
  g_State.g_TOC.dwSignature = TOC_SIGNATURE;
  for (SIZE_T i = 0; i < COUNT_OF(kDefaultImages); ++i) SetDefaultImage(kDefaultImages[i]);
  TOC_Print();
  return 1;
}

void TOC_Print() {
  const TOC& toc = g_State.g_TOC;
  DbgLog(TEXT("TOC {\r\n"));
  DbgLog(TEXT("dwSignature: 0x%x\r\n"), toc.dwSignature);
  PrintBootCfg(toc.BootCfg);
  // Goes through every slot without checking signatures, so after TOC_Init the unused ones appear
  // with zeros and an empty name.
  for (DWORD i = 0; i < MAX_TOC_DESCRIPTORS; ++i) PrintImageDescriptor(i, toc.id[i]);
}
