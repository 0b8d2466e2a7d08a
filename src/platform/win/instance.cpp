#include "platform/instance.h"

#include <windows.h>
#include <sddl.h>

#include <functional>

#include "platform/win/scoped.h"
#include "platform/win/wstr.h"

namespace tavrin::platform {
namespace {

class NamedMutex : public SingleInstance {
 public:
  explicit NamedMutex(win::ScopedHandle h) : handle_(std::move(h)) {}

 private:
  win::ScopedHandle handle_;  // the name lives as long as some handle to it is open
};

}  // namespace

common::Result<std::unique_ptr<SingleInstance>> acquireSingleInstance(const std::string& name) {
  // "Local\": the user's session namespace, so other users' sessions run their own copy.
  // Not owned (FALSE): only the name's existence matters, not who holds the lock.
  const std::wstring wide = win::widen("Local\\" + name);
  win::ScopedHandle h(CreateMutexW(nullptr, FALSE, wide.c_str()));
  const DWORD err = GetLastError();
  if (!h) return common::fail(win::lastError("CreateMutex " + name, err));
  if (err == ERROR_ALREADY_EXISTS) return std::unique_ptr<SingleInstance>();
  return std::unique_ptr<SingleInstance>(std::make_unique<NamedMutex>(std::move(h)));
}

common::Result<std::unique_ptr<SingleInstance>> joinAgents(const std::string& name,
                                                           const std::function<void()>& whenAlone) {
  // "Global\": one name for all sessions, so every user's agent counts. Owned at creation (TRUE):
  // the creator holds it exclusively while it sweeps; an opener is not given ownership.
  const std::wstring wide = win::widen("Global\\" + name);
  // Full access for the administrators and the system, so that the agent of every other user,
  // elevated as well, can open it; the creator's default rules may name its own user alone.
  PSECURITY_DESCRIPTOR raw = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:(A;;GA;;;BA)(A;;GA;;;SY)", SDDL_REVISION_1, &raw,
                                                            nullptr))
    return common::fail(win::lastError("security descriptor for " + name, GetLastError()));
  win::ScopedLocal<void> sd(raw);
  SECURITY_ATTRIBUTES sa{sizeof sa, sd.get(), FALSE};
  win::ScopedHandle h(CreateMutexW(&sa, TRUE, wide.c_str()));
  const DWORD err = GetLastError();
  // The name exists and is not open to this agent: some other holder has it, so this agent is
  // not alone; it cannot wait for that holder, and counts itself in without a handle.
  if (!h && err == ERROR_ACCESS_DENIED) return std::unique_ptr<SingleInstance>(std::make_unique<NamedMutex>(nullptr));
  if (!h) return common::fail(win::lastError("CreateMutex " + name, err));
  if (err != ERROR_ALREADY_EXISTS) {
    whenAlone();
    ReleaseMutex(h.get());
  } else {
    // Owning it once means no creator is still in its `whenAlone`. WAIT_ABANDONED: a creator
    // ended while it held it; ownership passes to this thread all the same.
    const DWORD w = WaitForSingleObject(h.get(), INFINITE);
    if (w == WAIT_FAILED) return common::fail(win::lastError("wait for mutex " + name, GetLastError()));
    ReleaseMutex(h.get());
  }
  return std::unique_ptr<SingleInstance>(std::make_unique<NamedMutex>(std::move(h)));
}

}  // namespace tavrin::platform