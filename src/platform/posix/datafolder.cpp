/*
 * Finds the user's folders from environment variables and opens a chain of nested folders,
 * following no link below its starting point. openChain walks from the anchor one name at a time,
 * opening each relative to the descriptor of the one before, so a parent renamed meanwhile cannot
 * redirect the walk. The descriptors stay open until the returned DataFolder is destroyed.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/datafolder.h"
#include "platform/env.h"

namespace tavrin::platform {
namespace {

// Set but empty counts as unset, so the next fallback gets its turn.
std::optional<std::string> nonEmptyEnv(const std::string& name) {
  auto v = getEnv(name);
  if (v && v->empty()) return std::nullopt;
  return v;
}

common::Error errnoError(const Path& path, int err) {
  return common::Error("open " + fromPath(path) + ": " + std::strerror(err),
                       std::error_code(err, std::system_category()));
}

}  // namespace

UserFolders userFolders() {
  UserFolders f;
  if (auto v = nonEmptyEnv("HOME")) f.profile = toPath(*v);
  if (auto v = nonEmptyEnv("APPDATA")) f.roaming = toPath(*v);
  // With only HOME=/home/u set, local becomes /home/u/.local/state and roaming stays empty.
  if (auto v = nonEmptyEnv("LOCALAPPDATA"))
    f.local = toPath(*v);
  else if (auto x = nonEmptyEnv("XDG_STATE_HOME"))
    f.local = toPath(*x);
  else if (!f.profile.empty())
    f.local = f.profile / ".local" / "state";
  return f;
}

struct DataFolder::Impl {
  std::vector<int> fds;  // the chain, anchor first
  Path path;
  ~Impl() {
    for (int fd : fds) ::close(fd);
  }
};

DataFolder::DataFolder() = default;
DataFolder::~DataFolder() = default;
DataFolder::DataFolder(DataFolder&&) noexcept = default;
DataFolder& DataFolder::operator=(DataFolder&&) noexcept = default;

const Path& DataFolder::path() const {
  static const Path none;
  return impl_ ? impl_->path : none;
}

common::Result<DataFolder> detail::openChain(const Path& anchor, const std::vector<Path>& names, bool create,
                                             Path& linked) {
  auto impl = std::make_unique<DataFolder::Impl>();
  impl->path = anchor;
  // No O_NOFOLLOW here: the anchor itself may be a link.
  int fd = ::open(anchor.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return common::fail(errnoError(anchor, errno));
  impl->fds.push_back(fd);
  for (const auto& name : names) {
    impl->path = impl->path / name;
    // O_NOFOLLOW: a link at the name fails (ELOOP) instead of leading elsewhere.
    constexpr int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    fd = ::openat(impl->fds.back(), name.c_str(), flags);
    if (fd < 0 && errno == ENOENT && create) {
      // Made where the checked parent is, then opened and checked like any other.
      if (::mkdirat(impl->fds.back(), name.c_str(), 0755) != 0 && errno != EEXIST)
        return common::fail(errnoError(impl->path, errno));
      // EEXIST above means another process made the name first; the same flags apply here, so a
      // link put there is still refused.
      fd = ::openat(impl->fds.back(), name.c_str(), flags);
    }
    if (fd < 0) {
      // Saved because fstatat may overwrite errno. ENOTDIR alone is ambiguous, as a plain file
      // gives it and so can a link opened with O_DIRECTORY; fstatat tells them apart.
      const int err = errno;
      struct stat st {};
      if (err == ELOOP || (err == ENOTDIR && ::fstatat(impl->fds.back(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                           S_ISLNK(st.st_mode))) {
        linked = impl->path;
        return common::fail(linkedError(impl->path));
      }
      return common::fail(errnoError(impl->path, err));
    }
    impl->fds.push_back(fd);
  }
  DataFolder folder;
  folder.impl_ = std::move(impl);
  return folder;
}

}  // namespace tavrin::platform
