// The start-up sequence: one fixed run of the stages at every boot, ending with the launch.
#include "appupdate/appupdate.h"
#include "common/common.h"
#include "identity/identity.h"
#include "osupdate/osupdate.h"
#include "startup/startup.h"
#include "storage/storage.h"

namespace {

const WCHAR FUNCTION_TEST_PROGRAM[] = TEXT("\\windows\\R718CFunctionTest.exe");
const WCHAR MAIN_APPLICATION[] = TEXT("\\NAND\\APPS\\LumTask.exe");
const WCHAR SOUND_UPDATE_START[] = TEXT("\\windows\\update_start.wav");
const WCHAR SOUND_UPDATE_FAIL[] = TEXT("\\windows\\updatefail.wav");
const WCHAR SOUND_SUCCESS[] = TEXT("\\windows\\success.wav");
const WCHAR SOUND_REBOOT[] = TEXT("\\windows\\reboot.wav");

// The array order is the power-up order. With a wait between neighbours only, three entries cost
// two waits, 400 ms in all.
const LONG START_PERIPHERALS[] = {14, 13, 15};
const LONG PERIPHERAL_NOT_LAUNCHED = 9;  // powered when the main application does not run
const LONG CONTROL_ON = 1;
const DWORD PERIPHERAL_WAIT_MS = 200;
const DWORD REBOOT_WAIT_MS = 1000;
// Two loops share this count. The search for the function test program makes its 20 tries without
// a pause, while the main application loop sleeps 100 ms after each miss and so waits about 2
// seconds before it gives up.
const int PROGRAM_TRIES = 20;
const DWORD APPLICATION_RETRY_MS = 100;

// What one run of the sequence remembers between its steps.
struct BootRun {
  // Set as soon as an image was found and the update mode entered, whatever the write then gives.
  // ContentStep reads it so as not to enter the mode and play the start sound a second time.
  bool bSystemUpdateStarted;
  bool bSystemImageWritten;
  // The failure sound has already been played when this is set, so SystemUpdateOutcome plays
  // neither a success sound nor a second failure sound.
  bool bContentUpdateFailed;
  // Stays 0 unless the main application's process was created, so running out of tries and a
  // failed launch are reported to the power driver alike.
  DWORD dwAppStartedFlag;
  WCHAR szPath[MAX_PATH];
};

// Fixed paths fit by construction, so copying one cannot be refused.
template <SIZE_T N>
void SetFixedPath(WCHAR (&dst)[MAX_PATH], const WCHAR (&src)[N]) {
  // N counts the terminator. A path longer than MAX_PATH gives the array a negative size, which
  // stops the build instead of failing on the device.
  typedef char FitsMaxPath[N <= MAX_PATH ? 1 : -1];
  (void)sizeof(FitsMaxPath);
  (void)PathSet(dst, src);
}

// Plays synchronously; whether the sound could be played changes nothing.
void PlayWave(LPCWSTR path) { PlaySound(path, NULL, 0); }

SYSTEMTIME Now() {
  SYSTEMTIME st;
  memset(&st, 0, sizeof(st));
  GetLocalTime(&st);
  return st;
}

void PowerUpPeripherals() {
  for (SIZE_T i = 0; i < COUNT_OF(START_PERIPHERALS); ++i) {
    if (i != 0) Sleep(PERIPHERAL_WAIT_MS);
    PeripheralControl(START_PERIPHERALS[i], CONTROL_ON);
  }
}

void SystemImageStep(BootRun& run) {
  // Only the exact result 1 starts an update. Any other value leaves the run untouched, and
  // SystemUpdateOutcome then does nothing.
  if (IsExistImageFile(MEDIA_FLASHDISK) != 1) return;
  // The mode is entered before the image is written and stays on through the content step and the
  // outcome. TeskShellMain leaves it with SetOSUpdateMode(0).
  SetOSUpdateMode(1);
  PlayWave(SOUND_UPDATE_START);
  run.bSystemUpdateStarted = true;
  run.bSystemImageWritten = UpdateSystemImage(MEDIA_FLASHDISK) != 0;
}

void ContentStep(BootRun& run) {
  if (IsExistAPPS(MEDIA_FLASHDISK) == 0) return;
  if (!run.bSystemUpdateStarted) {
    SetOSUpdateMode(1);
    PlayWave(SOUND_UPDATE_START);
  }
  if (!CopyAPPFiles(MEDIA_FLASHDISK)) {
    PlayWave(SOUND_UPDATE_FAIL);
    run.bContentUpdateFailed = true;
  } else if (!run.bSystemUpdateStarted) {
    PlayWave(SOUND_SUCCESS);  // a system update sounds its own outcome later
  }
}

// The content result changes what is heard, not whether a restart follows. Image written but
// content failed: only the reboot sound, then the request. Image not written and content failed:
// silence, as ContentStep has already played the failure sound.
void SystemUpdateOutcome(const BootRun& run) {
  if (!run.bSystemUpdateStarted) return;
  if (run.bSystemImageWritten) {
    if (!run.bContentUpdateFailed) PlayWave(SOUND_SUCCESS);
    PlayWave(SOUND_REBOOT);
    Sleep(REBOOT_WAIT_MS);
    RequestReboot();
  } else if (!run.bContentUpdateFailed) {
    PlayWave(SOUND_UPDATE_FAIL);
  }
}

// 1 when the function test program was started: the run ends there.
bool RunFunctionTest(BootRun& run) {
  DbgLog(TEXT("[TeskShell] Check and Run ProductShell \r\n"));
  SetFixedPath(run.szPath, FUNCTION_TEST_PROGRAM);
  bool bPresent = false;
  for (int i = 0; i < PROGRAM_TRIES && !bPresent; ++i) bPresent = FileExists(run.szPath) != 0;
  if (!bPresent) return false;

  // Powered before the launch here, but only after a failed start in TeskShellMain. If this launch
  // fails and the main application does not start either, the control is sent twice.
  PeripheralControl(PERIPHERAL_NOT_LAUNCHED, CONTROL_ON);
  const SYSTEMTIME st = Now();
  DbgLog(TEXT("Run ProductShell %.2d:%.2d:%.2d \r\n"), st.wHour, st.wMinute, st.wSecond);
  if (LaunchProgram(run.szPath, NULL)) return true;
  DbgLog(TEXT("Run ProductShell fail \r\n"));
  return false;
}

void RunMainApplication(BootRun& run) {
  SetFixedPath(run.szPath, MAIN_APPLICATION);
  for (int i = 0; i < PROGRAM_TRIES; ++i) {
    // The open asks for no sharing, so a file that is present but still held open elsewhere counts
    // as not ready and is tried again.
    if (IsFileOpenable(run.szPath)) {
      const SYSTEMTIME st = Now();
      DbgLog(TEXT("Run Application %.2d:%.2d:%.2d \r\n"), st.wHour, st.wMinute, st.wSecond);
      // The retries cover only the wait for the file. A launch that fails is not repeated, and the
      // flag is then 0.
      run.dwAppStartedFlag = LaunchProgram(run.szPath, NULL) ? FLAG_ON : 0;
      return;
    }
    Sleep(APPLICATION_RETRY_MS);
  }
}

}  // namespace

BOOL IsFileOpenable(LPCWSTR path) {
  HANDLE hFile = CreateFile(path, GENERIC_READ, 0, NULL, OPEN_EXISTING, 0, NULL);
  if (hFile == INVALID_HANDLE_VALUE) return 0;
  CloseHandle(hFile);
  return 1;
}

BOOL LaunchProgram(LPCWSTR path, LPWSTR cmdLine) {
  STARTUPINFO si;
  memset(&si, 0, sizeof(si));
  si.cb = sizeof(STARTUPINFO);
  // Cleared first so that values from an earlier launch do not linger when this one fails.
  memset(&g_State.g_ProcInfo, 0, sizeof(g_State.g_ProcInfo));
  return CreateProcess(path, cmdLine, NULL, NULL, FALSE, 0, NULL, NULL, &si,
                       &g_State.g_ProcInfo)
             ? 1
             : 0;
}

int TeskShellMain() {
  BootRun run;
  // Gives every flag its false start value. This works because BootRun holds plain data only; a
  // member with a constructor would need another way.
  memset(&run, 0, sizeof(run));

  PowerUpPeripherals();
  const SYSTEMTIME st = Now();
  DbgLog(TEXT("TeskShell Start %.2d:%.2d:%.2d \r\n"), st.wHour, st.wMinute, st.wSecond);

  // Runs before RemoveUpdateFolder, which needs a free aside name to rename the folder to.
  RemoveLeftoverUpdateFolders();
  SystemImageStep(run);
  ContentStep(run);
  // Must follow both update steps, since it takes away the package that ContentStep copies from.
  // It runs whether or not they succeeded.
  RemoveUpdateFolder();
  CheckSystemInfo();
  SystemUpdateOutcome(run);

  // Left on every run, after a restart request too: the device runs on until it restarts.
  SetOSUpdateMode(0);
  CheckBINFS();
  GetBootKeyStatus();
  DbgLog(TEXT("[TeskShell] BootKeyStat %d \r\n"), g_State.g_bBootKeyStat);

  // The key status is compared first, so the test program is not even searched for without that
  // key. Once it has started, the run ends here: the main application is not launched and no
  // execute flag is sent.
  if (g_State.g_bBootKeyStat == BOOT_KEY_FUNCTION_TEST && RunFunctionTest(run)) return 0;

  RunMainApplication(run);
  SetAppExecuteFlag(run.dwAppStartedFlag);
  if (run.dwAppStartedFlag != FLAG_ON) PeripheralControl(PERIPHERAL_NOT_LAUNCHED, CONTROL_ON);
  DbgLog(TEXT("TeskShell End \r\n"));
  return 0;
}
