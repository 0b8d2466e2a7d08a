#include <gtest/gtest.h>

#include "platform/cmdline.h"

using namespace tavrin;

namespace {

TEST(WindowsQuoting, FollowsTheStandardRules) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"reg", "add"}, "reg add"},
      {{""}, "\"\""},
      {{"a b"}, "\"a b\""},
      {{"tab\there"}, "\"tab\there\""},
      {{"say \"hi\""}, "\"say \\\"hi\\\"\""},
      {{"\"C:\\Program Files\\Tavrin\\tavrin.exe\""}, "\"\\\"C:\\Program Files\\Tavrin\\tavrin.exe\\\"\""},
      {{"C:\\dir\\"}, "C:\\dir\\"},              // no blank: left alone
      {{"C:\\my dir\\"}, "\"C:\\my dir\\\\\""},  // trailing backslash doubled before the closing mark
      {{"a\\\\b c"}, "\"a\\\\b c\""},            // backslashes not before a mark stay single
      {{"a\\\"b"}, "\"a\\\\\\\"b\""},            // backslash before a mark: doubled, mark escaped
      {{"/F", "/IM", "chrome.exe"}, "/F /IM chrome.exe"},
      {{"caf\xc3\xa9 x"}, "\"caf\xc3\xa9 x\""},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::joinWindowsArgs(c.args), c.want);
}

}  // namespace
