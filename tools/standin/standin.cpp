// A stand-in for the programs the agent starts (reg, ipconfig, taskkill, powershell, rundll32).
// Appends one JSON line describing how it was started to the file named by STANDIN_LOG,
// optionally sleeps (STANDIN_SLEEP_MS), then exits with STANDIN_EXIT_<NAME> or STANDIN_EXIT.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

std::string baseName(std::string p) {
  auto pos = p.find_last_of("/\\");
  if (pos != std::string::npos) p = p.substr(pos + 1);
  auto dot = p.rfind('.');
  if (dot != std::string::npos) p = p.substr(0, dot);
  for (auto& c : p) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return p;
}

#ifdef _WIN32
std::string narrow(const wchar_t* w) {
  int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<size_t>(n > 0 ? n - 1 : 0), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
  return s;
}
std::string env(const char* name) {
  std::wstring wname(name, name + std::strlen(name));
  wchar_t buf[32768];
  DWORD n = GetEnvironmentVariableW(wname.c_str(), buf, 32768);
  return n ? narrow(buf) : std::string();
}
#else
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}
#endif

}  // namespace

#ifdef _WIN32
int wmain(int argc, wchar_t** wargv) {
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.push_back(narrow(wargv[i]));
#else
int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
#endif
  std::string name = baseName(args[0]);
  nlohmann::json rec;
  rec["name"] = name;
  rec["args"] = std::vector<std::string>(args.begin() + 1, args.end());
#ifdef _WIN32
  rec["cmdline"] = narrow(GetCommandLineW());
  STARTUPINFOW si{};
  si.cb = sizeof si;
  GetStartupInfoW(&si);
  rec["showWindowFlag"] = (si.dwFlags & STARTF_USESHOWWINDOW) != 0;
  rec["showWindow"] = si.wShowWindow;
#endif
  std::string logPath = env("STANDIN_LOG");
  if (!logPath.empty()) {
#ifdef _WIN32
    std::wstring wl(logPath.size(), L'\0');
    wl.resize(static_cast<size_t>(MultiByteToWideChar(CP_UTF8, 0, logPath.data(), static_cast<int>(logPath.size()),
                                                      wl.data(), static_cast<int>(wl.size()))));
    FILE* f = _wfopen(wl.c_str(), L"ab");
#else
    FILE* f = std::fopen(logPath.c_str(), "ab");
#endif
    if (f) {
      std::string line = rec.dump() + "\n";
      std::fwrite(line.data(), 1, line.size(), f);
      std::fclose(f);
    }
  }
  std::string upper = name;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (auto ms = env("STANDIN_SLEEP_MS"); !ms.empty())
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(ms.c_str())));
  std::string code = env(("STANDIN_EXIT_" + upper).c_str());
  if (code.empty()) code = env("STANDIN_EXIT");
  return code.empty() ? 0 : std::atoi(code.c_str());
}
