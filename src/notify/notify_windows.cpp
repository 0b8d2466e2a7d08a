// The Windows toast: a PowerShell script that builds the toast document through the Windows
// Runtime notification interfaces. Portable code; it reaches the OS only through the runner.
#include <mutex>

#include "notify/notify.h"
#include "notify/notify_internal.h"
#include "platform/registry.h"

namespace tavrin::notify {

std::string toastScript(std::string_view title, std::string_view body) {
  // A single-quoted here-string expands nothing: "$" and backticks in the texts stay text.
  return std::string("\n") +
         "[Windows.UI.Notifications.ToastNotificationManager, Windows.UI.Notifications, ContentType = "
         "WindowsRuntime] | Out-Null\n"
         "[Windows.Data.Xml.Dom.XmlDocument, Windows.Data.Xml.Dom.XmlDocument, ContentType = WindowsRuntime] | "
         "Out-Null\n"
         "$template = @'\n"
         "<toast>\n"
         "  <visual>\n"
         "    <binding template=\"ToastGeneric\">\n"
         "      <text>" +
         escapePS(title) +
         "</text>\n"
         "      <text>" +
         escapePS(body) +
         "</text>\n"
         "    </binding>\n"
         "  </visual>\n"
         "  <audio silent=\"true\"/>\n"
         "</toast>\n"
         "'@\n"
         "$xml = New-Object Windows.Data.Xml.Dom.XmlDocument\n"
         "$xml.LoadXml($template)\n"
         "$toast = [Windows.UI.Notifications.ToastNotification]::new($xml)\n"
         "[Windows.UI.Notifications.ToastNotificationManager]::CreateToastNotifier(\"" +
         AppId + "\").Show($toast)\n";
}

platform::Command toastCommand(std::string_view title, std::string_view body) {
  return {.program = "powershell",
          .args = {"-NoProfile", "-NonInteractive", "-WindowStyle", "Hidden", "-Command", toastScript(title, body)},
          // Same start attributes as focus::hideConsole (this package does not depend on focus).
          .hideWindow = true};
}

namespace {

void registerIdentityOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Failures stay silent like every other toast failure: the toast then simply does not show.
    (void)platform::setUserRegistryString(AppIdKey, "DisplayName", AppDisplayName);
  });
}

}  // namespace

void sendWindows(const std::string& title, const std::string& body, platform::ProcessRunner& runner) {
  registerIdentityOnce();
  (void)runner.start(toastCommand(title, body));
}

}  // namespace tavrin::notify