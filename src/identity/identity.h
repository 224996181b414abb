// Device identity: the serial number and MAC address in the TOC's boot configuration, kept in
// step with the system-information file "\NAND\K3_<serial>.sys" and a one-time MAC address file
// on the flash disk. The TOC wins over an existing file; a file only fills what the TOC lacks.
#pragma once

#include "platform/platform.h"

const DWORD MAC_ADDRESS_BYTES = 6;
const DWORD SERIAL_DIGIT_FIRST = 6;  // SerialNumber bytes 6..15 carry the digits
const DWORD SERIAL_DIGITS = 10;

// Called before a TOC write of a stage that read the TOC from NAND (g_TOC as read): makes the
// system-information file hold what the TOC holds of the identity, so that a TOC the write
// loses is restored from it as it was. Without a file it is made (a serial number alone gets
// six zero bytes, a MAC address alone the name "K3_0000000000.sys"); a file that exists gets
// the TOC's MAC address as the reconciliation's comparison would write it.
void SaveIdentityBeforeTOCWrite();

// 1 when name, an entry of folder, is one that "\NAND\K3_*.sys" finds: a system-information
// file, which only the identity stage writes there.
BOOL IsSysInfoFileName(LPCWSTR folder, LPCWSTR name);

// One reconciliation per boot; results are in the TOC in NAND, the two files and the log.
void CheckSystemInfo();
