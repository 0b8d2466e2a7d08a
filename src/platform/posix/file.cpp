#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>

#include "platform/env.h"
#include "platform/file.h"
#include "platform/random.h"

namespace tavrin::platform {
namespace {

common::Error errnoError(std::string_view op, const Path& path, int err) {
  return common::Error(std::string(op) + ' ' + fromPath(path) + ": " + std::strerror(err),
                       std::error_code(err, std::system_category()));
}

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

std::filesystem::path stdPath(const Path& p) { return {p.native()}; }

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// 0, or the errno of the write that failed.
int writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 ? errno : EIO;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

}  // namespace

namespace {

// A new plain file with one name, created where nothing was, never through a link.
common::Result<Fd> createNew(const Path& path, mode_t mode) {
  Fd f(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, mode));
  if (f.get() < 0) return common::fail(errnoError("open", path, errno));
  struct stat st {};
  if (::fstat(f.get(), &st) != 0) return common::fail(errnoError("open", path, errno));
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1) {
    // Not what O_EXCL makes: nothing of ours to write to, nor to remove.
    return common::fail(errnoError("open", path, EEXIST));
  }
  return f;
}

}  // namespace

common::Result<void> writeNewFile(const Path& path, std::string_view data) {
  auto f = createNew(path, 0644);
  if (!f) return common::fail(f.error());
  auto failed = [&](std::string_view op, int err) {
    if (f->get() >= 0) ::close(f->release());
    ::unlink(path.c_str());
    return common::fail(errnoError(op, path, err));
  };
  if (int err = writeAll(f->get(), data)) return failed("write", err);
  if (::close(f->release()) != 0) return failed("close", errno);
  return {};
}

namespace {

// A file's identity and stamp.
struct Seen {
  dev_t dev = 0;
  ino_t ino = 0;
  FileStamp stamp;
  bool operator==(const Seen&) const = default;
};

Seen seenOf(const struct stat& st) {
  return {st.st_dev, st.st_ino,
          FileStamp{static_cast<std::uint64_t>(st.st_size),
                    static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec}};
}

common::Error changedError(const Path& path) {
  return common::Error("replace " + fromPath(path) + ": changed by another program meanwhile", common::errc::changed);
}

// `expected`: the file that was read, which must still be at the name, as it was, right before
// the rename.
common::Result<void> replaceImpl(const Path& path, std::string_view data, const Seen* expected) {
  // What is at the name, not followed. Only a plain file with no other name counts as the old
  // file: it must be one we may write, as for a rewrite in place, and its mode and owner carry
  // over. Anything else is a name that the new file takes, and what a link leads to is never
  // opened.
  struct stat old {};
  bool keep = false;
  struct stat at {};
  if (::lstat(path.c_str(), &at) != 0) {
    if (errno != ENOENT) return common::fail(errnoError("open", path, errno));
  } else if (S_ISDIR(at.st_mode)) {
    return common::fail(errnoError("open", path, EISDIR));
  } else if (S_ISREG(at.st_mode) && at.st_nlink == 1) {
    Fd f(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
    if (f.get() < 0) return common::fail(errnoError("open", path, errno));
    if (::fstat(f.get(), &old) != 0) return common::fail(errnoError("open", path, errno));
    keep = S_ISREG(old.st_mode) && old.st_nlink == 1;
  }

  auto tmp = nameBeside(path, ".tmp");
  if (!tmp) return common::fail(tmp.error());
  // 0644 (less the umask) for a new file.
  auto made = createNew(*tmp, 0644);
  if (!made) return common::fail(errnoError("open", path, made.error().root().code().value()));
  Fd f(made->release());
  auto removeTmp = [&] {
    if (f.get() >= 0) ::close(f.release());
    ::unlink(tmp->c_str());
  };
  auto failed = [&](std::string_view op, int err) {
    removeTmp();
    return common::fail(errnoError(op, path, err));
  };
  if (int err = writeAll(f.get(), data)) return failed("write", err);
  if (keep) {
    // Only root can give a file away; chown first, as it clears set-id bits.
    if (::geteuid() == 0 && ::fchown(f.get(), old.st_uid, old.st_gid) != 0) return failed("chown", errno);
    if (::fchmod(f.get(), old.st_mode & 07777) != 0) return failed("chmod", errno);
  }
  if (::fsync(f.get()) != 0) return failed("sync", errno);
  if (::close(f.release()) != 0) return failed("close", errno);
  if (expected) {
    // Right before the rename: still the file that was read, as it was read.
    struct stat now {};
    if (::stat(path.c_str(), &now) != 0 || seenOf(now) != *expected) {
      removeTmp();
      return common::fail(changedError(path));
    }
  }
  // rename() replaces the name itself: a link there is not followed.
  if (::rename(tmp->c_str(), path.c_str()) != 0) return failed("rename", errno);

  // The rename itself lasts only once the folder is on disk.
  auto dir = path.parent_path().empty() ? Path(".") : path.parent_path();
  Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d.get() < 0 || ::fsync(d.get()) != 0) return common::fail(errnoError("sync", dir, errno));
  return {};
}

}  // namespace

common::Result<void> replaceFile(const Path& path, std::string_view data) { return replaceImpl(path, data, nullptr); }

struct ReadHold::Impl {
  Path path;
  std::string data;
  Seen seen;
};

ReadHold::ReadHold() = default;
ReadHold::~ReadHold() = default;
ReadHold::ReadHold(ReadHold&&) noexcept = default;
ReadHold& ReadHold::operator=(ReadHold&&) noexcept = default;

const std::string& ReadHold::data() const {
  static const std::string none;
  return impl_ ? impl_->data : none;
}
FileStamp ReadHold::stamp() const { return impl_ ? impl_->seen.stamp : FileStamp{}; }
bool ReadHold::whole() const { return impl_ && impl_->data.size() == impl_->seen.stamp.size; }

common::Result<ReadHold> readToReplace(const Path& path) {
  auto impl = std::make_unique<ReadHold::Impl>();
  impl->path = path;
  Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (f.get() < 0) return common::fail(errnoError("open", path, errno));
  struct stat st {};
  if (::fstat(f.get(), &st) != 0) return common::fail(errnoError("open", path, errno));
  if (S_ISDIR(st.st_mode)) return common::fail(errnoError("read", path, EISDIR));
  impl->seen = seenOf(st);
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(f.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return common::fail(errnoError("read", path, errno));
    if (n == 0) break;
    impl->data.append(buf, static_cast<size_t>(n));
  }
  ReadHold hold;
  hold.impl_ = std::move(impl);
  return hold;
}

common::Result<void> replaceRead(ReadHold hold, std::string_view data) {
  if (!hold.impl_) return common::fail(common::Error("replace: nothing was read", common::errc::changed));
  if (!hold.whole()) return common::fail(changedError(hold.impl_->path));
  return replaceImpl(hold.impl_->path, data, &hold.impl_->seen);
}

struct HeldFile::Impl {
  Path path;
  ~Impl() { ::unlink(path.c_str()); }
};

HeldFile::HeldFile() = default;
HeldFile::~HeldFile() = default;
HeldFile::HeldFile(HeldFile&&) noexcept = default;
HeldFile& HeldFile::operator=(HeldFile&&) noexcept = default;

const Path& HeldFile::path() const {
  static const Path none;
  return impl_ ? impl_->path : none;
}

common::Result<HeldFile> HeldFile::create(const Path& dir, std::string_view stem, std::string_view extension,
                                          std::string_view data) {
  auto hex = randomHex(16);
  if (!hex) return common::fail(hex.error());
  std::string name(stem);
  name += *hex;
  name += extension;
  auto path = dir / name;
  auto made = createNew(path, 0600);
  if (!made) return common::fail(made.error());
  Fd f(made->release());
  auto impl = std::make_unique<Impl>();
  impl->path = path;  // ours from here on: removed on every way out
  if (int err = writeAll(f.get(), data)) return common::fail(errnoError("write", path, err));
  if (::close(f.release()) != 0) return common::fail(errnoError("close", path, errno));
  HeldFile held;
  held.impl_ = std::move(impl);
  return held;
}

common::Result<std::string> readFile(const Path& path) {
  errno = 0;
  FilePtr f(std::fopen(path.c_str(), "rb"));
  if (!f) return common::fail(errnoError("open", path, errno));
  std::string data;
  char buf[64 * 1024];
  for (;;) {
    size_t n = std::fread(buf, 1, sizeof buf, f.get());
    data.append(buf, n);
    if (n < sizeof buf) break;
  }
  if (std::ferror(f.get())) {
    // A folder opens and fails only when read.
    int err = errno ? errno : EIO;
    if (isDirectory(path)) err = EISDIR;
    return common::fail(errnoError("read", path, err));
  }
  return data;
}

common::Result<void> makeDirs(const Path& path) {
  std::error_code ec;
  std::filesystem::create_directories(stdPath(path), ec);
  if (ec) return common::fail("mkdir " + fromPath(path) + ": " + ec.message());
  return {};
}

std::optional<FileStamp> fileStamp(const Path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return std::nullopt;
  return FileStamp{static_cast<std::uint64_t>(st.st_size),
                   static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

bool isDirectory(const Path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool isRegularFile(const Path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::vector<FolderEntry> listFolder(const Path& dir) {
  std::vector<FolderEntry> out;
  std::error_code ec;
  std::filesystem::directory_iterator it(stdPath(dir), ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code kind;
    const bool folder = it->symlink_status(kind).type() == std::filesystem::file_type::directory;
    if (kind) continue;
    out.push_back({it->path().filename().string(), folder});
  }
  return out;
}

bool removeName(const Path& path) { return ::unlink(path.c_str()) == 0; }

common::Result<Path> tempDirectory() {
  std::error_code ec;
  auto dir = std::filesystem::temp_directory_path(ec);
  if (ec) return common::fail("temporary folder: " + ec.message());
  return Path(dir.native());
}

}  // namespace tavrin::platform
