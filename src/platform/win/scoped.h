#pragma once
// Owners for Win32 handles, so no code path closes one by hand.
#include <windows.h>
#include <objbase.h>
#include <wincred.h>
#include <winhttp.h>

#include <memory>
#include <type_traits>

namespace tavrin::platform::win {

// Kernel objects (files, processes, threads, mutexes, jobs, Toolhelp32 snapshots): CloseHandle;
// both null and INVALID_HANDLE_VALUE mean none.
struct HandleCloser {
  void operator()(HANDLE h) const {
    if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};
using ScopedHandle = std::unique_ptr<void, HandleCloser>;

// Closes now, for callers that must know whether the close worked (a file's delayed write
// errors can show only here); the owner is empty afterwards either way.
inline bool closeNow(ScopedHandle& h) { return CloseHandle(h.release()) != FALSE; }

// Folder searches (FindFirstFileExW): FindClose; both null and INVALID_HANDLE_VALUE mean none.
struct FindCloser {
  void operator()(HANDLE h) const {
    if (h && h != INVALID_HANDLE_VALUE) FindClose(h);
  }
};
using ScopedFind = std::unique_ptr<void, FindCloser>;

// Registry keys: RegCloseKey; null means none. Never give it a predefined key such as HKEY_CURRENT_USER.
struct KeyCloser {
  void operator()(HKEY k) const { RegCloseKey(k); }
};
using ScopedKey = std::unique_ptr<std::remove_pointer_t<HKEY>, KeyCloser>;

// WinHTTP sessions, connections and requests: WinHttpCloseHandle; null means none. Closing a
// request cancels what is pending on it.
struct InternetCloser {
  void operator()(HINTERNET h) const { WinHttpCloseHandle(h); }
};
using ScopedInternet = std::unique_ptr<void, InternetCloser>;

// A credential that CredReadW allocated: CredFree; null means none. Zeroing the secret first is
// the reader's job.
struct CredentialFreer {
  void operator()(PCREDENTIALW c) const { CredFree(c); }
};
using ScopedCredential = std::unique_ptr<CREDENTIALW, CredentialFreer>;

// Memory the system allocated with LocalAlloc for us (FORMAT_MESSAGE_ALLOCATE_BUFFER):
// LocalFree; null means none.
struct LocalFreer {
  void operator()(void* p) const { LocalFree(p); }
};
template <class T>
using ScopedLocal = std::unique_ptr<T, LocalFreer>;

// Memory the system allocated with CoTaskMemAlloc for us (SHGetKnownFolderPath): CoTaskMemFree;
// null means none.
struct CoTaskMemFreer {
  void operator()(void* p) const { CoTaskMemFree(p); }
};
template <class T>
using ScopedCoTaskMem = std::unique_ptr<T, CoTaskMemFreer>;

// An initialised PROC_THREAD_ATTRIBUTE_LIST: DeleteProcThreadAttributeList; null means none.
// It does not own the list's storage, which must outlive it.
struct AttributeListDeleter {
  void operator()(LPPROC_THREAD_ATTRIBUTE_LIST l) const { DeleteProcThreadAttributeList(l); }
};
using ScopedAttributeList = std::unique_ptr<std::remove_pointer_t<LPPROC_THREAD_ATTRIBUTE_LIST>, AttributeListDeleter>;

// Icons we created: DestroyIcon; null means none. Not for shared icons from LoadIcon.
struct IconDestroyer {
  void operator()(HICON h) const { DestroyIcon(h); }
};
using ScopedIcon = std::unique_ptr<std::remove_pointer_t<HICON>, IconDestroyer>;

// Menus: DestroyMenu, which also destroys the submenus; null means none.
struct MenuDestroyer {
  void operator()(HMENU h) const { DestroyMenu(h); }
};
using ScopedMenu = std::unique_ptr<std::remove_pointer_t<HMENU>, MenuDestroyer>;

// Windows: DestroyWindow, on the thread that created the window; null means none.
struct WindowDestroyer {
  void operator()(HWND h) const { DestroyWindow(h); }
};
using ScopedWindow = std::unique_ptr<std::remove_pointer_t<HWND>, WindowDestroyer>;

// An event source that RegisterEventSourceW opened: DeregisterEventSource; null means none.
struct EventSourceCloser {
  void operator()(HANDLE h) const { DeregisterEventSource(h); }
};
using ScopedEventSource = std::unique_ptr<void, EventSourceCloser>;

// A registered window class: UnregisterClassW when the owner goes; a null name means none.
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

}  // namespace tavrin::platform::win