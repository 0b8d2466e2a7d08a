#pragma once
// UTF-8 <-> UTF-16 and Win32 error texts, for the Windows implementations only.
#include <windows.h>

#include <string>

#include "common/error.h"

namespace tavrin::platform::win {

std::wstring widen(std::string_view s);
std::string narrow(std::wstring_view s);
// "<what>: <system message>" for a Win32 error code.
common::Error lastError(std::string_view what, DWORD code = GetLastError());

}  // namespace tavrin::platform::win