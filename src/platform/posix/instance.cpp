#include "platform/instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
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