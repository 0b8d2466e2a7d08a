// The Windows test programs' user folders: from USERPROFILE, APPDATA and LOCALAPPDATA, which
// each test may point at a folder of its own (Wine sets them to the prefix's known folders). The
// product takes them from the system (src/platform/win/userfolders.cpp, which this replaces at
// link time); datafolder_win_test links that one.
#include "platform/datafolder.h"
#include "platform/env.h"

namespace tavrin::platform {

UserFolders userFolders() {
  auto get = [](const char* name) {
    auto v = getEnv(name);
    return v && !v->empty() ? toPath(*v) : Path();
  };
  return {get("USERPROFILE"), get("APPDATA"), get("LOCALAPPDATA")};
}

}  // namespace tavrin::platform
