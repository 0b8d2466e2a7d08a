/*
 * Appends log lines to one plain file through a raw descriptor and keeps a running size for it.
 * Opening checks the file and reads its starting size; each append then adds what the kernel
 * accepted. An object without an Impl is a closed file: it reports size 0 and refuses appends.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/logfile.h"

namespace tavrin::platform {
namespace {

common::Error errnoError(std::string_view op, const Path& path, int err) {
  return common::Error(std::string(op) + ' ' + fromPath(path) + ": " + std::strerror(err),
                       std::error_code(err, std::system_category()));
}

}  // namespace

// Owns the descriptor, so each early return in open() after the file was opened also closes it.
// The size counts the bytes found at opening plus this object's own writes; what others append
// meanwhile is not in it.
struct AppendFile::Impl {
  int fd = -1;
  Path path;
  std::uint64_t size = 0;
  ~Impl() {
    if (fd >= 0) ::close(fd);
  }
};

AppendFile::AppendFile() = default;
AppendFile::~AppendFile() = default;
AppendFile::AppendFile(AppendFile&&) noexcept = default;
AppendFile& AppendFile::operator=(AppendFile&&) noexcept = default;

common::Result<AppendFile> AppendFile::open(const Path& path) {
  auto impl = std::make_unique<Impl>();
  impl->path = path;
  // O_APPEND: every write lands at the end, whoever else appends meanwhile.
  // O_NOFOLLOW and one name only: a link planted at the name never leads the lines elsewhere.
  impl->fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0644);
  if (impl->fd < 0) return common::fail(errnoError("open", path, errno));
  struct stat st {};
  if (::fstat(impl->fd, &st) != 0) return common::fail(errnoError("open", path, errno));
  // Checked on the descriptor, not the path, so the file examined is the one that will be written.
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1)
    return common::fail(common::Error("open " + fromPath(path) + ": not a plain file with one name",
                                      std::make_error_code(std::errc::operation_not_permitted)));
  impl->size = static_cast<std::uint64_t>(st.st_size);
  AppendFile f;
  f.impl_ = std::move(impl);
  return f;
}

bool AppendFile::isOpen() const { return impl_ != nullptr; }

std::uint64_t AppendFile::size() const { return impl_ ? impl_->size : 0; }

common::Result<void> AppendFile::append(std::string_view data) {
  if (!impl_) return common::fail("write: log file not open");
  while (!data.empty()) {
    ssize_t n = ::write(impl_->fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    // A write that returns 0 sets no errno, so EIO stands in for it.
    if (n <= 0) return common::fail(errnoError("write", impl_->path, n < 0 ? errno : EIO));
    impl_->size += static_cast<std::uint64_t>(n);
    // The kernel may take only part: of 100 bytes it takes 60, the size grows by 60 and the next
    // turn writes the other 40. If that turn fails, the first 60 stay in the file and in the
    // count.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

void AppendFile::close() { impl_.reset(); }

// An existing `to` is replaced in one step. A descriptor already open on `from` follows the file
// to its new name, so an AppendFile must be reopened to write under the old one.
common::Result<void> renameReplacing(const Path& from, const Path& to) {
  if (std::rename(from.c_str(), to.c_str()) != 0) return common::fail(errnoError("rename", from, errno));
  return {};
}

}  // namespace tavrin::platform
