#pragma once
// Owners for Win32 handles, so no code path closes one by hand.
#include <windows.h>

#include <memory>
#include <type_traits>

namespace platform::win {

// Kernel objects: files, processes, threads. Both null and INVALID_HANDLE_VALUE mean none.
struct HandleCloser {
  void operator()(HANDLE h) const {
    if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};
using ScopedHandle = std::unique_ptr<void, HandleCloser>;

struct IconDestroyer {
  void operator()(HICON h) const { DestroyIcon(h); }
};
using ScopedIcon = std::unique_ptr<std::remove_pointer_t<HICON>, IconDestroyer>;

struct MenuDestroyer {
  void operator()(HMENU h) const { DestroyMenu(h); }
};
using ScopedMenu = std::unique_ptr<std::remove_pointer_t<HMENU>, MenuDestroyer>;

struct WindowDestroyer {
  void operator()(HWND h) const { DestroyWindow(h); }
};
using ScopedWindow = std::unique_ptr<std::remove_pointer_t<HWND>, WindowDestroyer>;

// A registered window class, unregistered when the owner goes.
class ScopedWindowClass {
 public:
  ScopedWindowClass() = default;
  ScopedWindowClass(const wchar_t* name, HINSTANCE instance) : name_(name), instance_(instance) {}
  ScopedWindowClass(const ScopedWindowClass&) = delete;
  ScopedWindowClass& operator=(const ScopedWindowClass&) = delete;
  ~ScopedWindowClass() {
    if (name_) UnregisterClassW(name_, instance_);
  }

 private:
  const wchar_t* name_ = nullptr;
  HINSTANCE instance_ = nullptr;
};

}  // namespace platform::win
