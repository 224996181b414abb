// The table of contents: the TOC page in block 5 that describes the boot loader and OS images
// and holds the boot configuration. Record layout in toc_types.h.
#pragma once

#include "platform/platform.h"
#include "toc/toc_types.h"

const DWORD TOC_EBOOT_VERSION = 0x20005;  // slot 0 version a TOC must carry
const DWORD EBOOT_SLOT = 0;
const DWORD NK_SLOT = 3;

// 1 when the descriptor is given and signed "EBOT", "CFSH" or "MXIP".
BOOL IsValidImageSignature(const ImageDescriptor* pDescriptor);
// Points g_pBootCfg at g_TOC's BootCfg and fills it with its defaults.
void BootConfigInit();
// Builds the default TOC in g_TOC and dumps it; always 1. Writes nothing to NAND.
BOOL TOC_Init();
// Dumps g_TOC to the debug log.
void TOC_Print();
// Loads page 320 into g_TOC and accepts it when intact and of the expected version.
TESK_NODISCARD BOOL TOC_Read(HANDLE hFlash);
// Stores g_TOC to page 320 (erasing block 5) and proves it by reading it back.
BOOL TOC_Write(HANDLE hFlash);
