#include "platform/eventlog.h"

#include <string>

#include "common/guarded.h"
#include "platform/win/scoped.h"
#include "platform/win/wstr.h"

namespace tavrin::platform {
namespace {

// Where the installer registers the source (EventMessageFile, TypesSupported).
constexpr const wchar_t* kSourceKey = L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\Tavrin";
constexpr const wchar_t* kSourceName = L"Tavrin";

WORD typeOf(EventType type) {
  switch (type) {
    case EventType::warning:
      return EVENTLOG_WARNING_TYPE;
    case EventType::error:
      return EVENTLOG_ERROR_TYPE;
    case EventType::info:
      break;
  }
  return EVENTLOG_INFORMATION_TYPE;
}

class WinEventLog final : public EventLog {
 public:
  void report(EventMessage message, EventType type, std::string_view text) override {
    auto source = source_.lock();
    if (!source->looked) {
      source->looked = true;
      source->handle = open();
    }
    if (!source->handle) return;
    const std::wstring wide = win::widen(text);
    const wchar_t* strings[] = {wide.c_str()};
    // The message ids carry no severity bits (messages.mc), so the id shown is the table's.
    ReportEventW(source->handle.get(), typeOf(type), 0, static_cast<DWORD>(message), nullptr, 1, 0, strings, nullptr);
  }

 private:
  // RegisterEventSourceW also "succeeds" for a source nobody registered, and its entries then
  // read "the description cannot be found": write only where the installer registered it.
  static win::ScopedEventSource open() {
    HKEY raw = nullptr;
    // KEY_WOW64_64KEY: the installer writes the 64-bit view.
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSourceKey, 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, &raw) != ERROR_SUCCESS)
      return {};
    win::ScopedKey key(raw);
    return win::ScopedEventSource(RegisterEventSourceW(nullptr, kSourceName));
  }

  struct Source {
    bool looked = false;
    win::ScopedEventSource handle;
  };
  common::Guarded<Source> source_;  // ReportEventW is called under its lock, in order
};

}  // namespace

EventLog& systemEventLog() {
  static WinEventLog log;
  return log;
}

}  // namespace tavrin::platform
