#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "common/error.h"
#include "common/log.h"
#include "common/text.h"
#include "common/ticker.h"
#include "support/support.h"

namespace {

TEST(Quote, EscapesLikeTheLogFormats) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"chrome.exe", "\"chrome.exe\""},
      {"", "\"\""},
      {"a\"b", "\"a\\\"b\""},
      {"C:\\x", "\"C:\\\\x\""},
      {"tab\there\nnl", "\"tab\\there\\nnl\""},
      {std::string("nul\0x", 5), "\"nul\\x00x\""},
      {"\x7f", "\"\\x7f\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},  // valid UTF-8 stays as it is
      {"\xff", "\"\\xff\""},
  };
  for (const auto& c : cases) EXPECT_EQ(common::quote(c.in), c.want) << c.in;
}

TEST(Time, RFC3339WholeSecondsUTC) {
  using namespace std::chrono;
  auto t = sys_days{year{2026} / 12 / 15} + hours{9} + minutes{5} + seconds{3} + milliseconds{999};
  EXPECT_EQ(common::formatRFC3339UTC(t), "2026-12-15T09:05:03Z");
  EXPECT_EQ(common::formatRFC3339UTC(sys_days{year{1999} / 1 / 2}), "1999-01-02T00:00:00Z");
  EXPECT_TRUE(std::regex_match(common::nowRFC3339UTC(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
}

TEST(Error, WrapKeepsTheCause) {
  common::Error cause("open hosts: denied", 5);
  auto e = common::Error::wrap("failed to read hosts file: ", cause);
  EXPECT_EQ(e.message(), "failed to read hosts file: open hosts: denied");
  ASSERT_NE(e.cause(), nullptr);
  EXPECT_EQ(e.cause()->message(), "open hosts: denied");
  EXPECT_EQ(e.root().code(), 5);
}

TEST(Log, WholeLinesWithDateTimeFileAndLine) {
  testsupport::LogCapture cap;
  common::Log("hello");
  auto lines = cap.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d common_test\.cpp:\d+: hello\n)")))
      << lines[0];
}

TEST(Log, ConcurrentLinesNeverInterleave) {
  testsupport::LogCapture cap;
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) common::Log("thread " + std::to_string(t) + " line " + std::to_string(i));
    });
  threads.clear();
  auto msgs = cap.messages();
  ASSERT_EQ(msgs.size(), 800u);
  for (auto& m : msgs) EXPECT_TRUE(std::regex_match(m, std::regex(R"(thread \d line \d+)"))) << m;
}

TEST(Ticker, StopWakesAWaitAtOnce) {
  common::Ticker ticker(std::chrono::hours(1));
  std::stop_source stop;
  std::jthread canceller([&] { stop.request_stop(); });
  EXPECT_FALSE(ticker.wait(stop.get_token()));
}

TEST(Ticker, KeepsAtMostOnePendingTick) {
  using namespace std::chrono;
  common::Ticker ticker(milliseconds(20));
  std::stop_source stop;
  std::this_thread::sleep_for(milliseconds(100));  // several periods missed
  EXPECT_TRUE(ticker.wait(stop.get_token()));       // the one pending tick
  // The missed ones are dropped: the next tick is still ahead, so a stop arriving
  // during the wait ends it (had ticks piled up, wait would return true at once).
  std::jthread canceller([&] { stop.request_stop(); });
  bool ticked = ticker.wait(stop.get_token());
  if (ticked) {
    // A tick may legitimately arrive before the stop on a slow machine; then the stop ends the next.
    EXPECT_FALSE(ticker.wait(stop.get_token()));
  }
}

}  // namespace
