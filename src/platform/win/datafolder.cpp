#include <windows.h>

#include <optional>
#include <string>

#include "platform/datafolder.h"
#include "platform/win/scoped.h"
#include "platform/win/wstr.h"

namespace tavrin::platform {
namespace {

using Handle = win::ScopedHandle;

// The path the system resolves the open folder to, without the "\\?\" it puts before it.
std::optional<std::wstring> finalPath(HANDLE h) {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()),
                                        FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return std::nullopt;
    if (n < buf.size()) {
      buf.resize(n);
      break;
    }
    buf.resize(n + 1);
  }
  if (buf.starts_with(L"\\\\?\\UNC\\"))
    buf.replace(0, 8, L"\\\\");
  else if (buf.starts_with(L"\\\\?\\"))
    buf.erase(0, 4);
  return buf;
}

bool sameName(const std::wstring& a, const std::wstring& b) {
  return CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(), static_cast<int>(b.size()), TRUE) ==
         CSTR_EQUAL;
}

// Shared for reading and writing, not for deletion: while it is open the folder can be neither
// renamed nor removed, so no link can take its place before the write is done.
// FILE_FLAG_OPEN_REPARSE_POINT: a junction or symbolic link is opened as itself, not followed;
// FILE_FLAG_BACKUP_SEMANTICS: needed to open a folder at all.
HANDLE openFolder(const Path& path, DWORD flags) {
  return CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                     FILE_FLAG_BACKUP_SEMANTICS | flags, nullptr);
}

}  // namespace

struct DataFolder::Impl {
  std::vector<Handle> held;  // the chain, anchor first
  Path path;
};

DataFolder::DataFolder() = default;
DataFolder::~DataFolder() = default;
DataFolder::DataFolder(DataFolder&&) noexcept = default;
DataFolder& DataFolder::operator=(DataFolder&&) noexcept = default;

const Path& DataFolder::path() const {
  static const Path none;
  return impl_ ? impl_->path : none;
}

common::Result<DataFolder> detail::openChain(const Path& anchor, const std::vector<Path>& names, bool create,
                                             Path& linked) {
  auto impl = std::make_unique<DataFolder::Impl>();
  impl->path = anchor;
  Handle h(openFolder(anchor, 0));
  if (h.get() == INVALID_HANDLE_VALUE) return common::fail(win::lastError("open " + fromPath(anchor)));
  // Where the anchor really is (a profile moved by the administrator included): each folder below
  // must resolve to its parent's place and its own name, or something on the way was a link.
  auto where = finalPath(h.get());
  if (!where) return common::fail(win::lastError("open " + fromPath(anchor)));
  impl->held.push_back(std::move(h));
  for (const auto& name : names) {
    impl->path = impl->path / name;
    h.reset(openFolder(impl->path, FILE_FLAG_OPEN_REPARSE_POINT));
    if (h.get() == INVALID_HANDLE_VALUE && create &&
        (GetLastError() == ERROR_FILE_NOT_FOUND || GetLastError() == ERROR_PATH_NOT_FOUND)) {
      // Made below the parent held above, then opened and checked like any other: a link that
      // appears at the name meanwhile is seen as one.
      if (!CreateDirectoryW(impl->path.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
        return common::fail(win::lastError("mkdir " + fromPath(impl->path)));
      h.reset(openFolder(impl->path, FILE_FLAG_OPEN_REPARSE_POINT));
    }
    if (h.get() == INVALID_HANDLE_VALUE) return common::fail(win::lastError("open " + fromPath(impl->path)));
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(h.get(), &info))
      return common::fail(win::lastError("open " + fromPath(impl->path)));
    // Wine shows a POSIX link as the folder it leads to; its final path still tells.
    const std::wstring expected = *where + (Path::isSeparator(where->back()) ? L"" : L"\\") + name.native();
    auto now = finalPath(h.get());
    if (!now) return common::fail(win::lastError("open " + fromPath(impl->path)));
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) || !sameName(*now, expected)) {
      linked = impl->path;
      return common::fail(linkedError(impl->path));
    }
    if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
      return common::fail(win::lastError("open " + fromPath(impl->path), ERROR_DIRECTORY));
    where = std::move(now);
    impl->held.push_back(std::move(h));
  }
  DataFolder folder;
  folder.impl_ = std::move(impl);
  return folder;
}

}  // namespace tavrin::platform
