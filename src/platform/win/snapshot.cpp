#include "platform/snapshot.h"

#include <windows.h>
// After windows.h, which it needs.
#include <tlhelp32.h>

#include <winver.h>

#include <cwchar>
#include <string>
#include <vector>

#include "platform/win/scoped.h"
#include "platform/win/wstr.h"

namespace tavrin::platform {

common::Result<std::vector<std::string>> runningImageNames() {
  win::ScopedHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (snapshot.get() == INVALID_HANDLE_VALUE) return common::fail(win::lastError("CreateToolhelp32Snapshot"));
  std::vector<std::string> names;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot.get(), &entry); more; more = Process32NextW(snapshot.get(), &entry))
    names.push_back(win::narrow(entry.szExeFile));
  if (DWORD err = GetLastError(); err != ERROR_NO_MORE_FILES) return common::fail(win::lastError("Process32Next", err));
  return names;
}

namespace {

// The executable's full path through an open process handle; empty when it cannot be read
// (the process has ended, or it is protected).
std::string imagePathOf(HANDLE process) {
  std::vector<wchar_t> buf(MAX_PATH);
  for (int attempt = 0; attempt < 4; ++attempt) {
    DWORD size = static_cast<DWORD>(buf.size());
    if (QueryFullProcessImageNameW(process, 0, buf.data(), &size)) return win::narrow({buf.data(), size});
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) return {};
    buf.resize(buf.size() * 4);
  }
  return {};
}

// The executable's full path; empty when even limited query rights are refused (protected
// processes) or the process has ended.
std::string imagePath(DWORD pid) {
  if (pid == 0) return {};
  win::ScopedHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process) return {};
  return imagePathOf(process.get());
}

}  // namespace

common::Result<std::vector<ProcessEntry>> runningProcessList() {
  win::ScopedHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (snapshot.get() == INVALID_HANDLE_VALUE) return common::fail(win::lastError("CreateToolhelp32Snapshot"));
  std::vector<ProcessEntry> list;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot.get(), &entry); more; more = Process32NextW(snapshot.get(), &entry))
    list.push_back({.pid = entry.th32ProcessID, .image = win::narrow(entry.szExeFile), .path = {}});
  if (DWORD err = GetLastError(); err != ERROR_NO_MORE_FILES) return common::fail(win::lastError("Process32Next", err));
  // After the walk, so that the snapshot is not held while each process is opened.
  for (auto& e : list) e.path = imagePath(e.pid);
  return list;
}

common::Result<bool> terminateProcessRunning(std::uint32_t pid, const std::string& path) {
  if (pid == 0 || path.empty()) return false;
  // Terminate to end it; limited query to read its path through the same handle. While the
  // handle is open the process object stays, and its id cannot be given to another program.
  win::ScopedHandle process(OpenProcess(PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process) {
    DWORD err = GetLastError();
    if (err == ERROR_INVALID_PARAMETER) return false;  // no process has that id any more
    return common::fail(win::lastError("OpenProcess", err));
  }
  // Ended, its object still held by someone: nothing to end, and TerminateProcess would fail.
  if (DWORD code = 0; GetExitCodeProcess(process.get(), &code) && code != STILL_ACTIVE) return false;
  if (imagePathOf(process.get()) != path) return false;  // the id now runs another executable
  // Exit status 1, as taskkill /F gives.
  if (!TerminateProcess(process.get(), 1)) return common::fail(win::lastError("TerminateProcess"));
  return true;
}

common::Result<std::string> fileOriginalName(const std::string& path) {
  auto wide = win::widen(path);
  DWORD ignored = 0;
  DWORD size = GetFileVersionInfoSizeW(wide.c_str(), &ignored);
  if (size == 0) return common::fail(common::Error("no version resource: " + path, common::errc::not_found));
  std::vector<unsigned char> info(size);
  if (!GetFileVersionInfoW(wide.c_str(), 0, size, info.data()))
    return common::fail(win::lastError("GetFileVersionInfo " + path));
  struct Translation {
    WORD language, codePage;
  };
  Translation* translations = nullptr;
  UINT length = 0;
  if (!VerQueryValueW(info.data(), L"\\VarFileInfo\\Translation", reinterpret_cast<void**>(&translations), &length) ||
      length < sizeof(Translation))
    return common::fail(common::Error("no version translation: " + path, common::errc::not_found));
  for (const wchar_t* field : {L"OriginalFilename", L"InternalName"}) {
    wchar_t key[64];
    std::swprintf(key, 64, L"\\StringFileInfo\\%04x%04x\\%ls", translations[0].language, translations[0].codePage,
                  field);
    wchar_t* value = nullptr;
    UINT chars = 0;
    if (VerQueryValueW(info.data(), key, reinterpret_cast<void**>(&value), &chars) && value && chars > 0) {
      std::wstring_view text(value, wcsnlen(value, chars));
      if (!text.empty()) return win::narrow(text);
    }
  }
  return common::fail(common::Error("no original file name: " + path, common::errc::not_found));
}

}  // namespace tavrin::platform
