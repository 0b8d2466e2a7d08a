#include <windows.h>

#include <algorithm>
#include <array>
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

}  // namespace

common::Result<void> replaceFile(const std::filesystem::path& path, std::string_view data) {
  DWORD attrs = GetFileAttributesW(path.c_str());
  const bool missing = attrs == INVALID_FILE_ATTRIBUTES && GetLastError() == ERROR_FILE_NOT_FOUND;
  // Refused as a rewrite in place would be; ReplaceFileW does not refuse a folder everywhere.
  if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY)))
    return common::fail(winError("open", path, ERROR_ACCESS_DENIED));

  std::array<unsigned char, 8> rnd{};
  if (auto r = secureRandom(rnd); !r) return common::fail(r.error());
  std::wstring suffix = L".";
  for (unsigned char b : rnd) {
    suffix += L"0123456789abcdef"[b >> 4];
    suffix += L"0123456789abcdef"[b & 15];
  }
  auto tmp = path;
  tmp += suffix + L".tmp";

  // CREATE_NEW: never write through a name someone else made; no sharing while it is written.
  Handle f(CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (f.get() == INVALID_HANDLE_VALUE) return common::fail(winError("open", path, GetLastError()));
  auto failed = [&](std::string_view op, DWORD code) {
    f.reset();
    DeleteFileW(tmp.c_str());
    return common::fail(winError(op, path, code));
  };
  for (size_t done = 0; done < data.size();) {
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size() - done, 1u << 30));
    DWORD n = 0;
    if (!WriteFile(f.get(), data.data() + done, chunk, &n, nullptr)) return failed("write", GetLastError());
    if (n == 0) return failed("write", ERROR_WRITE_FAULT);
    done += n;
  }
  if (!FlushFileBuffers(f.get())) return failed("sync", GetLastError());
  if (!win::closeNow(f)) return failed("close", GetLastError());

  if (missing) {
    if (!moveInto(tmp, path)) return failed("rename", GetLastError());
    return {};
  }
  // The new file takes over the old one's attributes, owner and access rules.
  if (!ReplaceFileW(path.c_str(), tmp.c_str(), nullptr, 0, nullptr, nullptr)) {
    DWORD code = GetLastError();
    if (code != ERROR_UNABLE_TO_MOVE_REPLACEMENT && code != ERROR_UNABLE_TO_MOVE_REPLACEMENT_2)
      return failed("replace", code);
    // The old file has already left its name; the new one must not stay under the temporary one.
    if (!moveInto(tmp, path)) return common::fail(winError("replace", path, GetLastError()));
  }
  return {};
}

}  // namespace tavrin::platform