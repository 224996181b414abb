// Serial number and MAC address reconciliation.
#include <string.h>

#include "common/common.h"
#include "flash/flash.h"
#include "identity/identity.h"
#include "toc/toc.h"

C_ASSERT(sizeof(((BootCfg*)0)->MacAddress) == MAC_ADDRESS_BYTES);
C_ASSERT(SERIAL_DIGIT_FIRST + SERIAL_DIGITS == sizeof(((BootCfg*)0)->SerialNumber));

namespace {

const WCHAR MAC_FILE[] = TEXT("\\flashdisk\\K3_SysInfo\\K3MacAddr");
const WCHAR MAC_FOLDER[] = TEXT("\\flashdisk\\K3_SysInfo");
const WCHAR SYSINFO_PATTERN[] = TEXT("\\NAND\\K3_*.sys");
const WCHAR SYSINFO_FOLDER[] = TEXT("\\NAND\\");

// Six octets in printing order, passed and compared as one value.
struct MacBytes {
  BYTE b[MAC_ADDRESS_BYTES];
  BYTE operator[](SIZE_T i) const { return b[i]; }
};

// Actions on the system-information file, run in this order when a row asks for them.
enum SysInfoAction {
  ACTION_CREATE = 1u << 0,
  ACTION_FOUND = 1u << 1,
  ACTION_SERIAL_FROM_NAME = 1u << 2,
  ACTION_MAC_FROM_FILE = 1u << 3,
  ACTION_STORE = 1u << 4,
  ACTION_COMPARE = 1u << 5,
  ACTION_NOTHING_TO_RESTORE = 1u << 6
};

// Indexed by serial present (4), MAC present (2), system-information file present (1).
unsigned DecisionIndex(bool bSerial, bool bMac, bool bFile) {
  return (bSerial ? 4u : 0u) | (bMac ? 2u : 0u) | (bFile ? 1u : 0u);
}

const unsigned DECISION_TABLE[8] = {
    /* no serial, no MAC, no file */ ACTION_NOTHING_TO_RESTORE,
    /* no serial, no MAC, file    */ ACTION_FOUND | ACTION_SERIAL_FROM_NAME | ACTION_MAC_FROM_FILE | ACTION_STORE,
    /* no serial, MAC, no file    */ ACTION_NOTHING_TO_RESTORE,
    /* no serial, MAC, file       */ ACTION_FOUND | ACTION_SERIAL_FROM_NAME | ACTION_STORE | ACTION_COMPARE,
    /* serial, no MAC, no file    */ ACTION_NOTHING_TO_RESTORE,
    /* serial, no MAC, file       */ ACTION_FOUND | ACTION_MAC_FROM_FILE | ACTION_STORE,
    /* serial, MAC, no file       */ ACTION_CREATE,
    /* serial, MAC, file          */ ACTION_COMPARE,
};

struct SysInfoRun {
  HANDLE hFlash;
  HANDLE hSysFile;               // the system-information file while open
  WCHAR szFoundName[MAX_PATH];   // first match of SYSINFO_PATTERN
  bool bTocRead;                 // the stage started from the TOC in NAND, not the default
  bool bMacFileConsumed;         // the MAC address file is to go at the stage's end
  bool bTocWriteFailed;          // a TOC write of the stage did not store what it was given
};

BootCfg& Cfg() { return *g_State.g_pBootCfg; }

// The six octets as they lie in the record, in printing order.
MacBytes MacOf(const BootCfg& cfg) {
  MacBytes mac;
  memcpy(mac.b, cfg.MacAddress, sizeof(mac.b));
  return mac;
}

bool SameMac(const MacBytes& a, const MacBytes& b) { return memcmp(a.b, b.b, sizeof(a.b)) == 0; }

bool SerialPresent(const BootCfg& cfg) {
  for (SIZE_T i = 0; i < COUNT_OF(cfg.SerialNumber); ++i)
    if (cfg.SerialNumber[i] != 0) return true;
  return false;
}

bool MacPresent(const BootCfg& cfg) {
  for (SIZE_T i = 0; i < COUNT_OF(cfg.MacAddress); ++i)
    if (cfg.MacAddress[i] != 0) return true;
  return false;
}

void LogSerialBytes(const BootCfg& cfg) {
  for (SIZE_T i = 0; i < COUNT_OF(cfg.SerialNumber); ++i) {
    const BYTE b = cfg.SerialNumber[i];
    DbgLog(TEXT("%x"), b);
  }
  DbgLog(TEXT("\r\n"));
}

void CloseSysFile(SysInfoRun& run) {
  if (run.hSysFile == INVALID_HANDLE_VALUE) return;
  CloseHandle(run.hSysFile);
  run.hSysFile = INVALID_HANDLE_VALUE;
}

// Writes g_TOC and reads it back; *pbStored tells whether NAND took it. false when the read-back
// leaves no accepted TOC in g_TOC: acting on it then would spread a lost identity into the
// files. A write refused before NAND was touched leaves the TOC in NAND, read back, to go on with.
bool StoreTOC(SysInfoRun& run, bool* pbStored) {
  const BOOL bWritten = TOC_Write(run.hFlash);
  const BOOL bRead = TOC_Read(run.hFlash);
  if (pbStored != NULL) *pbStored = bWritten != 0;
  if (!bWritten) run.bTocWriteFailed = true;
  if (!bRead) {
    DbgLog(TEXT("[TeskShell]CheckSystemInfo: TOC store fail \r\n"));
    return false;
  }
  if (!bWritten) DbgLog(TEXT("[TeskShell]CheckSystemInfo: TOC_Write fail. So go on with the TOC read back \r\n"));
  return true;
}

// A serial byte as a name character: 0-9 as digits and 10-15 as "A"-"F", which the name-to-TOC
// rule reads back to the same values (48 + value would give ":" to "?", which FAT refuses).
// Other values keep 48 + value: no character reads them back.
char SerialCharacter(BYTE value) {
  if (value >= 10 && value <= 15) return static_cast<char>('A' + (value - 10));
  return static_cast<char>(static_cast<BYTE>('0' + value));
}

// "\NAND\K3_" + the ten digit bytes as characters + ".sys".
void BuildSysInfoPath(WCHAR (&szPath)[MAX_PATH]) {
  char szDigits[SERIAL_DIGITS + 1] = {0};
  for (DWORD i = 0; i < SERIAL_DIGITS; ++i) szDigits[i] = SerialCharacter(Cfg().SerialNumber[SERIAL_DIGIT_FIRST + i]);
  char szName[MAX_PATH] = {0};
  const SIZE_T len = NFormat(szName, MAX_PATH, "\\NAND\\K3_%s.sys", szDigits);
  PathClear(szPath);
  for (SIZE_T i = 0; i < len; ++i) szPath[i] = static_cast<WCHAR>(static_cast<BYTE>(szName[i]));
}

// Keeps the name of the first match of SYSINFO_PATTERN.
bool FindSysInfoName(SysInfoRun& run) {
  WIN32_FIND_DATA fd;
  HANDLE hFind = FindFirstFile(SYSINFO_PATTERN, &fd);
  if (hFind == INVALID_HANDLE_VALUE) {
    DbgLog(TEXT("[TeskShell]CheckSystemInfo: FindFirstFile %s fail \r\n"), SYSINFO_PATTERN);
    return false;
  }
  const bool bNamed = PathSet(run.szFoundName, fd.cFileName);
  FindClose(hFind);
  return bNamed;
}

// "\NAND\" + the found name.
bool FoundSysInfoPath(const SysInfoRun& run, WCHAR (&szPath)[MAX_PATH]) {
  if (PathSet(szPath, SYSINFO_FOLDER) && PathAppend(szPath, run.szFoundName)) return true;
  DbgLog(TEXT("[TeskShell]CheckSystemInfo: path too long %s \r\n"), run.szFoundName);
  return false;
}

WCHAR LowerAscii(WCHAR c) { return c >= TEXT('A') && c <= TEXT('Z') ? static_cast<WCHAR>(c - TEXT('A') + TEXT('a')) : c; }

// The first n code units of a and b, ASCII letters without regard to case; a terminator
// counts, so n past the end of both compares whole strings.
bool EqualNoCase(const WCHAR* a, const WCHAR* b, SIZE_T n) {
  for (SIZE_T i = 0; i < n; ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
    if (a[i] == 0) return true;
  }
  return true;
}

int HexDigitValue(WCHAR c) {
  if (c >= TEXT('0') && c <= TEXT('9')) return c - TEXT('0');
  if (c >= TEXT('a') && c <= TEXT('f')) return c - TEXT('a') + 10;
  if (c >= TEXT('A') && c <= TEXT('F')) return c - TEXT('A') + 10;
  return -1;
}

// ---- MAC address file --------------------------------------------------------------------

bool CreateSysInfoFile(SysInfoRun& run);
// How a compare ended: the file holds the TOC's address (or was given it), no path reaches the
// file, or it could not be opened or read.
enum CompareOutcome { COMPARE_DONE, COMPARE_NO_PATH, COMPARE_FAILED };
CompareOutcome CompareSysInfo(SysInfoRun& run);
void KeepIdentityBeforeWrite();

// A multicast or broadcast address (low bit of the first byte) or all zero is no address of a
// device: written into the TOC it would replace the device's own, and all zero reads as none.
BOOL IsDeviceMac(const BYTE* mac) {
  if ((mac[0] & 0x01) != 0) return 0;
  for (DWORD i = 0; i < MAC_ADDRESS_BYTES; ++i)
    if (mac[i] != 0) return 1;
  return 0;
}

// false when the check must end here. The file is only marked consumed: it goes at the stage's
// end (DeleteMacAddressFile), so that a later TOC write of this boot that is cut applies it
// again at the next boot.
bool ApplyMacAddressFile(SysInfoRun& run) {
  if (FileExists(MAC_FILE) != 1) return true;
  DbgLog(TEXT("There is New Mac Address File. So update TOC \r\n"));
  HANDLE hMac = CreateFile(MAC_FILE, GENERIC_READ, 0, NULL, OPEN_ALWAYS, 0, NULL);
  if (hMac == INVALID_HANDLE_VALUE) {
    DbgLog(TEXT("CreateFile K3MacAddr fail \r\n"));
    return true;
  }
  MacBytes mac;
  memset(&mac, 0, sizeof(mac));
  DWORD dwRead = 0;
  bool bGoOn = true;
  bool bConsumed = true;
  if (!ReadFile(hMac, mac.b, DWORD(sizeof(mac.b)), &dwRead, NULL)) {
    DbgLog(TEXT("ReadFile K3MacAddr File fail \r\n"));
  } else if (!IsDeviceMac(mac.b)) {
    DbgLog(TEXT("[TeskShell] K3MacAddr %x:%x:%x:%x:%x:%x is not a device address. So it is not applied \r\n"),
           mac.b[0], mac.b[1], mac.b[2], mac.b[3], mac.b[4], mac.b[5]);
  } else {
    const MacBytes old = MacOf(Cfg());
    DbgLog(TEXT("MAC Change: %x:%x:%x:%x:%x:%x => "), old[0], old[1], old[2], old[3], old[4], old[5]);
    memcpy(Cfg().MacAddress, mac.b, sizeof(mac.b));
    DbgLog(TEXT("%x:%x:%x:%x:%x:%x \r\n"), mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    Cfg().SysInfoMarker = FLAG_ON;
    if (run.bTocRead) KeepIdentityBeforeWrite();
    bGoOn = StoreTOC(run, &bConsumed);  // an address in no TOC yet stays for a later boot
  }
  CloseHandle(hMac);
  run.bMacFileConsumed = bConsumed;
  return bGoOn;
}

// Only once no TOC write of the stage failed after the address went in: else the TOC in NAND
// may be gone (erased, not written again), and the file is all that still holds the address.
void DeleteMacAddressFile(const SysInfoRun& run) {
  if (!run.bMacFileConsumed || run.bTocWriteFailed) return;
  DeleteFile(MAC_FILE);
  RemoveDirectory(MAC_FOLDER);
}

// ---- the system-information file ---------------------------------------------------------

bool OpenSysFile(SysInfoRun& run, const WCHAR* path, DWORD access) {
  run.hSysFile = CreateFile(path, access, 0, NULL, OPEN_ALWAYS, 0, NULL);
  if (run.hSysFile != INVALID_HANDLE_VALUE) return true;
  DbgLog(TEXT("CreateFile Sys Info File fail \r\n"));
  return false;
}

bool ReadSysMac(SysInfoRun& run, BYTE* dest) {
  DWORD dwRead = 0;
  if (ReadFile(run.hSysFile, dest, MAC_ADDRESS_BYTES, &dwRead, NULL)) return true;
  DbgLog(TEXT("ReadFile Sys Info File fail \r\n"));
  return false;
}

// Writes the six bytes at the file's start; a short write counts as a failed one.
void WriteSysMac(SysInfoRun& run, const MacBytes& mac) {
  DWORD dwWritten = 0;
  if (SetFilePointer(run.hSysFile, 0, NULL, FILE_BEGIN) == INVALID_SET_FILE_POINTER ||
      !WriteFile(run.hSysFile, mac.b, DWORD(sizeof(mac.b)), &dwWritten, NULL) ||
      dwWritten != sizeof(mac.b))
    DbgLog(TEXT("WriteFile Sys Info File fail \r\n"));
}

// ---- actions of the decision table -------------------------------------------------------

bool CreateSysInfo(SysInfoRun& run) {
  DbgLog(TEXT("Sys info is not exist. But SN and MAC is exist in TOC \r\n"));
  return CreateSysInfoFile(run);
}

// The file named by the TOC's serial digits, holding its MAC address.
bool CreateSysInfoFile(SysInfoRun& run) {
  WCHAR szPath[MAX_PATH];
  BuildSysInfoPath(szPath);
  DbgLog(TEXT("Sys Info Path %s \r\n"), szPath);
  if (!OpenSysFile(run, szPath, GENERIC_READ | GENERIC_WRITE)) return false;
  WriteSysMac(run, MacOf(Cfg()));
  return true;
}

bool FoundSysInfo(SysInfoRun& run) {
  DbgLog(TEXT("SN or MAC is not exist in TOC. But sys info is exist \r\n"));
  return FindSysInfoName(run);
}

bool SerialFromName(SysInfoRun& run) {
  const WCHAR* pszName = run.szFoundName;
  while (*pszName != 0 && *pszName != TEXT('_')) ++pszName;
  if (*pszName == TEXT('_')) ++pszName;
  for (DWORD i = 0; i < SERIAL_DIGITS && pszName[i] != 0; ++i) {
    const int value = HexDigitValue(pszName[i]);
    if (value >= 0) Cfg().SerialNumber[SERIAL_DIGIT_FIRST + i] = static_cast<BYTE>(value);
  }
  DbgLog(TEXT("Serial Number from Sys Info File \r\n"));
  LogSerialBytes(Cfg());
  return true;
}

bool MacFromFile(SysInfoRun& run) {
  WCHAR szPath[MAX_PATH];
  if (!FoundSysInfoPath(run, szPath)) return false;
  DbgLog(TEXT("Sys File Name: %s \r\n"), szPath);
  if (!OpenSysFile(run, szPath, GENERIC_READ)) return false;
  if (!ReadSysMac(run, reinterpret_cast<BYTE*>(Cfg().MacAddress))) return false;
  const MacBytes mac = MacOf(Cfg());
  DbgLog(TEXT("MAC address from Sys Info File: %x:%x:%x:%x:%x:%x\r\n"), mac[0], mac[1], mac[2], mac[3],
         mac[4], mac[5]);
  Cfg().SysInfoMarker = FLAG_ON;
  return true;
}

bool StoreSysInfo(SysInfoRun& run) {
  const bool bGoOn = StoreTOC(run, NULL);
  CloseSysFile(run);
  return bGoOn;
}

CompareOutcome CompareSysInfo(SysInfoRun& run) {
  WCHAR szPath[MAX_PATH];
  if (!FindSysInfoName(run)) return COMPARE_FAILED;
  if (!FoundSysInfoPath(run, szPath)) return COMPARE_NO_PATH;
  DbgLog(TEXT("Sys File Name: %s \r\n"), szPath);
  if (!OpenSysFile(run, szPath, GENERIC_READ | GENERIC_WRITE)) return COMPARE_FAILED;
  MacBytes fileMac;
  memset(&fileMac, 0, sizeof(fileMac));
  if (!ReadSysMac(run, fileMac.b)) return COMPARE_FAILED;
  const MacBytes tocMac = MacOf(Cfg());
  if (SameMac(fileMac, tocMac)) return COMPARE_DONE;

  DbgLog(TEXT("MAC address is not match!!! \r\n"));
  WCHAR szTocPath[MAX_PATH];
  BuildSysInfoPath(szTocPath);
  DbgLog(TEXT("Sys Info Path %s \r\n"), szTocPath);  // the file keeps its own name
  WriteSysMac(run, tocMac);
  return COMPARE_DONE;
}

void Reconcile(SysInfoRun& run, bool bSerial, bool bMac, bool bFile) {
  const unsigned actions = DECISION_TABLE[DecisionIndex(bSerial, bMac, bFile)];
  if (actions & ACTION_NOTHING_TO_RESTORE) {
    DbgLog(TEXT("SN or MAC is not exist in TOC. And sys info is not exist either \r\n"));
    return;
  }
  if ((actions & ACTION_CREATE) && !CreateSysInfo(run)) return;
  if ((actions & ACTION_FOUND) && !FoundSysInfo(run)) return;
  if ((actions & ACTION_SERIAL_FROM_NAME) && !SerialFromName(run)) return;
  if ((actions & ACTION_MAC_FROM_FILE) && !MacFromFile(run)) return;
  // The file takes the TOC's MAC address before the store, not after it: a store cut between
  // its erase and its program would have the next boot take the file's old address. A file no
  // path reaches gives no boot an address, so the store goes on without it.
  if ((actions & ACTION_STORE) && (actions & ACTION_COMPARE)) {
    if (CompareSysInfo(run) == COMPARE_FAILED) return;
    CloseSysFile(run);
  }
  if ((actions & ACTION_STORE) && !StoreSysInfo(run)) return;
  if (actions & ACTION_COMPARE) CompareSysInfo(run);
}

// A TOC write that erases the page and is cut before the new one goes in leaves no TOC: the
// identity then lives on only in the system-information file, which must hold it by then, as
// the next boot reads it back: the serial number from its name, the MAC address from its
// content. A part of an identity is kept so too: a serial number alone in a file of six zero
// bytes, a MAC address alone in "K3_0000000000.sys".
void KeepIdentityBeforeWrite() {
  const bool bSerial = SerialPresent(Cfg());
  const bool bMac = MacPresent(Cfg());
  if (!bSerial && !bMac) return;
  SysInfoRun run;
  memset(&run, 0, sizeof(run));
  run.hFlash = INVALID_HANDLE_VALUE;
  run.hSysFile = INVALID_HANDLE_VALUE;
  if (FileExists(SYSINFO_PATTERN) != 1) {
    DbgLog(TEXT("[TeskShell] Sys info is not exist. So create it before TOC_Write \r\n"));
    (void)CreateSysInfoFile(run);
  } else if (bMac) {
    DbgLog(TEXT("[TeskShell] Sys info is exist. So compare it before TOC_Write \r\n"));
    (void)CompareSysInfo(run);
  }
  CloseSysFile(run);
}

}  // namespace

void SaveIdentityBeforeTOCWrite() {
  if (g_State.g_pBootCfg != NULL) KeepIdentityBeforeWrite();
}

BOOL IsSysInfoFileName(LPCWSTR folder, LPCWSTR name) {
  static const WCHAR NAME_START[] = TEXT("k3_");
  static const WCHAR NAME_END[] = TEXT(".sys");
  const SIZE_T startLen = WLen(NAME_START);
  const SIZE_T endLen = WLen(NAME_END);
  const SIZE_T nameLen = WLen(name);
  if (!EqualNoCase(folder, SYSINFO_FOLDER, WLen(SYSINFO_FOLDER) + 1)) return 0;
  if (nameLen < startLen + endLen) return 0;
  return EqualNoCase(name, NAME_START, startLen) && EqualNoCase(name + nameLen - endLen, NAME_END, endLen) ? 1 : 0;
}

void CheckSystemInfo() {
  SysInfoRun run;
  memset(&run, 0, sizeof(run));
  run.hSysFile = INVALID_HANDLE_VALUE;
  run.hFlash = CreateFile(FLASH_DEVICE_NAME, GENERIC_READ | GENERIC_WRITE, 0, NULL,
                          OPEN_EXISTING, 0, NULL);
  if (run.hFlash == INVALID_HANDLE_VALUE) {
    DbgLog(TEXT("[TeskShell]CheckSystemInfo: CreateFile DSK1 fail \r\n"));
    return;
  }
  run.bTocRead = TOC_Read(run.hFlash) != 0;
  if (!run.bTocRead) {
    DbgLog(TEXT("[TeskShell]CheckSystemInfo: TOC_Read fail. So Initialize TOC \r\n"));
    TOC_Init();
  }

  if (ApplyMacAddressFile(run)) {
    DbgLog(TEXT("Device Serial \r\n"));
    LogSerialBytes(Cfg());
    const bool bSerial = SerialPresent(Cfg());
    if (bSerial)
      DbgLog(TEXT("Serial Number is exist in TOC \r\n"));
    else
      DbgLog(TEXT("Serial Number is not exist in TOC \r\n"));
    const MacBytes mac = MacOf(Cfg());
    DbgLog(TEXT("MAC address: %x:%x:%x:%x:%x:%x\r\n"), mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    const bool bMac = MacPresent(Cfg());
    if (bMac)
      DbgLog(TEXT("MAC is exist in TOC \r\n"));
    else
      DbgLog(TEXT("MAC is not exist in TOC \r\n"));
    const bool bFile = FileExists(SYSINFO_PATTERN) == 1;
    Reconcile(run, bSerial, bMac, bFile);
  }

  CloseSysFile(run);
  DeleteMacAddressFile(run);
  CloseHandle(run.hFlash);
}
