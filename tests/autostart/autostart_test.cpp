#include <gtest/gtest.h>

#include "autostart/autostart.h"
#include "platform/cmdline.h"
#include "platform/env.h"
#include "support/support.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

TEST(Autostart, EnableRunsRegWithTheQuotedExecutablePath) {
  testsupport::RecordingRunner runner;
  ASSERT_TRUE(autostart::Enable(runner));
  auto exe = platform::executablePath().value();
  auto cmds = runner.commands();
  ASSERT_EQ(cmds.size(), 1u);
  EXPECT_EQ(cmds[0].program, "reg");
  EXPECT_FALSE(cmds[0].hideWindow);
  EXPECT_EQ(cmds[0].args, (std::vector<std::string>{"add", "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run",
                                                     "/v", "Tavrin", "/t", "REG_SZ", "/d", "\"" + exe + "\"", "/f"}));
}

TEST(Autostart, QuotedPathWithBlanksReachesRegAsOneArgument) {
  auto line = platform::joinWindowsArgs(autostart::enableArgs("C:\\Program Files\\Tavrin\\tavrin.exe"));
  EXPECT_EQ(line,
            "add HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run /v Tavrin /t REG_SZ /d "
            "\"\\\"C:\\Program Files\\Tavrin\\tavrin.exe\\\"\" /f");
}

TEST(Autostart, DisableAndFailures) {
  testsupport::RecordingRunner runner([](const platform::Command&) { return common::Result<int>(1); });
  auto r = autostart::Disable(runner);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "exit status 1");
  EXPECT_EQ(runner.commands().at(0).args, (std::vector<std::string>{
                                              "delete", "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run", "/v",
                                              "Tavrin", "/f"}));
  testsupport::RecordingRunner missing(
      [](const platform::Command&) -> common::Result<int> { return common::fail("exec: \"reg\": not found"); });
  auto e = autostart::Enable(missing);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "exec: \"reg\": not found");
}

#ifdef _WIN32
std::optional<std::wstring> runValue() {
  wchar_t buf[4096];
  DWORD size = sizeof buf;
  if (RegGetValueW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Run", L"Tavrin", RRF_RT_REG_SZ,
                   nullptr, buf, &size) != ERROR_SUCCESS)
    return std::nullopt;
  return std::wstring(buf);
}

TEST(AutostartWindows, RealRegAddAndDelete) {
  ASSERT_TRUE(autostart::Enable()) << "reg add";
  auto exe = platform::executablePath().value();
  auto v = runValue();
  ASSERT_TRUE(v.has_value());
  std::wstring want = L"\"" + std::wstring(exe.begin(), exe.end()) + L"\"";
  EXPECT_EQ(*v, want);
  ASSERT_TRUE(autostart::Disable());
  EXPECT_FALSE(runValue().has_value());
  EXPECT_FALSE(autostart::Disable());  // nothing left to delete
}
#endif

}  // namespace
