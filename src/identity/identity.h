// Device identity: the serial number and MAC address in the TOC's boot configuration, kept in
// step with the system-information file "\NAND\K3_<serial>.sys" and a one-time MAC address file
// on the flash disk. The TOC wins over an existing file; a file only fills what the TOC lacks.
#pragma once

#include "platform/platform.h"

const DWORD MAC_ADDRESS_BYTES = 6;
const DWORD SERIAL_DIGIT_FIRST = 6;  // SerialNumber bytes 6..15 carry the digits
const DWORD SERIAL_DIGITS = 10;

// Called before a TOC write of a stage that read the TOC from NAND (g_TOC as read): when the
// TOC holds both the serial number and the MAC address and no system-information file exists,
// makes that file, so that a TOC the write loses can be restored from it.
void SaveIdentityBeforeTOCWrite();

// One reconciliation per boot; results are in the TOC in NAND, the two files and the log.
void CheckSystemInfo();
