// The shell calls each system function through its __imp_ pointer, as mingw-w64 compiles a call
// of an imported function. Here the pointers of the calls that may name a device, or that the
// device model records rather than performs, are defined to hold the Win32 layer's routes; the
// linker then takes these slots and leaves the import library's. Nothing else of the shell
// changes.
// No windows.h here: it declares the same names as imports.
extern "C" {
void TeskRoute_CreateFileW();
void TeskRoute_CloseHandle();
void TeskRoute_DeviceIoControl();
void TeskRoute_CreateProcessW();
void TeskRoute_PlaySoundW();
void TeskRoute_Sleep();
void TeskRoute_GetLocalTime();
void TeskRoute_OutputDebugStringW();

void* __imp_CreateFileW = reinterpret_cast<void*>(&TeskRoute_CreateFileW);
void* __imp_CloseHandle = reinterpret_cast<void*>(&TeskRoute_CloseHandle);
void* __imp_DeviceIoControl = reinterpret_cast<void*>(&TeskRoute_DeviceIoControl);
void* __imp_CreateProcessW = reinterpret_cast<void*>(&TeskRoute_CreateProcessW);
void* __imp_PlaySoundW = reinterpret_cast<void*>(&TeskRoute_PlaySoundW);
void* __imp_Sleep = reinterpret_cast<void*>(&TeskRoute_Sleep);
void* __imp_GetLocalTime = reinterpret_cast<void*>(&TeskRoute_GetLocalTime);
void* __imp_OutputDebugStringW = reinterpret_cast<void*>(&TeskRoute_OutputDebugStringW);
}
