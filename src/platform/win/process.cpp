#include <windows.h>

#include <memory>
#include <mutex>

#include "common/stop.h"
#include "platform/cmdline.h"
#include "platform/env.h"
#include "platform/process.h"
#include "platform/win/scoped.h"
#include "platform/win/wstr.h"

namespace tavrin::platform {
namespace {

using Handle = win::ScopedHandle;

bool isFile(const std::wstring& path) {
  DWORD attrs = GetFileAttributesW(path.c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_DIRECTORY);
}

bool isAbsolute(const std::string& dir) {
  return (dir.size() >= 3 && dir[1] == ':' && (dir[2] == '\\' || dir[2] == '/')) || dir.rfind("\\\\", 0) == 0;
}

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t pos = s.find(sep, start);
    out.push_back(s.substr(start, pos - start));
    if (pos == std::string::npos) break;
    start = pos + 1;
  }
  return out;
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

struct Child {
  Handle process;
};

common::Result<Child> spawn(const Command& cmd) {
  auto path = lookPath(cmd.program);
  if (!path) return common::fail(path.error());

  std::vector<std::string> all{cmd.program};
  all.insert(all.end(), cmd.args.begin(), cmd.args.end());
  std::wstring cmdline = win::widen(joinWindowsArgs(all));
  std::wstring app = win::widen(*path);

  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  Handle nulIn(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr));
  Handle nulOut(CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr));
  if (nulIn.get() == INVALID_HANDLE_VALUE || nulOut.get() == INVALID_HANDLE_VALUE)
    return common::fail(win::lastError("open NUL"));

  // Only the two null-device handles are inherited, never whatever else is open.
  HANDLE inherit[2] = {nulIn.get(), nulOut.get()};
  SIZE_T attrSize = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &attrSize);
  std::vector<unsigned char> attrBuf(attrSize);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.data());
  if (!InitializeProcThreadAttributeList(attrs, 1, 0, &attrSize))
    return common::fail(win::lastError("InitializeProcThreadAttributeList"));
  win::ScopedAttributeList attrGuard(attrs);  // declared after attrBuf: deleted before its storage goes
  if (!UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit, sizeof inherit, nullptr,
                                 nullptr))
    return common::fail(win::lastError("UpdateProcThreadAttribute"));

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  // Only the two NUL handles are inherited: without the list a child would also take every other
  // inheritable handle of the agent (a listening socket among them, keeping its port busy).
  si.lpAttributeList = attrs;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = nulIn.get();
  si.StartupInfo.hStdOutput = nulOut.get();
  si.StartupInfo.hStdError = nulOut.get();
  DWORD flags = EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT;
  if (cmd.hideWindow) {
    // Ask the child's first window to stay hidden...
    si.StartupInfo.dwFlags |= STARTF_USESHOWWINDOW;
    si.StartupInfo.wShowWindow = SW_HIDE;
    // ...and give a console program no console window at all.
    flags |= CREATE_NO_WINDOW;
  }
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(app.c_str(), cmdline.data(), nullptr, nullptr, TRUE, flags, nullptr, nullptr, &si.StartupInfo,
                      &pi))
    return common::fail(win::lastError("exec: " + cmd.program));
  Handle thread(pi.hThread);  // never used: closed on return
  return Child{Handle(pi.hProcess)};
}

common::Result<int> waitFor(HANDLE process) {
  if (WaitForSingleObject(process, INFINITE) != WAIT_OBJECT_0) return common::fail(win::lastError("wait"));
  DWORD code = 0;
  if (!GetExitCodeProcess(process, &code)) return common::fail(win::lastError("GetExitCodeProcess"));
  return static_cast<int>(code);
}

class WindowsRunner final : public ProcessRunner {
 public:
  common::Result<int> run(const Command& cmd) override {
    auto child = spawn(cmd);
    if (!child) return common::fail(child.error());
    return waitFor(child->process.get());
  }

  common::Result<void> start(const Command& cmd) override {
    auto child = spawn(cmd);
    if (!child) return common::fail(child.error());
    return {};
  }

  common::Result<int> runUntil(const Command& cmd, common::StopToken stop) override {
    // Set by the stop; the wait below sleeps on the child and on it, nothing else.
    win::ScopedHandle stopped(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!stopped) return common::fail(win::lastError("CreateEvent"));
    auto child = spawn(cmd);
    if (!child) return common::fail(child.error());
    HANDLE h = child->process.get();
    common::StopWake onStop(stop, [e = stopped.get()] { SetEvent(e); });
    // The handle stays open until we return, so terminating it can never hit another process.
    const HANDLE both[] = {h, stopped.get()};
    DWORD w = WaitForMultipleObjects(2, both, FALSE, INFINITE);
    if (w == WAIT_OBJECT_0 + 1) {
      TerminateProcess(h, 1);
    } else if (w != WAIT_OBJECT_0) {
      return common::fail(win::lastError("wait"));
    }
    return waitFor(h);
  }
};

}  // namespace

common::Result<std::string> lookPath(const std::string& program) {
  std::vector<std::string> exts{""};
  if (program.find('.') == std::string::npos) {
    exts.clear();
    for (auto& e : split(getEnv("PATHEXT").value_or(".COM;.EXE;.BAT;.CMD"), ';'))
      if (!e.empty()) exts.push_back(lower(e));
  }
  if (program.find_first_of("\\/") != std::string::npos) {
    for (auto& e : exts)
      if (isFile(win::widen(program + e))) return program + e;
    return common::fail("exec: " + program + ": file does not exist");
  }
  for (auto& dir : split(getEnv("PATH").value_or(""), ';')) {
    // Relative and empty entries would mean the current directory: never searched.
    if (!isAbsolute(dir)) continue;
    std::string base = dir;
    if (base.back() != '\\' && base.back() != '/') base += '\\';
    for (auto& e : exts) {
      std::string candidate = base + program + e;
      if (isFile(win::widen(candidate))) return candidate;
    }
  }
  return common::fail("exec: \"" + program + "\": executable file not found in %PATH%");
}

ProcessRunner& systemRunner() {
  static WindowsRunner runner;
  return runner;
}

}  // namespace tavrin::platform