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

common::Result<std::optional<std::string>> machineRegistryString(const std::string& subkey, const std::string& name) {
  // The 64-bit view explicitly: the installer writes there, whatever the bitness of the reader.
  HKEY opened = nullptr;
  LSTATUS rc =
      RegOpenKeyExW(HKEY_LOCAL_MACHINE, win::widen(subkey).c_str(), 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, &opened);
  if (rc == ERROR_FILE_NOT_FOUND) return std::nullopt;
  if (rc != ERROR_SUCCESS) return common::fail(win::lastError("open registry key " + subkey, static_cast<DWORD>(rc)));
  win::ScopedKey key(opened);
  const std::wstring wname = win::widen(name);
  std::wstring data;
  for (;;) {
    DWORD bytes = static_cast<DWORD>(data.size() * sizeof(wchar_t));
    // RRF_RT_REG_SZ refuses other types and guarantees the terminating null.
    rc = RegGetValueW(key.get(), nullptr, wname.c_str(), RRF_RT_REG_SZ, nullptr, data.empty() ? nullptr : data.data(),
                      &bytes);
    if (rc == ERROR_FILE_NOT_FOUND) return std::nullopt;
    if (rc == ERROR_MORE_DATA || (rc == ERROR_SUCCESS && data.empty())) {
      // The value may grow between the two calls; ask again with the size given.
      data.assign(bytes / sizeof(wchar_t) + 1, L'\0');
      continue;
    }
    if (rc != ERROR_SUCCESS) return common::fail(win::lastError("read registry value " + name, static_cast<DWORD>(rc)));
    data.resize(bytes / sizeof(wchar_t));
    while (!data.empty() && data.back() == L'\0') data.pop_back();
    return win::narrow(data);
  }
}

}  // namespace tavrin::platform