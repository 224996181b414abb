// Power and peripheral driver controls.
#include "common/common.h"
#include "startup/startup.h"

namespace {

// The three power-driver settings share one open, send, close pattern; no attributes on open.
HANDLE OpenPowerDriver() {
  HANDLE hPower = CreateFile(POWER_DEVICE_NAME, GENERIC_READ | GENERIC_WRITE, 0, NULL,
                             OPEN_EXISTING, 0, NULL);
  // Only the log line is added here. The invalid handle still goes back, so each caller has to
  // test it before use.
  if (hPower == INVALID_HANDLE_VALUE) DbgLog(TEXT("[TESKSHELL] CreateFile PWR fail \r\n"));
  return hPower;
}

}  // namespace

// The two controls are separate requests on one handle. When the reset is refused, the power
// control has already been accepted and is not undone, so 0 does not mean that the peripheral was
// left as it was.
BOOL PeripheralControl(LONG device, LONG control) {
  StdPrint("device = %xh, control = %xh\r\n", device, control);
  HANDLE hPcd = CreateFile(PERIPHERAL_DEVICE_NAME, GENERIC_READ | GENERIC_WRITE, 0, NULL,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
  if (hPcd == INVALID_HANDLE_VALUE) return 0;

  // The control fills the low byte and the device sits above it: device 14 with control 1 goes out
  // as 0x0E01. A control above 0xFF would run into the device bits.
  DWORD dwPower = (DWORD(device) << 8) | DWORD(control);
  if (!DeviceIoControl(hPcd, PCD_IOCTL_POWER_CONTROL, &dwPower, sizeof(dwPower), NULL, 0,
                       NULL, NULL)) {
    StdPrint("deviceio POWER control fail\r\n");
    CloseHandle(hPcd);
    return 0;
  }
  // The reset word is the bare device number, not shifted: device 14 goes out as 0x0E.
  DWORD dwReset = DWORD(device);
  if (!DeviceIoControl(hPcd, PCD_IOCTL_RESET_CONTROL, &dwReset, sizeof(dwReset), NULL, 0,
                       NULL, NULL)) {
    StdPrint("deviceio RESET control fail\r\n");
    CloseHandle(hPcd);
    return 0;
  }
  CloseHandle(hPcd);
  return 1;
}

void SetOSUpdateMode(DWORD on) {
  // Any non-zero argument becomes UPDATE_MODE_ON, so callers can pass 1 without knowing the
  // driver's word.
  DWORD dwMode = on != 0 ? UPDATE_MODE_ON : 0;
  DWORD dwReturned = 0;
  HANDLE hPower = OpenPowerDriver();
  if (hPower == INVALID_HANDLE_VALUE) return;
  if (!DeviceIoControl(hPower, SET_OS_UPDATE_MODE, &dwMode, sizeof(dwMode), NULL, 0,
                       &dwReturned, NULL))
    DbgLog(TEXT("[TESKSHELL] DeviceIoControl PWR SET_OS_UPDATE_MODE fail \r\n"));
  CloseHandle(hPower);
}

// The local byte starts from the current global value, so a control that succeeds without writing
// the byte stores the same value back.
void GetBootKeyStatus() {
  // Read into a local byte so a refused control cannot leave a partial answer behind.
  BYTE bStatus = g_State.g_bBootKeyStat;
  DWORD dwReturned = 0;
  HANDLE hPower = OpenPowerDriver();
  if (hPower == INVALID_HANDLE_VALUE) return;
  if (DeviceIoControl(hPower, PWR_IOCTL_GET_BOOT_KEY_STATUS, NULL, 0, &bStatus,
                      sizeof(bStatus), &dwReturned, NULL))
    g_State.g_bBootKeyStat = bStatus;
  else
    DbgLog(TEXT("[TESKSHELL] DeviceIoControl PWR PWR_IOCTL_GET_BOOT_KEY_STATUS fail \r\n"));
  CloseHandle(hPower);
}

void SetAppExecuteFlag(DWORD flag) {
  DWORD dwFlag = flag;
  DWORD dwReturned = 0;
  HANDLE hPower = OpenPowerDriver();
  if (hPower == INVALID_HANDLE_VALUE) return;
  if (!DeviceIoControl(hPower, SET_APP_EXECUTE_FLAG, &dwFlag, sizeof(dwFlag), NULL, 0,
                       &dwReturned, NULL))
    DbgLog(TEXT("[TESKSHELL] DeviceIoControl PWR SET_APP_EXECUTE_FLAG fail \r\n"));
  CloseHandle(hPower);
}

void RequestReboot() {
  // This open passes FILE_ATTRIBUTE_NORMAL and fails without a log line, unlike OpenPowerDriver.
  HANDLE hPower = CreateFile(POWER_DEVICE_NAME, GENERIC_READ | GENERIC_WRITE, 0, NULL,
                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
  if (hPower == INVALID_HANDLE_VALUE) return;
  DWORD dwRestart = 1;
  // The result is not looked at: the caller carries on in the same way whether or not the driver
  // took the request.
  DeviceIoControl(hPower, PWR_IOCTL_REQUEST_REBOOT, &dwRestart, sizeof(dwRestart), NULL, 0,
                  NULL, NULL);
  CloseHandle(hPower);
}
