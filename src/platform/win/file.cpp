#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/env.h"
#include "platform/file.h"
#include "platform/random.h"
#include "platform/win/plainfile.h"
#include "platform/win/scoped.h"
#include "platform/win/wstr.h"

namespace tavrin::platform {
namespace {

using Handle = win::ScopedHandle;

common::Error winError(std::string_view op, const Path& path, DWORD code) {
  return win::lastError(std::string(op) + " " + fromPath(path), code);
}

// Moves the new file onto the name, replacing whatever is there, on disk before it returns.
bool moveInto(const Path& from, const Path& to) {
  return MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
}

// Writes all of `data`; 0, or why it could not.
DWORD writeAll(HANDLE h, std::string_view data) {
  for (size_t done = 0; done < data.size();) {
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size() - done, 1u << 30));
    DWORD n = 0;
    if (!WriteFile(h, data.data() + done, chunk, &n, nullptr)) return GetLastError();
    if (n == 0) return ERROR_WRITE_FAULT;
    done += n;
  }
  return 0;
}

// A new plain file with one name, created where nothing was. CREATE_NEW alone would follow a
// dangling symbolic link at the name; with FILE_FLAG_OPEN_REPARSE_POINT a link there is an
// existing name, and the handle is checked for what was made. No sharing while it is written.
common::Result<Handle> createNew(const Path& path) {
  Handle f(CreateFileW(path.c_str(), GENERIC_WRITE | FILE_READ_ATTRIBUTES, 0, nullptr, CREATE_NEW,
                       FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (f.get() == INVALID_HANDLE_VALUE) return common::fail(winError("open", path, GetLastError()));
  // Not what CREATE_NEW makes: nothing of ours to write to, nor to remove.
  if (DWORD code = win::notPlainFile(f.get())) return common::fail(winError("open", path, code));
  return f;
}

// What is at a name, seen without following it.
enum class AtName { Nothing, PlainFile, OnlyAName };

// A file's identity and stamp, from an open handle.
struct Seen {
  DWORD volume = 0;
  std::uint64_t index = 0;
  FileStamp stamp;
  bool operator==(const Seen&) const = default;
};

Seen seenOf(const BY_HANDLE_FILE_INFORMATION& info) {
  return {info.dwVolumeSerialNumber, (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow,
          FileStamp{(std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow,
                    static_cast<std::int64_t>((std::uint64_t{info.ftLastWriteTime.dwHighDateTime} << 32) |
                                              info.ftLastWriteTime.dwLowDateTime)}};
}

struct Look {
  AtName kind = AtName::Nothing;
  Seen seen;
};

common::Result<Look> lookAt(const Path& path) {
  Handle h(CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (h.get() == INVALID_HANDLE_VALUE) {
    DWORD code = GetLastError();
    if (code == ERROR_FILE_NOT_FOUND) return Look{};
    return common::fail(winError("open", path, code));
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h.get(), &info)) return common::fail(winError("open", path, GetLastError()));
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) || info.nNumberOfLinks != 1)
    return Look{AtName::OnlyAName, seenOf(info)};
  // Refused as a rewrite in place would be; ReplaceFileW does not refuse a folder everywhere.
  if (info.dwFileAttributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY))
    return common::fail(winError("open", path, ERROR_ACCESS_DENIED));
  return Look{AtName::PlainFile, seenOf(info)};
}

// Another program has the file open in a way that keeps it from being renamed or written now
// (no delete or write sharing, a lock, a mapping): worth another try.
bool heldByAnother(DWORD code) {
  return code == ERROR_SHARING_VIOLATION || code == ERROR_ACCESS_DENIED || code == ERROR_LOCK_VIOLATION ||
         code == ERROR_UNABLE_TO_REMOVE_REPLACED || code == ERROR_USER_MAPPED_FILE;
}

// The waits between tries of a replace that another program keeps from working: about 1 s in all.
constexpr DWORD RetryWaitsMs[] = {50, 100, 150, 250, 450};

common::Error changedError(const Path& path) {
  return common::Error("replace " + fromPath(path) + ": changed by another program meanwhile", common::errc::changed);
}

// The plain file at `path` rewritten in place: opened without following a link, checked to be a
// plain file with one name (and, when `expected` is given, the file that was read), truncated,
// written and flushed. A writer that shares the file for writing may still be there; with
// `exclusive` the open shares reading alone, so that none can be.
common::Result<void> rewriteInPlace(const Path& path, std::string_view data, const Seen* expected, bool exclusive) {
  const DWORD share = exclusive ? FILE_SHARE_READ : FILE_SHARE_READ | FILE_SHARE_WRITE;
  Handle f(CreateFileW(path.c_str(), GENERIC_WRITE | FILE_READ_ATTRIBUTES, share, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (f.get() == INVALID_HANDLE_VALUE) return common::fail(winError("open", path, GetLastError()));
  if (DWORD code = win::notPlainFile(f.get())) return common::fail(winError("open", path, code));
  if (expected) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(f.get(), &info)) return common::fail(winError("open", path, GetLastError()));
    if (seenOf(info) != *expected) return common::fail(changedError(path));
  }
  LARGE_INTEGER zero{};
  if (!SetFilePointerEx(f.get(), zero, nullptr, FILE_BEGIN) || !SetEndOfFile(f.get()))
    return common::fail(winError("truncate", path, GetLastError()));
  if (DWORD code = writeAll(f.get(), data)) return common::fail(winError("write", path, code));
  if (!FlushFileBuffers(f.get())) return common::fail(winError("sync", path, GetLastError()));
  if (!win::closeNow(f)) return common::fail(winError("close", path, GetLastError()));
  return {};
}

// What a replace of a file that was read knows of it: the handle that holds it and what it was.
struct Held {
  Handle* handle;
  Seen seen;
};

common::Result<void> replaceImpl(const Path& path, std::string_view data, Held* held) {
  // Only a plain file with no other name is the old file, whose attributes, owner and access
  // rules carry over. A link at the name (symbolic link, junction, hard link) is only a name,
  // which the new file takes by a rename: what it leads to is never opened.
  auto at = lookAt(path);
  if (!at) return common::fail(at.error());

  auto tmp = nameBeside(path, ".tmp");
  if (!tmp) return common::fail(tmp.error());
  // "<name>.<hex>.old" beside "<name>.<hex>.tmp".
  auto backupName = tmp->native();
  backupName.replace(backupName.size() - 3, 3, L"old");
  const Path backup(std::move(backupName));

  auto made = createNew(*tmp);
  if (!made) return common::fail(winError("open", path, static_cast<DWORD>(made.error().root().code().value())));
  Handle f = std::move(*made);
  auto removeTmp = [&] {
    f.reset();
    DeleteFileW(tmp->c_str());
  };
  auto failed = [&](std::string_view op, DWORD code) {
    removeTmp();
    return common::fail(winError(op, path, code));
  };
  if (DWORD code = writeAll(f.get(), data)) return failed("write", code);
  if (!FlushFileBuffers(f.get())) return failed("sync", GetLastError());
  if (!win::closeNow(f)) return failed("close", GetLastError());

  if (held) {
    // Right before the replace: still the file that was read, as it was read.
    auto now = lookAt(path);
    if (!now || now->kind == AtName::Nothing || now->seen != held->seen) {
      removeTmp();
      return common::fail(now ? changedError(path) : now.error());
    }
  }

  DWORD code = 0;
  for (size_t attempt = 0;; ++attempt) {
    if (at->kind != AtName::PlainFile) {
      // A rename replaces the name itself, a link there included (a folder or junction refuses).
      if (moveInto(*tmp, path)) return {};
      code = GetLastError();
    } else {
      // The new file takes over the old one's attributes, owner and access rules. The old one
      // leaves for the backup name, from where it can come back if the new one cannot take its place.
      if (ReplaceFileW(path.c_str(), tmp->c_str(), backup.c_str(), 0, nullptr, nullptr)) {
        DeleteFileW(backup.c_str());
        return {};
      }
      code = GetLastError();
      // Most failures leave both files under their own names. After ERROR_UNABLE_TO_MOVE_REPLACEMENT_2
      // the name is empty and the old file is under the backup name: the new file goes in, or else
      // the old one goes back.
      if (GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES && GetLastError() == ERROR_FILE_NOT_FOUND) {
        if (moveInto(*tmp, path)) {
          DeleteFileW(backup.c_str());
          return {};
        }
        MoveFileExW(backup.c_str(), path.c_str(), MOVEFILE_WRITE_THROUGH);
        return failed("replace", code);
      }
    }
    if (!heldByAnother(code) || attempt == std::size(RetryWaitsMs)) break;
    Sleep(RetryWaitsMs[attempt]);
  }
  removeTmp();
  // Only the plain file itself is rewritten in place; a link stays a name that is never followed.
  if (!heldByAnother(code) || at->kind != AtName::PlainFile) return common::fail(winError("replace", path, code));
  // Our own hold shares no writing: it goes first, and the rewrite's handle shares none either,
  // so that what it checks is what it writes over.
  if (held) held->handle->reset();
  auto inPlace = rewriteInPlace(path, data, held ? &held->seen : nullptr, held != nullptr);
  if (inPlace) return {};
  if (inPlace.error().code() == common::errc::changed) return inPlace;
  return common::fail(common::Error::wrap(winError("replace", path, code).message() + "; in place: ", inPlace.error(),
                                          std::error_code(static_cast<int>(code), std::system_category())));
}

}  // namespace

common::Result<void> writeNewFile(const Path& path, std::string_view data) {
  auto f = createNew(path);
  if (!f) return common::fail(f.error());
  auto failed = [&](std::string_view op, DWORD code) {
    f->reset();
    DeleteFileW(path.c_str());
    return common::fail(winError(op, path, code));
  };
  if (DWORD code = writeAll(f->get(), data)) return failed("write", code);
  if (!win::closeNow(*f)) return failed("close", GetLastError());
  return {};
}

common::Result<void> replaceFile(const Path& path, std::string_view data) { return replaceImpl(path, data, nullptr); }

struct ReadHold::Impl {
  Path path;
  Handle held;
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
  // Shared for reading and deleting, not writing: no other program writes it while it is held,
  // and the replace, which renames it, still can.
  impl->held.reset(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr));
  if (impl->held.get() == INVALID_HANDLE_VALUE) {
    DWORD code = GetLastError();
    // Another program is writing it: a change of the file under way.
    if (code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION)
      return common::fail(common::Error::wrap("", winError("open", path, code), common::errc::changed));
    return common::fail(winError("open", path, code));
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(impl->held.get(), &info)) return common::fail(winError("open", path, GetLastError()));
  impl->seen = seenOf(info);
  char buf[64 * 1024];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(impl->held.get(), buf, sizeof buf, &n, nullptr))
      return common::fail(winError("read", path, GetLastError()));
    if (n == 0) break;
    impl->data.append(buf, n);
  }
  ReadHold hold;
  hold.impl_ = std::move(impl);
  return hold;
}

common::Result<void> replaceRead(ReadHold hold, std::string_view data) {
  if (!hold.impl_) return common::fail(common::Error("replace: nothing was read", common::errc::changed));
  auto& impl = *hold.impl_;
  if (!hold.whole()) return common::fail(changedError(impl.path));
  Held held{&impl.held, impl.seen};
  return replaceImpl(impl.path, data, &held);
}

struct HeldFile::Impl {
  Path path;
  Handle held;
  ~Impl() {
    held.reset();
    if (!path.empty()) DeleteFileW(path.c_str());
  }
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
  const auto path = dir / toPath(name);

  auto impl = std::make_unique<Impl>();
  {
    auto made = createNew(path);
    if (!made) return common::fail(made.error());
    Handle w = std::move(*made);
    impl->path = path;  // ours from here on: removed on every way out, after the handles close
    if (DWORD code = writeAll(w.get(), data)) {
      w.reset();
      return common::fail(winError("write", path, code));
    }
    if (!win::closeNow(w)) return common::fail(winError("close", path, GetLastError()));
  }
  // Read access alone, so that a reader sharing only reading can still open it; shared for
  // reading alone, so that no other open may write, rename or delete it while it is held.
  impl->held.reset(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (impl->held.get() == INVALID_HANDLE_VALUE) return common::fail(winError("open", path, GetLastError()));
  if (DWORD code = win::notPlainFile(impl->held.get())) return common::fail(winError("open", path, code));
  // Between the writer's close and the hold someone else could have opened it: what is held
  // must be what was written.
  std::string back;
  char buf[16 * 1024];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(impl->held.get(), buf, sizeof buf, &n, nullptr))
      return common::fail(winError("read", path, GetLastError()));
    if (n == 0) break;
    back.append(buf, n);
    if (back.size() > data.size()) break;
  }
  if (back != data) return common::fail(winError("check", path, ERROR_FILE_INVALID));
  HeldFile held;
  held.impl_ = std::move(impl);
  return held;
}

common::Result<std::string> readFile(const Path& path) {
  // Shared for writing and deleting too: a reader must never make a replace of the file fail.
  Handle f(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (f.get() == INVALID_HANDLE_VALUE) return common::fail(winError("open", path, GetLastError()));
  std::string data;
  char buf[64 * 1024];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(f.get(), buf, sizeof buf, &n, nullptr)) return common::fail(winError("read", path, GetLastError()));
    if (n == 0) break;
    data.append(buf, n);
  }
  return data;
}

common::Result<void> makeDirs(const Path& path) {
  if (path.empty() || isDirectory(path)) return {};
  if (CreateDirectoryW(path.c_str(), nullptr)) return {};
  DWORD code = GetLastError();
  if (code == ERROR_PATH_NOT_FOUND) {
    const Path parent = path.parent_path();
    if (parent == path) return common::fail(winError("mkdir", path, code));
    if (auto made = makeDirs(parent); !made) return made;
    if (CreateDirectoryW(path.c_str(), nullptr)) return {};
    code = GetLastError();
  }
  // Made meanwhile by someone else, or there already (a drive's root answers "access denied").
  if (isDirectory(path)) return {};
  return common::fail(winError("mkdir", path, code));
}

namespace {

// What the name leads to, a link followed, or nothing.
std::optional<WIN32_FILE_ATTRIBUTE_DATA> lookFollowed(const Path& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return std::nullopt;
  if (!(data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) return data;
  // The attributes above are the link's own.
  Handle h(CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  BY_HANDLE_FILE_INFORMATION info{};
  if (h.get() == INVALID_HANDLE_VALUE || !GetFileInformationByHandle(h.get(), &info)) return std::nullopt;
  data.dwFileAttributes = info.dwFileAttributes;
  data.ftLastWriteTime = info.ftLastWriteTime;
  data.nFileSizeHigh = info.nFileSizeHigh;
  data.nFileSizeLow = info.nFileSizeLow;
  return data;
}

}  // namespace

std::optional<FileStamp> fileStamp(const Path& path) {
  auto data = lookFollowed(path);
  if (!data || (data->dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) return std::nullopt;
  return FileStamp{(std::uint64_t{data->nFileSizeHigh} << 32) | data->nFileSizeLow,
                   static_cast<std::int64_t>((std::uint64_t{data->ftLastWriteTime.dwHighDateTime} << 32) |
                                             data->ftLastWriteTime.dwLowDateTime)};
}

bool isDirectory(const Path& path) {
  auto data = lookFollowed(path);
  return data && (data->dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool isRegularFile(const Path& path) {
  auto data = lookFollowed(path);
  return data && !(data->dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE));
}

std::vector<FolderEntry> listFolder(const Path& dir) {
  std::vector<FolderEntry> out;
  WIN32_FIND_DATAW found{};
  win::ScopedFind h(
      FindFirstFileExW((dir / Path(L"*")).c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0));
  if (h.get() == INVALID_HANDLE_VALUE) return out;
  do {
    std::wstring_view name(found.cFileName);
    if (name == L"." || name == L"..") continue;
    // A link to a folder carries the folder attribute itself: it is left alone like one.
    out.push_back({win::narrow(name), (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0});
  } while (FindNextFileW(h.get(), &found));
  return out;
}

bool removeName(const Path& path) { return DeleteFileW(path.c_str()) != 0; }

common::Result<Path> tempDirectory() {
  wchar_t buf[MAX_PATH + 2];
  DWORD n = GetTempPathW(MAX_PATH + 2, buf);
  if (n == 0 || n > MAX_PATH + 1) return common::fail(win::lastError("GetTempPath"));
  std::wstring dir(buf, n);
  // "C:\...\Temp\" without its last separator, as a folder's name is elsewhere.
  if (dir.size() > 3 && Path::isSeparator(dir.back())) dir.pop_back();
  return Path(std::move(dir));
}

}  // namespace tavrin::platform