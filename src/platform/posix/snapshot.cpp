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

// The executable's path. The kernel marks a replaced or removed file with " (deleted)", which is
// no part of the name.
std::string executablePath(const std::string& dir) {
  char target[PATH_MAX];
  ssize_t n = ::readlink((dir + "/exe").c_str(), target, sizeof target);
  if (n <= 0) return {};
  std::string_view path(target, static_cast<size_t>(n));
  if (path.ends_with(" (deleted)")) path.remove_suffix(std::strlen(" (deleted)"));
  return std::string(path);
}

// The executable's base name: what Windows would show as the image name.
std::string baseName(std::string_view path) {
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

common::Error procError() {
  int err = errno;
  return common::Error(std::string("open /proc: ") + std::strerror(err), std::error_code(err, std::system_category()));
}

// Calls `visit(pid, dir)` for every process directory under /proc.
template <class Visit>
common::Result<void> forEachProcess(Visit visit) {
  std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), &::closedir);
  if (!proc) return common::fail(procError());
  while (const dirent* entry = ::readdir(proc.get())) {
    std::string_view pid(entry->d_name);
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string_view::npos) continue;
    visit(pid, "/proc/" + std::string(pid));
  }
  return {};
}

}  // namespace

common::Result<std::vector<std::string>> runningImageNames() {
  std::vector<std::string> names;
  auto r = forEachProcess([&](std::string_view, const std::string& dir) {
    std::string name = baseName(executablePath(dir));
    // Kernel threads have no executable, other users' processes an unreadable one.
    if (name.empty()) name = commandName(dir);
    if (!name.empty()) names.push_back(std::move(name));  // empty: it ended meanwhile
  });
  if (!r) return common::fail(r.error());
  return names;
}

common::Result<std::vector<ProcessEntry>> runningProcessList() {
  std::vector<ProcessEntry> list;
  auto r = forEachProcess([&](std::string_view pid, const std::string& dir) {
    ProcessEntry e;
    e.path = executablePath(dir);
    e.image = e.path.empty() ? commandName(dir) : baseName(e.path);
    if (e.image.empty()) return;
    e.pid = static_cast<std::uint32_t>(std::stoul(std::string(pid)));
    list.push_back(std::move(e));
  });
  if (!r) return common::fail(r.error());
  return list;
}

common::Result<std::string> fileOriginalName(const std::string& path) {
  return common::fail(common::Error("no version resource: " + path, common::errc::not_found));
}

}  // namespace tavrin::platform
