// The start-up sequence, the program's entry, and the controls it sends to the power driver
// "PWR1:" and the peripheral driver "PCD1:". Each control opens its driver, sends, and closes it
// again, so the drivers see the controls in the order the sequence makes them.
#pragma once

#include "platform/platform.h"

const WCHAR POWER_DEVICE_NAME[] = TEXT("PWR1:");
const WCHAR PERIPHERAL_DEVICE_NAME[] = TEXT("PCD1:");

// Power driver controls.
const DWORD PWR_IOCTL_GET_BOOT_KEY_STATUS = 0x235;  // out: 1 byte, the boot key status
const DWORD PWR_IOCTL_REQUEST_REBOOT = 0x237;       // in: the word 1
const DWORD SET_APP_EXECUTE_FLAG = 0x305;           // in: FLAG_ON or 0
const DWORD SET_OS_UPDATE_MODE = 0x415;             // in: UPDATE_MODE_ON or 0

// Peripheral driver controls.
const DWORD PCD_IOCTL_POWER_CONTROL = 0x4E4C;  // in: (device << 8) | control
const DWORD PCD_IOCTL_RESET_CONTROL = 0x4E54;  // in: device

// The names the update folder "\flashdisk\R718C-Update" takes for its removal, in the order they
// are tried. None is longer than the folder's own path, so every path that fits under the
// folder fits under them, and no detection looks there.
const WCHAR UPDATE_FOLDER_ASIDE_FIRST[] = TEXT("\\flashdisk\\R718C-Del.1");
const WCHAR UPDATE_FOLDER_ASIDE_SECOND[] = TEXT("\\flashdisk\\R718C-Del.2");
// The name earlier shells set the folder aside under. Four characters longer than the folder.
const WCHAR UPDATE_FOLDER_ASIDE_OLD[] = TEXT("\\flashdisk\\R718C-Update.del");
// Where a removal in place, with both names taken, first hides the package inside the folder.
const WCHAR APP_PACKAGE_HIDDEN[] = TEXT("\\flashdisk\\R718C-Update\\APP_DEL");

// Boot key status that asks for the factory function test program.
const BYTE BOOT_KEY_FUNCTION_TEST = 0x10;

// The program's entry: one boot. Always 0.
int TeskShellMain();

// 1 when the file opens for reading as an existing file with no sharing (closed at once).
TESK_NODISCARD BOOL IsFileOpenable(LPCWSTR path);
// Starts a program; 1 when the process was created. Fills g_State.g_ProcInfo.
TESK_NODISCARD BOOL LaunchProgram(LPCWSTR path, LPWSTR cmdLine);

// Removes what an earlier boot set aside and did not finish removing, under any of the aside
// names, folder or plain file. What cannot be removed stays there.
void RemoveLeftoverUpdateFolders();
// Empties and removes the update folder, on every boot. A part of the package is never left
// where detection looks: the folder is renamed aside before anything in it is deleted, or, when
// both aside names are refused, the package is hidden inside it first; a package that cannot be
// hidden is kept whole.
void RemoveUpdateFolder();

// Power control, then reset control, of one peripheral. 1 when both were accepted.
BOOL PeripheralControl(LONG device, LONG control);
// Non-zero enters the OS update mode, 0 leaves it.
void SetOSUpdateMode(DWORD on);
// Asks the power driver to restart the device; does not wait for it.
void RequestReboot();
// Reads the boot key status into g_State.g_bBootKeyStat; unchanged when it cannot be read.
void GetBootKeyStatus();
// Tells the power driver whether the main application was started (FLAG_ON) or not (0).
void SetAppExecuteFlag(DWORD flag);
