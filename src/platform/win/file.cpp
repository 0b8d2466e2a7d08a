#include <windows.h>

#include <algorithm>
#include <memory>

#include "platform/env.h"
#include "platform/file.h"
#include "platform/random.h"
#include "platform/win/scoped.h"
#include "platform/win/wstr.h"

namespace tavrin::platform {
namespace {

using Handle = win::ScopedHandle;

common::Error winError(std::string_view op, const std::filesystem::path& path, DWORD code) {
  return win::lastError(std::string(op) + " " + fromPath(path), code);
}

// Moves the new file onto the name, replacing whatever is there, on disk before it returns.
bool moveInto(const std::filesystem::path& from, const std::filesystem::path& to) {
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

}  // namespace

common::Result<void> replaceFile(const std::filesystem::path& path, std::string_view data) {
  DWORD attrs = GetFileAttributesW(path.c_str());
  const bool missing = attrs == INVALID_FILE_ATTRIBUTES && GetLastError() == ERROR_FILE_NOT_FOUND;
  // Refused as a rewrite in place would be; ReplaceFileW does not refuse a folder everywhere.
  if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY)))
    return common::fail(winError("open", path, ERROR_ACCESS_DENIED));

  auto hex = randomHex(8);
  if (!hex) return common::fail(hex.error());
  const std::wstring suffix = L"." + std::wstring(hex->begin(), hex->end());
  auto tmp = path;
  tmp += suffix + L".tmp";
  auto backup = path;
  backup += suffix + L".old";

  // CREATE_NEW: never write through a name someone else made; no sharing while it is written.
  Handle f(CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (f.get() == INVALID_HANDLE_VALUE) return common::fail(winError("open", path, GetLastError()));
  auto failed = [&](std::string_view op, DWORD code) {
    f.reset();
    DeleteFileW(tmp.c_str());
    return common::fail(winError(op, path, code));
  };
  if (DWORD code = writeAll(f.get(), data)) return failed("write", code);
  if (!FlushFileBuffers(f.get())) return failed("sync", GetLastError());
  if (!win::closeNow(f)) return failed("close", GetLastError());

  if (missing) {
    if (!moveInto(tmp, path)) return failed("rename", GetLastError());
    return {};
  }
  // The new file takes over the old one's attributes, owner and access rules. The old one leaves
  // for the backup name, from where it can come back if the new one cannot take its place.
  if (!ReplaceFileW(path.c_str(), tmp.c_str(), backup.c_str(), 0, nullptr, nullptr)) {
    DWORD code = GetLastError();
    // Most failures leave both files under their own names. After ERROR_UNABLE_TO_MOVE_REPLACEMENT_2
    // the name is empty and the old file is under the backup name: the new file goes in, or else
    // the old one goes back.
    if (GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES && GetLastError() == ERROR_FILE_NOT_FOUND) {
      if (moveInto(tmp, path)) {
        DeleteFileW(backup.c_str());
        return {};
      }
      MoveFileExW(backup.c_str(), path.c_str(), MOVEFILE_WRITE_THROUGH);
    }
    return failed("replace", code);
  }
  DeleteFileW(backup.c_str());
  return {};
}

struct HeldFile::Impl {
  std::filesystem::path path;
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

const std::filesystem::path& HeldFile::path() const {
  static const std::filesystem::path none;
  return impl_ ? impl_->path : none;
}

common::Result<HeldFile> HeldFile::create(const std::filesystem::path& dir, std::string_view stem,
                                          std::string_view extension, std::string_view data) {
  auto hex = randomHex(16);
  if (!hex) return common::fail(hex.error());
  std::string name(stem);
  name += *hex;
  name += extension;
  const auto path = dir / toPath(name);

  auto impl = std::make_unique<Impl>();
  {
    // CREATE_NEW: never a name someone else made; no sharing while it is written.
    Handle w(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (w.get() == INVALID_HANDLE_VALUE) return common::fail(winError("open", path, GetLastError()));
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

}  // namespace tavrin::platform