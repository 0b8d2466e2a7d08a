#include "autostart/autostart.h"

#include <array>
#include <system_error>

#include "platform/env.h"
#include "platform/file.h"

namespace tavrin::autostart {

namespace {

std::string xmlEscape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// UTF-8 to UTF-16 LE bytes; invalid input is refused rather than written as something else.
common::Result<std::string> utf16le(const std::string& s) {
  std::string out;
  auto put = [&out](unsigned unit) {
    out += static_cast<char>(unit & 0xFF);
    out += static_cast<char>(unit >> 8);
  };
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    int len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > s.size()) return common::fail("task definition is not valid UTF-8");
    unsigned cp = len == 1 ? b : b & (0x7F >> len);
    for (int k = 1; k < len; ++k) {
      auto cont = static_cast<unsigned char>(s[i + k]);
      if ((cont & 0xC0) != 0x80) return common::fail("task definition is not valid UTF-8");
      cp = (cp << 6) | (cont & 0x3F);
    }
    static constexpr std::array<unsigned, 5> minimum{0, 0, 0x80, 0x800, 0x10000};
    if (cp < minimum[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
      return common::fail("task definition is not valid UTF-8");
    if (cp >= 0x10000) {
      put(0xD800 + ((cp - 0x10000) >> 10));
      put(0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      put(cp);
    }
    i += len;
  }
  return out;
}

// The task definition in the temporary folder of the user running the agent. schtasks reads it
// by name with the agent's rights, and other programs of the same user can reach that folder, so
// the file is held against change until schtasks has read it.
common::Result<platform::HeldFile> writeTaskFile(const std::string& bytes) {
  auto dir = platform::tempDirectory();
  if (!dir) return common::fail(dir.error());
  return platform::HeldFile::create(*dir, "tavrin-task-", ".xml", bytes);
}

}  // namespace

std::string taskXml(const std::string& exePath, const std::string& userId) {
  const std::string user = xmlEscape(userId);
  return "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n"
         "<Task version=\"1.2\" xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\">\n"
         "  <Triggers>\n"
         "    <LogonTrigger>\n"
         "      <Enabled>true</Enabled>\n"
         "      <UserId>" +
         user +
         "</UserId>\n"
         "    </LogonTrigger>\n"
         "  </Triggers>\n"
         "  <Principals>\n"
         "    <Principal id=\"Author\">\n"
         "      <UserId>" +
         user +
         "</UserId>\n"
         "      <LogonType>InteractiveToken</LogonType>\n"
         "      <RunLevel>HighestAvailable</RunLevel>\n"
         "    </Principal>\n"
         "  </Principals>\n"
         "  <Settings>\n"
         "    <MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy>\n"
         "    <DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>\n"
         "    <StopIfGoingOnBatteries>false</StopIfGoingOnBatteries>\n"
         "    <AllowHardTerminate>true</AllowHardTerminate>\n"
         "    <StartWhenAvailable>false</StartWhenAvailable>\n"
         "    <ExecutionTimeLimit>PT0S</ExecutionTimeLimit>\n"
         // Tasks otherwise run below normal priority; the agent ran at normal from the Run key.
         "    <Priority>4</Priority>\n"
         "    <Enabled>true</Enabled>\n"
         "  </Settings>\n"
         "  <Actions Context=\"Author\">\n"
         "    <Exec>\n"
         "      <Command>" +
         xmlEscape(exePath) +
         "</Command>\n"
         "    </Exec>\n"
         "  </Actions>\n"
         "</Task>\n";
}

common::Result<std::string> currentUserId() {
  auto user = platform::getEnv("USERNAME");
  if (!user || user->empty()) return common::fail("USERNAME is not set");
  auto domain = platform::getEnv("USERDOMAIN");
  if (!domain || domain->empty()) return *user;
  return *domain + "\\" + *user;
}

common::Result<void> Enable(platform::ProcessRunner& runner) {
  auto exe = platform::executablePath();
  if (!exe) return common::fail(exe.error());
  auto user = currentUserId();
  if (!user) return common::fail(user.error());
  auto bytes = utf16le(taskXml(*exe, *user));
  if (!bytes) return common::fail(bytes.error());
  auto file = writeTaskFile("\xFF\xFE" + *bytes);
  if (!file) return common::fail(file.error());
  // Started like reg, which it takes the place of: an ordinary child, window not hidden. The file
  // is held until schtasks has ended, and removed after.
  return platform::runChecked(
      runner,
      {.program = "schtasks", .args = {"/Create", "/TN", TaskName, "/XML", platform::fromPath(file->path()), "/F"}});
}

common::Result<void> Disable(platform::ProcessRunner& runner) {
  auto r = platform::runChecked(runner, {.program = "schtasks", .args = {"/Delete", "/TN", TaskName, "/F"}});
  // An earlier version's Run value; reg fails when there is none, which is the usual case.
  (void)platform::runChecked(runner, {.program = "reg", .args = {"delete", RunKey, "/v", ValueName, "/f"}});
  return r;
}

}  // namespace tavrin::autostart