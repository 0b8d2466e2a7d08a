#include <windows.h>

#include "platform/registry.h"
#include "platform/win/scoped.h"
#include "platform/win/wstr.h"

namespace tavrin::platform {

common::Result<void> setUserRegistryString(const std::string& subkey, const std::string& name,
                                           const std::string& value) {
  HKEY created = nullptr;
  LSTATUS rc = RegCreateKeyExW(HKEY_CURRENT_USER, win::widen(subkey).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                               KEY_SET_VALUE, nullptr, &created, nullptr);
  if (rc != ERROR_SUCCESS) return common::fail(win::lastError("create registry key " + subkey, static_cast<DWORD>(rc)));
  win::ScopedKey key(created);
  std::wstring w = win::widen(value);
  // REG_SZ sizes are in bytes and include the terminating null.
  rc = RegSetValueExW(key.get(), win::widen(name).c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(w.c_str()),
                      static_cast<DWORD>((w.size() + 1) * sizeof(wchar_t)));
  if (rc != ERROR_SUCCESS) return common::fail(win::lastError("set registry value " + name, static_cast<DWORD>(rc)));
  return {};
}

}  // namespace tavrin::platform