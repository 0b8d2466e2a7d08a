/*
 * Reads and writes Windows registry strings and numbers, taking UTF-16 conversions from the win
 * helpers and returning failures as Results that carry the Win32 status. Two free functions cover
 * single strings: one writes under the current user, the other reads under the local machine. The
 * class behind machineRegistry() works on local machine keys and holds no state between calls,
 * since each method opens the key it needs and closes it before returning. Missing keys and values
 * are mostly ordinary answers rather than errors. Reads whose size is unknown ask for the size
 * first, then repeat until the buffer is large enough.
 */
#include <windows.h>

#include <cstring>
#include <vector>

#include "platform/registry.h"
#include "platform/win/scoped.h"
#include "platform/win/wstr.h"

namespace tavrin::platform {

// Creates the key when it is missing and opens it otherwise, so callers need no separate setup
// step. An existing value of that name is replaced, whatever its type was.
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
  // A missing key and a missing value both come back as nullopt; other failures, such as refused
  // access, stay errors.
  LSTATUS rc =
      RegOpenKeyExW(HKEY_LOCAL_MACHINE, win::widen(subkey).c_str(), 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, &opened);
  if (rc == ERROR_FILE_NOT_FOUND) return std::nullopt;
  if (rc != ERROR_SUCCESS) return common::fail(win::lastError("open registry key " + subkey, static_cast<DWORD>(rc)));
  win::ScopedKey key(opened);
  const std::wstring wname = win::widen(name);
  std::wstring data;
  for (;;) {
    // In bytes, not characters, and set afresh on each pass because the call overwrites it with
    // the size it needed or wrote. The first pass has no buffer and only asks for the size.
    DWORD bytes = static_cast<DWORD>(data.size() * sizeof(wchar_t));
    // RRF_RT_REG_SZ refuses other types and guarantees the terminating null.
    rc = RegGetValueW(key.get(), nullptr, wname.c_str(), RRF_RT_REG_SZ, nullptr, data.empty() ? nullptr : data.data(),
                      &bytes);
    if (rc == ERROR_FILE_NOT_FOUND) return std::nullopt;
    // If the first pass reports 8 bytes for "abc" and its null, the buffer becomes 8 / 2 + 1 = 5
    // characters. The next pass offers 10 bytes, gets 8 back, and the trimming below leaves 3
    // characters. The extra character also keeps the buffer non-empty, so a successful second pass
    // cannot be mistaken for another size query.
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

namespace {

// Used for opening, creating and deleting alike. If one of them left it out, a 32-bit process
// could create a key in one view and look for it in the other.
constexpr REGSAM View = KEY_WOW64_64KEY;

// Registry functions return their status directly instead of setting the thread's last error, so
// the code is passed on explicitly.
common::Error statusError(const std::string& what, LSTATUS rc) { return win::lastError(what, static_cast<DWORD>(rc)); }

// Opens an existing key; an empty owner when it does not exist.
common::Result<win::ScopedKey> openKey(const std::string& key, REGSAM access) {
  HKEY opened = nullptr;
  LSTATUS rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, win::widen(key).c_str(), 0, access | View, &opened);
  // Success with a null owner, so callers test the Result first and the owner second. Each decides
  // what a missing key means: setValue fails, while deleteValue has nothing left to do.
  if (rc == ERROR_FILE_NOT_FOUND) return win::ScopedKey();
  if (rc != ERROR_SUCCESS) return common::fail(statusError("open registry key " + key, rc));
  return win::ScopedKey(opened);
}

class MachineRegistry final : public Registry {
 public:
  // True when this call made the key, false when it was already there. Missing parent keys are
  // created on the way, but the answer speaks only for the last one.
  common::Result<bool> createKey(const std::string& key) override {
    HKEY created = nullptr;
    DWORD disposition = 0;
    LSTATUS rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, win::widen(key).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                 KEY_QUERY_VALUE | View, nullptr, &created, &disposition);
    if (rc != ERROR_SUCCESS) return common::fail(statusError("create registry key " + key, rc));
    win::ScopedKey owner(created);
    return disposition == REG_CREATED_NEW_KEY;
  }

  common::Result<void> setValue(const std::string& key, const std::string& name, const RegistryData& data) override {
    auto opened = openKey(key, KEY_SET_VALUE);
    if (!opened) return common::fail(opened.error());
    // Writing never creates the key: createKey has to come first, or this reports the key as not
    // found.
    if (!*opened) return common::fail(statusError("open registry key " + key, ERROR_FILE_NOT_FOUND));
    LSTATUS rc;
    // The alternative held by the variant picks the stored type: a string becomes REG_SZ, a 32-bit
    // number REG_DWORD.
    if (const auto* text = std::get_if<std::string>(&data)) {
      std::wstring w = win::widen(*text);
      // REG_SZ sizes are in bytes and include the terminating null.
      rc = RegSetValueExW(opened->get(), win::widen(name).c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(w.c_str()),
                          static_cast<DWORD>((w.size() + 1) * sizeof(wchar_t)));
    } else {
      DWORD number = std::get<std::uint32_t>(data);
      rc = RegSetValueExW(opened->get(), win::widen(name).c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number),
                          sizeof number);
    }
    if (rc != ERROR_SUCCESS) return common::fail(statusError("set registry value " + key + "\\" + name, rc));
    return {};
  }

  common::Result<std::optional<RegistryData>> value(const std::string& key, const std::string& name) override {
    auto opened = openKey(key, KEY_QUERY_VALUE);
    if (!opened) return common::fail(opened.error());
    if (!*opened) return std::nullopt;
    const std::wstring wname = win::widen(name);
    std::vector<BYTE> data;
    for (;;) {
      DWORD type = 0;
      DWORD bytes = static_cast<DWORD>(data.size());
      LSTATUS rc =
          RegQueryValueExW(opened->get(), wname.c_str(), nullptr, &type, data.empty() ? nullptr : data.data(), &bytes);
      if (rc == ERROR_FILE_NOT_FOUND) return std::nullopt;
      // A zero-byte value is left out of the retry: there is nothing to fetch, and it goes on to
      // the type checks with an empty buffer.
      if (rc == ERROR_MORE_DATA || (rc == ERROR_SUCCESS && data.empty() && bytes > 0)) {
        // The value may grow between the two calls; ask again with the size given.
        data.assign(bytes + sizeof(wchar_t), 0);
        continue;
      }
      if (rc != ERROR_SUCCESS) return common::fail(statusError("read registry value " + key + "\\" + name, rc));
      // Four bytes can only get here after a pass with a real buffer, so the copy has data to
      // read. A REG_DWORD of another size falls through to the unsupported type error.
      if (type == REG_DWORD && bytes == sizeof(DWORD)) {
        DWORD number = 0;
        std::memcpy(&number, data.data(), sizeof number);
        return RegistryData(static_cast<std::uint32_t>(number));
      }
      if (type == REG_SZ) {
        // The stored data need not end with a null.
        std::wstring text(bytes / sizeof(wchar_t), L'\0');
        // The division drops an odd last byte: 7 bytes give 3 characters. A zero-byte REG_SZ
        // yields an empty string, which callers can tell from the nullopt of a missing value.
        if (!text.empty()) std::memcpy(text.data(), data.data(), text.size() * sizeof(wchar_t));
        while (!text.empty() && text.back() == L'\0') text.pop_back();
        return RegistryData(win::narrow(text));
      }
      return common::fail(statusError("read registry value " + key + "\\" + name, ERROR_UNSUPPORTED_TYPE));
    }
  }

  common::Result<std::vector<std::string>> valueNames(const std::string& key) override {
    auto opened = openKey(key, KEY_QUERY_VALUE);
    if (!opened) return common::fail(opened.error());
    std::vector<std::string> names;
    if (!*opened) return names;
    // Value names are at most 16383 characters.
    std::wstring name(16384, L'\0');
    for (DWORD i = 0;; ++i) {
      // Goes in as the capacity with room for the null and comes out as the name's length without
      // it, so it must be reset for each name.
      DWORD length = static_cast<DWORD>(name.size());
      LSTATUS rc = RegEnumValueW(opened->get(), i, name.data(), &length, nullptr, nullptr, nullptr, nullptr);
      if (rc == ERROR_NO_MORE_ITEMS) return names;
      if (rc != ERROR_SUCCESS) return common::fail(statusError("list registry values of " + key, rc));
      names.push_back(win::narrow(std::wstring_view(name.data(), length)));
    }
  }

  common::Result<void> deleteValue(const std::string& key, const std::string& name) override {
    auto opened = openKey(key, KEY_SET_VALUE);
    if (!opened) return common::fail(opened.error());
    if (!*opened) return {};
    LSTATUS rc = RegDeleteValueW(opened->get(), win::widen(name).c_str());
    // A value that is already gone counts as deleted, which makes repeated calls harmless.
    if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND)
      return common::fail(statusError("delete registry value " + key + "\\" + name, rc));
    return {};
  }

  common::Result<bool> deleteKeyIfEmpty(const std::string& key) override {
    {
      // The inner block closes this handle before the delete below; a deleted key lingers until
      // its last handle is closed.
      auto opened = openKey(key, KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS);
      if (!opened) return common::fail(opened.error());
      if (!*opened) return false;
      DWORD subkeys = 0;
      DWORD values = 0;
      LSTATUS rc = RegQueryInfoKeyW(opened->get(), nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, &values,
                                    nullptr, nullptr, nullptr, nullptr);
      if (rc != ERROR_SUCCESS) return common::fail(statusError("query registry key " + key, rc));
      if (subkeys != 0 || values != 0) return false;
    }
    // RegDeleteKeyExW deletes only a key without subkeys; one that gained values meanwhile would go
    // with them, a gap the registry offers no way to close.
    LSTATUS rc = RegDeleteKeyExW(HKEY_LOCAL_MACHINE, win::widen(key).c_str(), View, 0);
    // Someone else removed the key after the check: false, as for a key missing from the start,
    // because true means that this call deleted it.
    if (rc == ERROR_FILE_NOT_FOUND) return false;
    if (rc != ERROR_SUCCESS) return common::fail(statusError("delete registry key " + key, rc));
    return true;
  }
};

}  // namespace

// Built on the first call, which C++ makes thread-safe for a local static. Callers borrow the one
// shared object and must not delete it.
Registry& machineRegistry() {
  static MachineRegistry registry;
  return registry;
}

}  // namespace tavrin::platform
