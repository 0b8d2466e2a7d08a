#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <string>

#include "platform/datafolder.h"
#include "platform/win/scoped.h"

// A file of its own: the Windows test programs link a double that takes the folders from the
// environment, and the linker then leaves this one out.
namespace tavrin::platform {
namespace {

// KF_FLAG_DONT_VERIFY: the path even when the folder is missing (made on the first write).
Path knownFolder(REFKNOWNFOLDERID id) {
  PWSTR raw = nullptr;
  const HRESULT hr = SHGetKnownFolderPath(id, KF_FLAG_DONT_VERIFY, nullptr, &raw);
  win::ScopedCoTaskMem<wchar_t> owned(raw);
  if (FAILED(hr) || !raw) return {};
  return Path(std::wstring(raw));
}

}  // namespace

UserFolders userFolders() {
  return {knownFolder(FOLDERID_Profile), knownFolder(FOLDERID_RoamingAppData), knownFolder(FOLDERID_LocalAppData)};
}

}  // namespace tavrin::platform
