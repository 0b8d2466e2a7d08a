#pragma once
// The agent's own folder "Tavrin" in the user's data folders: config.json and the catalogue cache
// in the roaming one, the log in the local one. The agent runs elevated and the employee can
// write every folder of their profile, so a link there (a junction needs no privilege) would send
// the agent's writes anywhere: each write first opens the folder chain with DataFolder::open.
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "platform/path.h"

namespace tavrin::platform {

class DataFolder;
namespace detail {
// Opens `anchor` (followed: the profile is the system's) and below it each of `names` in turn,
// refusing a link (its path in `linked`); the last one opened is the Tavrin folder. Per platform.
common::Result<DataFolder> openChain(const Path& anchor, const std::vector<Path>& names, bool create, Path& linked);
}  // namespace detail

enum class DataKind {
  Roaming,  // config.json, known-apps.json
  Local,    // tavrin.log
};

// The user's folders as the system names them; empty when it names none. Windows: the known
// folders (FOLDERID_Profile, FOLDERID_RoamingAppData, FOLDERID_LocalAppData), never the
// environment. Elsewhere, where only tests run the agent: HOME; APPDATA; LOCALAPPDATA, else
// XDG_STATE_HOME, else ~/.local/state (empty values count as unset).
struct UserFolders {
  Path profile;
  Path roaming;
  Path local;
};
UserFolders userFolders();

// "<base>/Tavrin" for the kind, without looking at the disk; an error when the system names no
// base folder for it.
common::Result<Path> dataFolderPath(DataKind kind);

// The folder, opened for a write close in time to it. Refused (isLinkedFolder) when the folder,
// or any folder above it inside the user's profile, is a link or reparse point (or, for a base
// outside the profile, the base itself); the first refusal of each folder in a process logs one
// "Warning: ..." line naming it. With `create` a missing folder is made, never through a link
// (made, then opened and checked like the others); without, a missing one is not found
// (isNotFound). On Windows the folders stay open without delete sharing while the object lives,
// so that none of them can be renamed or replaced by a link until the write is done.
class DataFolder {
 public:
  DataFolder();
  ~DataFolder();
  DataFolder(DataFolder&&) noexcept;
  DataFolder& operator=(DataFolder&&) noexcept;

  static common::Result<DataFolder> open(DataKind kind, bool create);
  const Path& path() const;

  struct Impl;  // per platform: the open folders

 private:
  friend common::Result<DataFolder> detail::openChain(const Path&, const std::vector<Path>&, bool, Path&);
  std::unique_ptr<Impl> impl_;
};

// True when the error is a refusal of DataFolder::open for a link.
bool isLinkedFolder(const common::Error& e);

namespace detail {

// The error of a refusal for the link at `linked`.
common::Error linkedError(const Path& linked);

}  // namespace detail

}  // namespace tavrin::platform
