// Storage check: the size of the BINFS partition of the NAND store.
#pragma once

#include "platform/platform.h"

const WCHAR BINFS_PARTITION_NAME[] = TEXT("Part00");
const ULONGLONG BINFS_MIN_SECTORS = 21952;  // 0x55C0

// Looks at the first partition of store "DSK1:". While a "Part00" partition is too small,
// "\flashdisk\BINFS_CHECK.log" holds the date and time of the latest check; once it is right,
// that file is deleted.
void CheckBINFS();
