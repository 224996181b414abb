// platform-probe.exe DEVICE DRIVE: the probe on the system's own file calls, on DRIVE (the
// arguments of tesk-win32.exe, so that scripts/boot-win32.sh runs either; DEVICE is not used).
#include <cstdio>
#include <string>

#include "platform/platform.h"
#include "probe/probe.h"

int wmain(int argc, wchar_t** argv) {
  const std::wstring root = std::wstring(argc > 2 ? argv[2] : L"D:") + L"\\";
  if (!SetCurrentDirectoryW(root.c_str())) {
    std::fprintf(stderr, "platform-probe: drive not there (error %lu)\n", GetLastError());
    return 3;
  }
  RunPlatformProbe([](const char* text) { std::printf("%s\n", text); });
  return 0;
}
