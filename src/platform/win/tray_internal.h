#pragma once
// The Win32 kit with the shell call it makes, for tests that play a shell that answers badly.
#include <windows.h>
#include <shellapi.h>

#include <functional>
#include <memory>

#include "platform/tray.h"

namespace tavrin::platform {

// Shell_NotifyIconW: true when the shell reports success.
using ShellNotify = std::function<bool(DWORD message, NOTIFYICONDATAW* data)>;

std::unique_ptr<TrayKit> newWin32Tray(ShellNotify shell);

}  // namespace tavrin::platform
