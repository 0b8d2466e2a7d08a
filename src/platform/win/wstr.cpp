/*
 * Converts text between UTF-8 and UTF-16 with two system calls each way, one to measure and one to
 * fill, and turns Win32 codes into errors whose system text goes through narrow.
 */
#include "platform/win/wstr.h"

#include "platform/win/scoped.h"

namespace tavrin::platform::win {

std::wstring widen(std::string_view s) {
  // The API fails on a zero length, so empty input never reaches it.
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

std::string narrow(std::wstring_view s) {
  if (s.empty()) return {};
  // The explicit length means the view needs no terminator and n counts none: L"é" gives 2.
  int n = WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr, nullptr);
  return out;
}

common::Error lastError(std::string_view what, DWORD code) {
  wchar_t* buf = nullptr;
  // The system allocates the text and stores its address in buf, hence the cast; inserts such as
  // %1 stay as they are, since no arguments are passed.
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  ScopedLocal<wchar_t> owner(buf);
  std::string text;
  if (n && buf) {
    text = narrow(std::wstring_view(buf, n));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  }
  // Also reached when trimming leaves nothing.
  if (text.empty()) text = "error " + std::to_string(code);
  return common::Error(std::string(what) + ": " + text,
                       std::error_code(static_cast<int>(code), std::system_category()));
}

}  // namespace tavrin::platform::win
