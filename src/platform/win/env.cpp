/*
 * Reads and changes the process's environment, finds the running program's path and converts paths
 * to and from UTF-8, widening on the way into Windows and narrowing on the way out.
 */
#include <windows.h>

#include "platform/env.h"
#include "platform/win/wstr.h"

namespace tavrin::platform {

std::optional<std::string> getEnv(const std::string& name) {
  std::wstring wname = win::widen(name);
  DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (n == 0) {
    if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();
  }
  // The sizing call counts the terminator, the second does not: for "abc" n is 4, then 3, and the
  // resize drops the spare character.
  std::wstring buf(n, L'\0');
  n = GetEnvironmentVariableW(wname.c_str(), buf.data(), n);
  buf.resize(n);
  return win::narrow(buf);
}

void setEnv(const std::string& name, const std::optional<std::string>& value) {
  std::wstring wname = win::widen(name);
  if (value) {
    std::wstring wv = win::widen(*value);
    SetEnvironmentVariableW(wname.c_str(), wv.c_str());
  } else {
    SetEnvironmentVariableW(wname.c_str(), nullptr);
  }
}

common::Result<std::string> executablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return common::fail(win::lastError("GetModuleFileName"));
    // A truncated path returns the full buffer size, so n equal to it means retry with double:
    // 260, then 520.
    if (n < buf.size()) {
      buf.resize(n);
      return win::narrow(buf);
    }
    buf.resize(buf.size() * 2);
  }
}

Path toPath(const std::string& utf8) { return Path(win::widen(utf8)); }
std::string fromPath(const Path& p) { return win::narrow(p.native()); }

}  // namespace tavrin::platform
