#include "platform/snapshot.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace tavrin::platform {

namespace {

// The executable's path from the process folder's exe link, `at` its folder's descriptor or
// AT_FDCWD. The kernel marks a replaced or removed file with " (deleted)", which is no part of
// the name.
std::string executablePathAt(int at, const std::string& link) {
  char target[PATH_MAX];
  ssize_t n = ::readlinkat(at, link.c_str(), target, sizeof target);
  if (n <= 0) return {};
  std::string_view path(target, static_cast<size_t>(n));
  if (path.ends_with(" (deleted)")) path.remove_suffix(std::strlen(" (deleted)"));
  return std::string(path);
}

std::string executablePath(const std::string& dir) { return executablePathAt(AT_FDCWD, dir + "/exe"); }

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

// A descriptor, closed when it goes.
struct ScopedFd {
  int fd;
  explicit ScopedFd(int f) : fd(f) {}
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;
  ~ScopedFd() {
    if (fd >= 0) ::close(fd);
  }
};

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

common::Result<bool> terminateProcessRunning(std::uint32_t pid, const std::string& path) {
  if (pid == 0 || path.empty()) return false;
  // The open folder stands for this one process: once it has ended, reads through the
  // descriptor fail and signals sent through it go nowhere, even if its id is taken again.
  ScopedFd dir{::open(("/proc/" + std::to_string(pid)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (dir.fd < 0) {
    if (errno == ENOENT || errno == ESRCH) return false;
    return common::fail(procError());
  }
  if (executablePathAt(dir.fd, "exe") != path) return false;  // ended, or another executable now
  // The system call itself: glibc 2.36's <sys/pidfd.h> declares its wrapper without C linkage.
  if (::syscall(SYS_pidfd_send_signal, dir.fd, SIGKILL, nullptr, 0) == 0) return true;
  int err = errno;
  if (err == ESRCH) return false;
  return common::fail(
      common::Error(std::string("kill: ") + std::strerror(err), std::error_code(err, std::system_category())));
}

common::Result<std::string> fileOriginalName(const std::string& path) {
  return common::fail(common::Error("no version resource: " + path, common::errc::not_found));
}

}  // namespace tavrin::platform
