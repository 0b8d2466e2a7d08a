#include "platform/file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <system_error>

#include "platform/env.h"

namespace tavrin::platform {
namespace {

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

std::FILE* openFile(const std::filesystem::path& path, const char* mode) {
#ifdef _WIN32
  std::wstring wmode(mode, mode + std::strlen(mode));
  return _wfopen(path.c_str(), wmode.c_str());
#else
  return std::fopen(path.c_str(), mode);
#endif
}

common::Error errnoError(std::string_view op, const std::filesystem::path& path, int err) {
  std::string msg(op);
  msg += ' ';
  msg += fromPath(path);
  msg += ": ";
  msg += std::strerror(err);
#ifdef _WIN32
  // The C library's errno is not a Win32 number: it keeps the generic category there.
  return common::Error(msg, std::error_code(err, std::generic_category()));
#else
  return common::Error(msg, std::error_code(err, std::system_category()));
#endif
}

}  // namespace

common::Result<std::string> readFile(const std::filesystem::path& path) {
  errno = 0;
  FilePtr f(openFile(path, "rb"));
  if (!f) return common::fail(errnoError("open", path, errno));
  std::string data;
  char buf[64 * 1024];
  for (;;) {
    size_t n = std::fread(buf, 1, sizeof buf, f.get());
    data.append(buf, n);
    if (n < sizeof buf) break;
  }
  if (std::ferror(f.get())) {
    // A folder opens on some systems and fails only when read.
    int err = errno ? errno : EIO;
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) err = EISDIR;
    return common::fail(errnoError("read", path, err));
  }
  return data;
}

bool isNotFound(const common::Error& e) { return common::isNotFound(e.root().code()); }

common::Result<void> writeFileInPlace(const std::filesystem::path& path, std::string_view data) {
  errno = 0;
  // "wb" truncates the existing file rather than replacing it, so it keeps its identity and ACL.
  FilePtr f(openFile(path, "wb"));
  if (!f) return common::fail(errnoError("open", path, errno));
  if (!data.empty() && std::fwrite(data.data(), 1, data.size(), f.get()) != data.size())
    return common::fail(errnoError("write", path, errno ? errno : EIO));
  if (std::fflush(f.get()) != 0) return common::fail(errnoError("write", path, errno ? errno : EIO));
  std::FILE* raw = f.release();
  if (std::fclose(raw) != 0) return common::fail(errnoError("close", path, errno ? errno : EIO));
  return {};
}

common::Result<void> makeDirs(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return common::fail("mkdir " + fromPath(path) + ": " + ec.message());
  return {};
}

}  // namespace tavrin::platform