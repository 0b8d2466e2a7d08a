#include "platform/snapshot.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace tavrin::platform {

namespace {

// The executable's base name: what Windows would show as the image name. The kernel marks a
// replaced or removed file with " (deleted)", which is no part of the name.
std::string executableName(const std::string& dir) {
  char target[PATH_MAX];
  ssize_t n = ::readlink((dir + "/exe").c_str(), target, sizeof target);
  if (n <= 0) return {};
  std::string_view path(target, static_cast<size_t>(n));
  if (path.ends_with(" (deleted)")) path.remove_suffix(std::strlen(" (deleted)"));
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The kernel's name of the process, at most 15 bytes.
std::string commandName(const std::string& dir) {
  int fd = ::open((dir + "/comm").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  char buf[64];
  ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n <= 0) return {};
  std::string_view name(buf, static_cast<size_t>(n));
  if (name.ends_with('\n')) name.remove_suffix(1);
  return std::string(name);
}

}  // namespace

common::Result<std::vector<std::string>> runningImageNames() {
  std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), &::closedir);
  if (!proc) {
    int err = errno;
    return common::fail(
        common::Error(std::string("open /proc: ") + std::strerror(err), std::error_code(err, std::system_category())));
  }
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(proc.get())) {
    std::string_view pid(entry->d_name);
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string_view::npos) continue;
    std::string dir = "/proc/" + std::string(pid);
    std::string name = executableName(dir);
    // Kernel threads have no executable, other users' processes an unreadable one.
    if (name.empty()) name = commandName(dir);
    if (!name.empty()) names.push_back(std::move(name));  // empty: it ended meanwhile
  }
  return names;
}

}  // namespace tavrin::platform
