#include "platform/instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <system_error>

#include "platform/env.h"
#include "platform/file.h"

namespace tavrin::platform {
namespace {

class LockFile : public SingleInstance {
 public:
  explicit LockFile(int fd) : fd_(fd) {}
  ~LockFile() override { ::close(fd_); }  // closing the descriptor drops the lock

 private:
  int fd_;
};

Path lockPath(const std::string& name) {
  if (auto dir = getEnv("XDG_RUNTIME_DIR"); dir && !dir->empty()) return toPath(*dir) / (name + ".lock");
  // A shared folder: the user id keeps users apart, as sessions are on Windows.
  auto tmp = tempDirectory();
  return (tmp ? *tmp : toPath("/tmp")) / (name + "-" + std::to_string(::getuid()) + ".lock");
}

}  // namespace

namespace {

common::Error lockError(const std::string& what, const Path& path, int err) {
  return common::Error(what + " " + fromPath(path) + ": " + std::strerror(err),
                       std::error_code(err, std::system_category()));
}

}  // namespace

common::Result<std::unique_ptr<SingleInstance>> joinAgents(const std::string& name,
                                                           const std::function<void()>& whenAlone) {
  auto tmp = tempDirectory();
  const Path path = (tmp ? *tmp : toPath("/tmp")) / (name + ".lock");
  // Read-only and readable by all: every user's agent takes its flock through its own descriptor.
  int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return common::fail(lockError("open", path, errno));
  auto holder = std::make_unique<LockFile>(fd);
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    whenAlone();
    // The conversion lets go first and then waits for the shared lock: an agent that found itself
    // alone in between runs its own `whenAlone`, and this one waits for it, as a late joiner does.
    if (::flock(fd, LOCK_SH) != 0) return common::fail(lockError("lock", path, errno));
    return std::unique_ptr<SingleInstance>(std::move(holder));
  }
  if (errno != EWOULDBLOCK) return common::fail(lockError("lock", path, errno));
  // Others hold it: waited for only while one of them holds it exclusively.
  while (::flock(fd, LOCK_SH) != 0)
    if (errno != EINTR) return common::fail(lockError("lock", path, errno));
  return std::unique_ptr<SingleInstance>(std::move(holder));
}

common::Result<std::unique_ptr<SingleInstance>> acquireSingleInstance(const std::string& name) {
  const auto path = lockPath(name);
  // O_NOFOLLOW: in a shared folder the name must not lead through someone else's link.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    const int err = errno;
    return common::fail(common::Error("open " + fromPath(path) + ": " + std::strerror(err),
                                      std::error_code(err, std::system_category())));
  }
  // flock belongs to the open file description, so a second open in this process contends too.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return std::unique_ptr<SingleInstance>();
    return common::fail(common::Error("lock " + fromPath(path) + ": " + std::strerror(err),
                                      std::error_code(err, std::system_category())));
  }
  return std::unique_ptr<SingleInstance>(std::make_unique<LockFile>(fd));
}

}  // namespace tavrin::platform