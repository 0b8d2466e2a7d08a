#include "platform/file.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <system_error>

#include "platform/env.h"
#include "platform/random.h"

namespace tavrin::platform {
namespace {

// 16 hex digits in the names of temporaries and backups.
constexpr size_t TemporaryHexBytes = 8;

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

common::Result<std::filesystem::path> nameBeside(const std::filesystem::path& path, std::string_view extension) {
  auto hex = randomHex(TemporaryHexBytes);
  if (!hex) return common::fail(hex.error());
  auto name = path;
  name += toPath("." + *hex + std::string(extension));
  return name;
}

void removeLeftoverTemporaries(const std::filesystem::path& path) {
  const std::string stem = fromPath(path.filename()) + ".";
  std::error_code ec;
  const bool targetThere = std::filesystem::exists(std::filesystem::symlink_status(path, ec));
  auto dir = path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
  std::filesystem::directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const std::string name = fromPath(it->path().filename());
    if (name.size() != stem.size() + 2 * TemporaryHexBytes + 4 || !name.starts_with(stem)) continue;
    const std::string_view hex = std::string_view(name).substr(stem.size(), 2 * TemporaryHexBytes);
    const std::string_view ext = std::string_view(name).substr(stem.size() + hex.size());
    if (!std::ranges::all_of(hex, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); })) continue;
    if (ext != ".tmp" && !(ext == ".old" && targetThere)) continue;
    // The entry's own kind: a link is removed as a name, a folder is left alone.
    std::error_code kind;
    if (it->symlink_status(kind).type() == std::filesystem::file_type::directory || kind) continue;
    std::error_code removed;
    std::filesystem::remove(it->path(), removed);
  }
}

common::Result<void> makeDirs(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return common::fail("mkdir " + fromPath(path) + ": " + ec.message());
  return {};
}

}  // namespace tavrin::platform