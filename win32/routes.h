// The Win32 layer under the shell: the calls that name a device (DSK1:, PWR1:, PCD1:, BRL1:,
// the store) reach the device model in this process, everything else reaches the system.
#pragma once

#include <string>
#include <string_view>

#include "platform/platform.h"

namespace win32 {

// UTF-16 of a system wide text (WCHAR is wchar_t here, two bytes like char16_t).
std::u16string U16(const wchar_t* s);
std::wstring Wide(std::u16string_view s);

}  // namespace win32
