#include <windows.h>

#include <algorithm>

#include "platform/logfile.h"
#include "platform/win/plainfile.h"
#include "platform/win/scoped.h"
#include "platform/win/wstr.h"

namespace tavrin::platform {

struct AppendFile::Impl {
  win::ScopedHandle handle;
  Path path;
  std::uint64_t size = 0;
};

AppendFile::AppendFile() = default;
AppendFile::~AppendFile() = default;
AppendFile::AppendFile(AppendFile&&) noexcept = default;
AppendFile& AppendFile::operator=(AppendFile&&) noexcept = default;

common::Result<AppendFile> AppendFile::open(const Path& path) {
  auto impl = std::make_unique<Impl>();
  impl->path = path;
  // FILE_APPEND_DATA alone: every write lands at the end, whoever else appends meanwhile.
  // Shared for reading and writing (a viewer, a second agent) and for deletion, which lets the
  // file be renamed aside while it is open. No security attributes: children do not inherit it.
  // A link planted at the name is opened as itself (FILE_FLAG_OPEN_REPARSE_POINT) and refused
  // like a second name of another file: the lines never land elsewhere.
  impl->handle.reset(CreateFileW(path.c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (impl->handle.get() == INVALID_HANDLE_VALUE) return common::fail(win::lastError("open " + fromPath(path)));
  if (DWORD code = win::notPlainFile(impl->handle.get()))
    return common::fail(win::lastError("open " + fromPath(path), code));
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(impl->handle.get(), &size)) return common::fail(win::lastError("open " + fromPath(path)));
  impl->size = static_cast<std::uint64_t>(size.QuadPart);
  AppendFile f;
  f.impl_ = std::move(impl);
  return f;
}

bool AppendFile::isOpen() const { return impl_ != nullptr; }

std::uint64_t AppendFile::size() const { return impl_ ? impl_->size : 0; }

common::Result<void> AppendFile::append(std::string_view data) {
  if (!impl_) return common::fail("write: log file not open");
  while (!data.empty()) {
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 30));
    DWORD n = 0;
    if (!WriteFile(impl_->handle.get(), data.data(), chunk, &n, nullptr))
      return common::fail(win::lastError("write " + fromPath(impl_->path)));
    if (n == 0) return common::fail(win::lastError("write " + fromPath(impl_->path), ERROR_WRITE_FAULT));
    impl_->size += n;
    data.remove_prefix(n);
  }
  return {};
}

void AppendFile::close() { impl_.reset(); }

common::Result<void> renameReplacing(const Path& from, const Path& to) {
  if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING))
    return common::fail(win::lastError("rename " + fromPath(from)));
  return {};
}

}  // namespace tavrin::platform