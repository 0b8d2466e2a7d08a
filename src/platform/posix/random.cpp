/*
 * Fills a buffer with random bytes from the kernel, by getrandom or, where that call does not
 * exist, from /dev/urandom. On an error the buffer may be partly filled, so its content counts
 * only after success.
 */
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/random.h"

namespace tavrin::platform {
namespace {

common::Result<void> fromDevice(std::span<unsigned char> out) {
  int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return common::fail(std::string("open /dev/urandom: ") + std::strerror(errno));
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::read(fd, out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // End of file sets no errno and is reported as EIO; otherwise the loop would never end.
    if (n <= 0) {
      int err = n < 0 ? errno : EIO;
      ::close(fd);
      return common::fail(std::string("read /dev/urandom: ") + std::strerror(err));
    }
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  return {};
}

}  // namespace

common::Result<void> secureRandom(std::span<unsigned char> out) {
  size_t done = 0;
  while (done < out.size()) {
    // Large requests may come back short, so the loop asks for the rest. An empty span succeeds
    // without a call.
    ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Kernels without the call still have the device.
      if (errno == ENOSYS) return fromDevice(out);
      return common::fail(std::string("getrandom: ") + std::strerror(errno));
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace tavrin::platform
