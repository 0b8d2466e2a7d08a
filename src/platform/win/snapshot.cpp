#include "platform/snapshot.h"

#include <windows.h>
// After windows.h, which it needs.
#include <tlhelp32.h>

#include "platform/win/scoped.h"
#include "platform/win/wstr.h"

namespace tavrin::platform {

common::Result<std::vector<std::string>> runningImageNames() {
  win::ScopedHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (snapshot.get() == INVALID_HANDLE_VALUE) return common::fail(win::lastError("CreateToolhelp32Snapshot"));
  std::vector<std::string> names;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot.get(), &entry); more; more = Process32NextW(snapshot.get(), &entry))
    names.push_back(win::narrow(entry.szExeFile));
  if (DWORD err = GetLastError(); err != ERROR_NO_MORE_FILES) return common::fail(win::lastError("Process32Next", err));
  return names;
}

}  // namespace tavrin::platform
