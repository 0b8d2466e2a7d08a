/*
 * Checks the shared building blocks of the agent: quoting, time text, mode words, errors and
 * results, logging and the log file, locked data, stops, retries, tickers, task groups and the
 * serial queue. Many tests walk a table of cases and put the case's name or input in the failure
 * text, so one run shows each row that fails. The threaded tests rely on jthreads joining at the
 * end of a scope before results are read, and on bounds far shorter than the waits they interrupt.
 * Log output is read back through a capture object, while the log file tests share a fixture that
 * keeps its files in a temporary folder and closes the process-wide file afterwards.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <regex>
#include <shared_mutex>
#include <thread>

#include "common/error.h"
#include "common/guarded.h"
#include "common/log.h"
#include "common/mode.h"
#include "common/retry.h"
#include "common/stop.h"
#include "common/tasks.h"
#include "common/text.h"
#include "common/ticker.h"
#include "platform/env.h"
#include "platform/file.h"
#include "platform/logfile.h"
#include "platform/process.h"
#include "support/support.h"

using namespace tavrin;

namespace {

// The row with a NUL gives its length, 5, because building the string from the bare literal would
// end at the NUL and lose the x. Control bytes without a short escape become two hex digits, and
// so does a byte that is not valid UTF-8.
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
  // The 999 ms are there to show that the fraction is cut off, not rounded: 09:05:03.999 must
  // print as 09:05:03, not 09:05:04.
  auto t = sys_days{year{2026} / 12 / 15} + hours{9} + minutes{5} + seconds{3} + milliseconds{999};
  EXPECT_EQ(common::formatRFC3339UTC(t), "2026-12-15T09:05:03Z");
  EXPECT_EQ(common::formatRFC3339UTC(sys_days{year{1999} / 1 / 2}), "1999-01-02T00:00:00Z");
  // The current time has no fixed value to compare with, so only its shape is checked.
  EXPECT_TRUE(std::regex_match(common::nowRFC3339UTC(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
}

TEST(Time, RFC3339ReadAsSecondsSinceTheEpoch) {
  using namespace std::chrono;
  // Lifts a point in time to the optional that the parser returns, so that good and bad texts
  // share one table.
  const auto at = [](sys_seconds t) { return std::optional<std::time_t>(t.time_since_epoch().count()); };
  const sys_seconds base = sys_days{year{2026} / 12 / 15} + hours{14} + minutes{7};
  // An offset is taken away from the written time to reach UTC: 14:07 at +02:00 is 12:07 UTC, and
  // 14:07 at -01:30 is 15:37 UTC. Second 60 runs over into the next minute, here the first of
  // 2017. The texts that must give nothing include a day that does not exist, hour 24, a dot
  // without digits, a one-digit offset hour and a trailing space.
  struct Case {
    const char* text;
    std::optional<std::time_t> want;
  } cases[] = {
      {"2026-12-15T14:07:00Z", at(base)},
      {"2026-12-15t14:07:00z", at(base)},
      {"2026-12-15 14:07:00Z", at(base)},
      {"2026-12-15T14:07:00.123456+00:00", at(base)},
      {"2026-12-15T14:07:00+02:00", at(base - hours{2})},
      {"2026-12-15T14:07:00-01:30", at(base + hours{1} + minutes{30})},
      {"2016-12-31T23:59:60Z", at(sys_days{year{2017} / 1 / 1})},  // a leap second
      {"", std::nullopt},
      {"yesterday", std::nullopt},
      {"2026-12-15 14:07", std::nullopt},
      {"2026-02-30T10:00:00Z", std::nullopt},
      {"2026-12-15T14:07:00", std::nullopt},  // no offset
      {"2026-12-15T24:00:00Z", std::nullopt},
      {"2026-12-15T14:07:00.Z", std::nullopt},
      {"2026-12-15T14:07:00+2:00", std::nullopt},
      {"2026-12-15T14:07:00+24:00", std::nullopt},
      {"2026-12-15T14:07:00Z ", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(common::parseRFC3339(c.text), c.want) << c.text;
}

TEST(Time, DelayTextInWholeSecondsElseMilliseconds) {
  using namespace std::chrono;
  // Seconds are used only when nothing is left over: 1500 ms is not a whole number of seconds and
  // stays "1500ms". There is no larger unit, so a minute is "60s", and zero counts as whole
  // seconds.
  struct Case {
    steady_clock::duration d;
    const char* want;
  } cases[] = {
      {seconds(4), "4s"},
      {minutes(1), "60s"},
      {milliseconds(250), "250ms"},
      {milliseconds(1500), "1500ms"},
      {steady_clock::duration::zero(), "0s"},
  };
  for (const auto& c : cases) EXPECT_EQ(common::delayText(c.d), c.want) << c.want;
}

TEST(Mode, OnlyFocusAndSecureRestrict) {
  for (const char* word : {"focus", "secure"}) EXPECT_TRUE(common::restricts(word)) << word;
  // The comparison is exact, so another letter case does not restrict, and neither does an empty
  // or unknown word.
  for (const char* word : {"none", "", "Focus", "SECURE", "strict"}) EXPECT_FALSE(common::restricts(word)) << word;
}

TEST(Error, WrapKeepsTheCause) {
  const std::error_code denied(EACCES, std::system_category());
  common::Error cause("open hosts: denied", denied);
  // No code is passed to wrap here, so the wrapper's own code stays empty and the reason has to be
  // read from the root of the chain.
  auto e = common::Error::wrap("failed to read hosts file: ", cause);
  EXPECT_EQ(e.message(), "failed to read hosts file: open hosts: denied");
  ASSERT_NE(e.cause(), nullptr);
  EXPECT_EQ(e.cause()->message(), "open hosts: denied");
  EXPECT_EQ(e.root().code(), denied);
  EXPECT_FALSE(e.code());  // the wrapper adds no kind of its own
}

// A library's own numbering, as curl's would be if it were passed on.
class ForeignCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "foreign"; }
  std::string message(int) const override { return "foreign"; }
};
// Error categories are compared by address, so every code of this numbering must refer to this one
// object.
const ForeignCategory Foreign;

// The same number means different things in different numberings: 2 is a missing file for the
// system but nothing of the kind in a foreign category. These cases hold isNotFound to judging
// number and category together.
TEST(ErrorCode, NotFoundIsAMissingFileOrCredentialOnly) {
  testsupport::TempDir dir;
  auto missingFile = platform::readFile(dir / "absent.txt");
  ASSERT_FALSE(missingFile);
  // The failed read of a folder is the counterexample: a read error alone must not pass for a
  // missing file.
  auto folder = platform::readFile(dir.path());  // exists, but cannot be read as a file
  ASSERT_FALSE(folder);
  struct Case {
    const char* name;
    std::error_code code;
    bool notFound;
  } cases[] = {
      {"a missing file, as read", missingFile.error().code(), true},
      {"a folder read as a file", folder.error().code(), false},
      {"exit status 2", platform::exitStatusError(2).code(), false},
      {"exit status 3", platform::exitStatusError(3).code(), false},
      {"the project's not found", common::errc::not_found, true},
      {"the project's time-out", common::errc::timed_out, false},
      {"the project's no answer", common::errc::no_answer, false},
      {"the project's refusal", common::errc::refused, false},
      {"the project's failed transfer", common::errc::transfer_failed, false},
      {"ENOENT, generic", std::error_code(ENOENT, std::generic_category()), true},
      {"EACCES, generic", std::error_code(EACCES, std::generic_category()), false},
      {"EACCES, system", std::error_code(EACCES, std::system_category()), false},
      {"2 of another numbering", std::error_code(2, Foreign), false},
      {"1168 of another numbering", std::error_code(1168, Foreign), false},
      {"no code", std::error_code(), false},
#ifdef _WIN32
      {"ERROR_FILE_NOT_FOUND", std::error_code(2, std::system_category()), true},
      {"ERROR_PATH_NOT_FOUND", std::error_code(3, std::system_category()), true},
      {"ERROR_NOT_FOUND (a missing credential)", std::error_code(1168, std::system_category()), true},
#else
      {"ENOENT, system", std::error_code(ENOENT, std::system_category()), true},
      {"1168, not an errno", std::error_code(1168, std::system_category()), false},
#endif
  };
  for (const auto& c : cases) {
    EXPECT_EQ(common::isNotFound(c.code), c.notFound) << c.name;
    // Asks again through the overload that takes an Error, first with the code on the error itself
    // and then with it under a wrapper that carries a refusal. The wrapper's code must not hide
    // the root's.
    EXPECT_EQ(platform::isNotFound(common::Error("x", c.code)), c.notFound) << c.name;
    // Found at the root of a chain, whatever the wrappers say.
    EXPECT_EQ(
        platform::isNotFound(common::Error::wrap("read config: ", common::Error("x", c.code), common::errc::refused)),
        c.notFound)
        << c.name;
    // The condition never turns the code into another: only the project's own equals errc::not_found.
    EXPECT_EQ(c.code == common::errc::not_found, c.code.category() == common::category() && c.notFound) << c.name;
  }
}

TEST(ErrorCode, EachKindKeepsItsCategory) {
  testsupport::TempDir dir;
  auto missingFile = platform::readFile(dir / "absent.txt");
  ASSERT_FALSE(missingFile);
  // Holds the category by reference because categories cannot be copied and their address is their
  // identity.
  struct Case {
    const char* name;
    std::error_code code;
    const std::error_category& category;
    int value;
  } cases[] = {
      {"exit status", platform::exitStatusError(2).code(), common::category(),
       static_cast<int>(common::errc::exit_status)},
      {"no answer mark", common::noAnswer(common::Error("x")).code(), common::category(),
       static_cast<int>(common::errc::no_answer)},
#ifdef _WIN32
      {"a missing file", missingFile.error().code(), std::system_category(), 2},  // ERROR_FILE_NOT_FOUND
#else
      {"a missing file", missingFile.error().code(), std::system_category(), ENOENT},
#endif
  };
  for (const auto& c : cases) {
    // Compares addresses, which is what equality of categories means; the names are printed only
    // to make a failure readable.
    EXPECT_EQ(&c.code.category(), &c.category) << c.name << ": " << c.code.category().name();
    EXPECT_EQ(c.code.value(), c.value) << c.name;
  }
  EXPECT_STREQ(common::category().name(), "tavrin");
  EXPECT_EQ(common::make_error_code(common::errc::timed_out).message(), "timed out");
  // The exit status number stays in the text, not in the code.
  EXPECT_EQ(platform::exitStatusError(2).message(), "exit status 2");
}

TEST(ErrorCode, NoAnswerMarkSurvivesWrapping) {
  const common::Error transport("GET http://x/: Could not connect");
  // The mark is a wrapper with an empty prefix: the text stays the same, the original becomes the
  // cause, and the code says that nothing answered.
  const common::Error marked = common::noAnswer(transport);
  struct Case {
    const char* name;
    common::Error error;
    bool unreachable;
  } cases[] = {
      {"the transport failure alone", transport, false},
      {"marked", marked, true},
      {"marked, then wrapped", common::Error::wrap("sign in: ", marked), true},
      {"marked, wrapped twice", common::Error::wrap("start: ", common::Error::wrap("sign in: ", marked)), true},
      {"wrapped with another kind", common::Error::wrap("sign in: ", marked, common::errc::refused), true},
      {"a client's own no answer", common::Error("connect", common::errc::no_answer), true},
      {"a time-out, unmarked", common::Error("slow", common::errc::timed_out), false},
      {"a refusal", common::Error::wrap("sign in: ", common::Error("401", common::errc::refused)), false},
      {"an OS number", common::Error("open", std::error_code(ENOENT, std::system_category())), false},
  };
  // The whole chain counts, not just the outermost code: a marked error wrapped as a refusal is
  // still unreachable. A transport error or time-out without the mark is not, so code that wants
  // it treated so has to mark it.
  for (const auto& c : cases) EXPECT_EQ(common::isUnreachable(c.error), c.unreachable) << c.name;
  EXPECT_EQ(marked.message(), transport.message());  // the mark adds no words
  ASSERT_NE(marked.cause(), nullptr);
  EXPECT_EQ(marked.cause()->message(), transport.message());
  EXPECT_EQ(marked.code(), common::NoAnswerCode);
}

TEST(Result, BehavesAsTheExpectedItWraps) {
  // Returns through both conversions, a failure and a plain value: 8 gives 4, while 3 leaves a
  // remainder and fails with "odd: 3".
  auto half = [](int n) -> common::Result<int> {
    if (n % 2) return common::fail("odd: " + std::to_string(n));
    return n / 2;
  };
  auto four = half(8);
  ASSERT_TRUE(four);
  EXPECT_EQ(*four, 4);
  EXPECT_EQ(four.value(), 4);
  auto odd = half(3);
  EXPECT_FALSE(odd);
  EXPECT_EQ(odd.error().message(), "odd: 3");
  EXPECT_EQ(odd.value_or(-1), -1);
  // A default Result<void> is a success, which is why passing {} to the discard helpers below
  // reports one.
  EXPECT_TRUE(common::Result<void>());
  common::Result<std::string> text = std::string("abc");
  EXPECT_EQ(text->size(), 3u);
  // A plain std::expected with the same error type converts as well, and keeps its value.
  std::expected<int, common::Error> plain = 5;
  common::Result<int> fromPlain = plain;
  EXPECT_EQ(*fromPlain, 5);
}

TEST(Log, WholeLinesWithDateTimeFileAndLine) {
  testsupport::LogCapture cap;
  common::Log("hello");
  // lines() gives the full text with prefix and line feed, while messages(), used in the next
  // tests, gives only the words that were logged.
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
  // Destroying the jthreads joins them, so all 4 x 200 = 800 lines are written before the capture
  // is read.
  threads.clear();
  auto msgs = cap.messages();
  ASSERT_EQ(msgs.size(), 800u);
  for (auto& m : msgs) EXPECT_TRUE(std::regex_match(m, std::regex(R"(thread \d line \d+)"))) << m;
}

// One fixed site, as a loop that goes on without the result would be.
void discardAtOneSite(const common::Result<void>& result) { common::logDiscarded("save the thing", result); }
// Has its own call and its own words, so its runs of failures are counted apart from those of the
// site above.
void discardAtAnotherSite(const common::Result<int>& result) { common::logDiscarded("read the thing", result); }

// The third row shows the rule: the first failure is logged, the second is silent, the success
// ends the run, and the failure after it is logged again, which makes two lines.
TEST(Log, ADiscardedFailureIsOneLinePerRunOfFailures) {
  struct Case {
    const char* name;
    std::vector<bool> succeeded;
    std::size_t lines;
  } cases[] = {
      {"successes only", {true, true}, 0},
      {"a failure repeated", {false, false, false}, 1},
      {"a success ends the run", {false, false, true, false}, 2},
      {"each run of failures", {false, true, false, true, false}, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // What a site remembers outlives a single case. Without this success, a case that ended in
    // failure would silence the first failure of the next one.
    discardAtOneSite({});  // every case starts with the site quiet
    testsupport::LogCapture cap;
    for (bool ok : c.succeeded)
      discardAtOneSite(ok ? common::Result<void>{} : common::fail(common::Error("disk full")));
    auto msgs = cap.messages();
    EXPECT_EQ(msgs.size(), c.lines);
    for (auto& m : msgs) EXPECT_EQ(m, "Warning: save the thing: disk full");
  }
  // The last case ends in a failure. The next test expects its first failure at this site to be
  // logged, so the run is ended here.
  discardAtOneSite({});
}

TEST(Log, DiscardedFailuresAtTwoSitesAreReportedApart) {
  testsupport::LogCapture cap;
  discardAtOneSite(common::fail(common::Error("disk full")));
  discardAtAnotherSite(common::fail(common::Error("gone")));
  // The first site is still in its run of failures, so this adds no line; the failure at the other
  // site in between does not end that run.
  discardAtOneSite(common::fail(common::Error("disk full")));
  // A success that carries a value ends the run too, so the next failure here is logged and three
  // lines come out in all.
  discardAtAnotherSite(7);
  discardAtAnotherSite(common::fail(common::Error("gone again")));
  EXPECT_EQ(cap.messages(),
            (std::vector<std::string>{"Warning: save the thing: disk full", "Warning: read the thing: gone",
                                      "Warning: read the thing: gone again"}));
  discardAtOneSite({});
}

// Two fields that must change together: a reader that ever sees them apart reached them
// outside the lock (and TSan says so).
struct Pair {
  int a = 0;
  int b = 0;
};

// Works for each kind of mutex. The caller passes `read`, which decides how the readers lock and
// must return copies, since the lock is gone once it returns.
template <class Mutex>
void checkWritersAndReaders(common::Guarded<Pair, Mutex>& pair, auto read) {
  std::atomic<bool> apart = false;
  {
    // The block around the threads joins them before the checks below, so the final sums are read
    // with no writer left.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 3; ++t)
      threads.emplace_back([&] {
        for (int i = 0; i < 2000; ++i) {
          // The guard lives to the end of the loop body, so both increments fall under one lock.
          // Locking for each field apart would let a reader see a and b differ.
          auto p = pair.lock();
          ++p->a;
          ++p->b;
        }
      });
    for (int t = 0; t < 2; ++t)
      threads.emplace_back([&] {
        for (int i = 0; i < 2000; ++i) {
          auto [a, b] = read(pair);
          if (a != b) apart = true;
        }
      });
  }
  EXPECT_FALSE(apart);
  // Reading through a const reference also needs the lock, so lock() must work there. Three
  // writers with 2000 rounds each leave 6000 in both fields.
  const auto& constPair = pair;
  EXPECT_EQ(constPair.lock()->a, 6000);
  EXPECT_EQ(constPair.lock()->b, 6000);
}

TEST(Guarded, WritersAndReadersNeverSeeHalfAChange) {
  common::Guarded<Pair> plain;
  checkWritersAndReaders(plain, [](const common::Guarded<Pair>& p) {
    // The pair is built from copies before v is destroyed, so both values come from the same
    // locked moment.
    auto v = p.lock();
    return std::pair(v->a, v->b);
  });
  common::Guarded<Pair, std::shared_mutex> shared;
  checkWritersAndReaders(shared, [](const common::Guarded<Pair, std::shared_mutex>& p) {
    // A shared lock lets the two readers in together but still keeps writers out, so the same
    // check must hold.
    auto v = p.lockShared();
    return std::pair(v->a, v->b);
  });
}

TEST(Guarded, AConditionVariableWaitsOnTheGuardsLock) {
  common::Guarded<std::vector<int>> items;
  std::condition_variable cv;
  std::jthread producer([&] {
    for (int i = 1; i <= 100; ++i) {
      // The guard is a temporary that is gone at the end of this statement, so the notification
      // below is sent without the lock and the woken consumer can take it at once.
      items.lock()->push_back(i);
      cv.notify_all();
    }
  });
  auto held = items.lock();
  // The wait gives up the guard's own lock while it sleeps and holds it again whenever the
  // condition is tested. If the producer has finished first, the condition is true at once and
  // nothing is slept.
  cv.wait(held.uniqueLock(), [&] { return held->size() == 100; });
  EXPECT_EQ(held->back(), 100);
}

// Waits that would last an hour, each ended by a stop 50 ms in; a polling or lost wake-up shows
// as a wait that outlasts the generous bound.
TEST(StopToken, AStopEndsEveryKindOfWaitAtOnce) {
  using namespace std::chrono;
  struct Case {
    const char* name;
    std::function<bool(const common::StopToken&)> wait;  // false when stopped
  } cases[] = {
      {"waitFor", [](const common::StopToken& t) { return t.waitFor(hours(1)); }},
      {"waitUntil", [](const common::StopToken& t) { return t.waitUntil(steady_clock::now() + hours(1)); }},
      {"ticker", [](const common::StopToken& t) { return common::Ticker(hours(1)).wait(t); }},
      {"own condition variable through a wake",
       [](const common::StopToken& t) {
         // The mutex and the condition variable are declared before the wake that uses them, so
         // they are destroyed after it.
         std::mutex mu;
         std::condition_variable cv;
         common::StopWake wake(t, [&] {
           // Taking the mutex closes a gap: without it the stop could come after the waiter has
           // tested its condition but before it sleeps, and the notification would be lost.
           std::lock_guard lock(mu);
           cv.notify_all();
         });
         // Declared after the wake and so released before the wake is removed; a callback that is
         // still waiting for the mutex can then finish.
         std::unique_lock lock(mu);
         // wait_for returns the last value of the condition, which is true when stopped. It is
         // negated to match the other rows, where false means stopped.
         return !cv.wait_for(lock, hours(1), [&] { return t.stopRequested(); });
       }},
  };
  for (const auto& c : cases) {
    common::StopSource stop;
    std::jthread canceller([&] {
      std::this_thread::sleep_for(milliseconds(50));
      stop.requestStop();
    });
    auto start = steady_clock::now();
    EXPECT_FALSE(c.wait(stop.token())) << c.name;
    // Thirty seconds leave room for a slow machine, yet are far below the hour that a missed stop
    // would take.
    EXPECT_LT(steady_clock::now() - start, seconds(30)) << c.name;
  }
}

TEST(StopToken, WaitsWithoutAStopLastTheirTimeAndStoppedOnesNone) {
  using namespace std::chrono;
  common::StopSource source;
  auto start = steady_clock::now();
  EXPECT_TRUE(source.token().waitFor(milliseconds(30)));
  EXPECT_GE(steady_clock::now() - start, milliseconds(30));
  EXPECT_TRUE(common::StopToken().waitFor(milliseconds(1)));  // a default token is never stopped
  EXPECT_FALSE(common::StopToken().stopRequested());

  EXPECT_TRUE(source.requestStop());
  EXPECT_FALSE(source.requestStop());  // only the first call stops
  EXPECT_TRUE(source.token().stopRequested());
  start = steady_clock::now();
  EXPECT_FALSE(source.token().waitFor(hours(1)));
  // The deadline has already passed and the source is stopped, so either could end the wait. The
  // stop wins and the answer is false.
  EXPECT_FALSE(source.token().waitUntil(steady_clock::now() - seconds(1)));
  EXPECT_LT(steady_clock::now() - start, seconds(30));
}

TEST(StopWake, RunsOnceOnTheStopOrAtOnceWhenAlreadyStoppedAndNeverOnceRemoved) {
  common::StopSource source;
  int early = 0, removed = 0;
  {
    // Removed at the end of this block, before any stop, so its counter must stay at zero.
    common::StopWake gone(source.token(), [&] { ++removed; });
  }
  common::StopWake wake(source.token(), [&] { ++early; });
  common::StopWake none(common::StopToken(), [] { FAIL() << "a default token never stops"; });
  EXPECT_EQ(early, 0);
  source.requestStop();
  // The second stop must not run the wake again.
  source.requestStop();
  EXPECT_EQ(early, 1);
  EXPECT_EQ(removed, 0);
  int late = 0;
  // The source is already stopped, so the callback runs during construction and the count can be
  // checked right after it.
  common::StopWake after(source.token(), [&] { ++late; });
  EXPECT_EQ(late, 1);
}

// Many waiters of every kind on shared sources, each source stopped by two threads at once.
TEST(StopSource, ManyConcurrentWaitersAndStops) {
  // Eight sources with six waiters each make 48 waits, half of them in waitFor and half on a
  // condition variable of their own.
  constexpr int sourceCount = 8, waitersEach = 6;
  std::vector<common::StopSource> sources(sourceCount);
  std::atomic<int> ended{0};
  {
    std::vector<std::jthread> threads;
    for (int s = 0; s < sourceCount; ++s) {
      for (int w = 0; w < waitersEach; ++w) {
        // The token and w are copied because the loop variables change or end while the thread
        // runs; the token still refers to its source's stop.
        threads.emplace_back([&, token = sources[s].token(), w] {
          if (w % 2 == 0) {
            EXPECT_FALSE(token.waitFor(std::chrono::hours(1)));
          } else {
            std::mutex mu;
            std::condition_variable cv;
            common::StopWake wake(token, [&] {
              std::lock_guard lock(mu);
              cv.notify_all();
            });
            std::unique_lock lock(mu);
            // There is no time limit here, so a lost wake-up shows as a test that never ends.
            cv.wait(lock, [&] { return token.stopRequested(); });
          }
          ++ended;
        });
      }
    }
    // Nothing makes sure that the waiters are already asleep, and that is wanted: a stop before,
    // during or after the start of a wait must end it alike.
    for (int s = 0; s < sourceCount; ++s)
      for (int twice = 0; twice < 2; ++twice) threads.emplace_back([&, s] { sources[s].requestStop(); });
  }
  EXPECT_EQ(ended.load(), sourceCount * waitersEach);
}

// Adding and removing a wake while another thread stops the source: the race that hangs a stop
// callback in the mingw build. Every other round the wake is relied on to end a wait, so a lost
// wake-up hangs too.
TEST(StopWake, RegistrationRacingAStopNeverHangs) {
  for (int round = 0; round < 3000; ++round) {
    common::StopSource source;
    // The wake's callback may run on the stopper's thread, so what it touches is declared before
    // that thread and outlives it.
    std::mutex mu;
    std::condition_variable cv;
    std::atomic<int> woken{0};
    std::jthread stopper([&] { source.requestStop(); });
    {
      // Registered while the stopper may be before, inside or past its stop, so the callback can
      // run on either thread or, in odd rounds, not at all.
      common::StopWake wake(source.token(), [&] {
        ++woken;
        std::lock_guard lock(mu);
        cv.notify_all();
      });
      if (round % 2 == 0) {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return source.stopRequested(); });
      }
    }
    // Read once the wake is gone. If the count has grown after the join, the callback ran after
    // its removal, when the locals it uses might no longer exist.
    const int seen = woken.load();
    stopper.join();
    EXPECT_LE(seen, 1);
    EXPECT_EQ(woken.load(), seen) << "a removed wake ran";
    // In even rounds the block is left only after the stop was seen, so the wake must have run by
    // the time it is removed. In odd rounds it may be removed before the stop, and both 0 and 1
    // are right.
    if (round % 2 == 0) {
      ASSERT_EQ(seen, 1) << round;
    }
  }
}

// A scripted call: 'n' nothing answered, 'r' refused, 'o' answered.
class ScriptedCall {
 public:
  explicit ScriptedCall(std::string script) : script_(std::move(script)) {}
  common::Result<int> operator()() {
    // Past the end of the script nothing answers, so an empty script is a call that never gets an
    // answer.
    const char next = calls_ < script_.size() ? script_[calls_] : 'n';
    ++calls_;
    // The answer's value is the number of calls made so far, this one included.
    if (next == 'o') return static_cast<int>(calls_);
    if (next == 'r') return common::fail(common::Error("401", common::errc::refused));
    return common::fail(common::noAnswer(common::Error("connect")));
  }
  std::size_t calls() const { return calls_; }

 private:
  const std::string script_;
  std::size_t calls_ = 0;
};

TEST(Retry, WaitsDoublingWhileNothingAnswersAndHandsOnAnyAnswer) {
  using namespace std::chrono;
  using Ms = milliseconds;
  // Waits double from 1 ms and stop growing at 4 ms, so four silent tries give 1, 2, 4, 4. In the
  // last row the first call waits 1 and 2, and the second goes on with 4 instead of starting again
  // at 1.
  struct Case {
    const char* name;
    std::vector<std::string> scripts;  // one call of untilAnswered each, on one Retry
    std::vector<Ms> waits;
    const char* last;  // the last call's outcome: "ok", "refused"
  } cases[] = {
      {"answered at once", {"o"}, {}, "ok"},
      {"doubling up to the most", {"nnnno"}, {Ms(1), Ms(2), Ms(4), Ms(4)}, "ok"},
      {"a refusal is an answer", {"nr"}, {Ms(1)}, "refused"},
      {"the waits go on from the last call", {"nno", "no"}, {Ms(1), Ms(2), Ms(4)}, "ok"},
  };
  for (const auto& c : cases) {
    std::vector<Ms> waits;
    // The default token never stops and no bound is set, so only an answer ends the tries. The
    // callback is given each wait, which lets the test read the plan without measuring time.
    common::Retry retry({}, {.first = Ms(1), .most = Ms(4)},
                        [&](common::Retry::Clock::duration w) { waits.push_back(duration_cast<Ms>(w)); });
    std::optional<common::Result<int>> got;
    for (const auto& script : c.scripts) {
      ScriptedCall call(script);
      got = retry.untilAnswered(call);
      // As many calls as letters means that no try followed the answer; a refusal ends the tries
      // just as a success does.
      EXPECT_EQ(call.calls(), script.size()) << c.name;
    }
    EXPECT_EQ(waits, c.waits) << c.name;
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(got->has_value() ? "ok" : "refused", std::string(c.last)) << c.name;
  }
}

TEST(Retry, GivesUpAtTheBoundOrTheStop) {
  using namespace std::chrono;
  {
    // The wait is cut short at the bound, and the try after it is the last, even where sleeps
    // wake a little early (Wine): the sliver left is not tried again and again.
    std::vector<common::Retry::Clock::duration> waits;
    const auto began = common::Retry::Clock::now();
    // The first wait of an hour is far past the 30 ms bound, so it is cut to what is left of it.
    // One try, the short wait and one more try make the two calls expected below.
    common::Retry retry({}, {.first = hours(1), .most = hours(1), .bound = milliseconds(30)},
                        [&](auto w) { waits.push_back(w); });
    ScriptedCall call("");
    EXPECT_FALSE(retry.untilAnswered(call));
    // Five milliseconds less than the bound, to allow for a sleep that ends early.
    EXPECT_GE(common::Retry::Clock::now() - began, milliseconds(25));
    EXPECT_EQ(call.calls(), 2u);
    ASSERT_EQ(waits.size(), 1u);
    EXPECT_LE(waits[0], milliseconds(30));
  }
  {
    // Stopped before: one try, no wait.
    common::StopSource stop;
    stop.requestStop();
    int announced = 0;
    common::Retry retry(stop.token(), {.first = hours(1), .most = hours(1)}, [&](auto) { ++announced; });
    ScriptedCall call("");
    EXPECT_FALSE(retry.untilAnswered(call));
    EXPECT_EQ(call.calls(), 1u);
    EXPECT_EQ(announced, 0);
  }
  {
    // Stopped during a wait of an hour: it ends at once.
    common::StopSource stop;
    // The stop is made from the callback that announces the wait, so it is in place before the
    // wait can run its time. No further try follows, which leaves one call.
    common::Retry retry(stop.token(), {.first = hours(1), .most = hours(1)}, [&](auto) { stop.requestStop(); });
    ScriptedCall call("");
    EXPECT_FALSE(retry.untilAnswered(call));
    EXPECT_EQ(call.calls(), 1u);
  }
}

TEST(Ticker, KeepsAtMostOnePendingTick) {
  using namespace std::chrono;
  // Periods long enough for the canceller below to be scheduled within one, even under Wine on
  // a loaded machine.
  common::Ticker ticker(milliseconds(400));
  common::StopSource stop;
  // At a period of 400 ms, the ticks due at 400, 800 and 1200 ms all pass unread in this sleep.
  std::this_thread::sleep_for(milliseconds(1300));  // several periods missed
  EXPECT_TRUE(ticker.wait(stop.token()));           // the one pending tick
  // The missed ones are dropped: the next tick is still ahead, so a stop arriving
  // during the wait ends it (had ticks piled up, wait would return true at once).
  std::jthread canceller([&] { stop.requestStop(); });
  bool ticked = ticker.wait(stop.token());
  if (ticked) {
    // A tick may legitimately arrive before the stop on a slow machine; then the stop ends the next.
    EXPECT_FALSE(ticker.wait(stop.token()));
  }
}

// The log's file in a folder of its own that does not exist yet; stderr's lines are captured.
class LogFile : public ::testing::Test {
 protected:
  // Runs before the members are destroyed, so the file is closed before its temporary folder goes.
  // Closing also keeps later tests from logging into it, since the open file belongs to the whole
  // process.
  ~LogFile() override { platform::closeLogFile(); }

  // The file's lines, each with its line feed; none when it is missing.
  static std::vector<std::string> linesOf(const std::filesystem::path& file) {
    std::vector<std::string> out;
    auto data = platform::readFile(file);
    if (!data) return out;
    // The position moves on by whole lines. A last piece without a line feed is kept as it is, so
    // "a\nb" gives "a\n" and "b", and a cut-off line shows up in the comparisons.
    for (size_t at = 0; at < data->size();) {
      auto end = data->find('\n', at);
      end = end == std::string::npos ? data->size() : end + 1;
      out.push_back(data->substr(at, end - at));
      at = end;
    }
    return out;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(folder_)) out.push_back(e.path().filename().string());
    // A directory is listed in no set order, so the names are sorted before they are compared.
    std::sort(out.begin(), out.end());
    return out;
  }

  // Must stay ahead of folder_ and file_, whose initial values are built from it in order of
  // declaration.
  testsupport::TempDir dir_;
  testsupport::LogCapture stderrLines_;
  std::filesystem::path folder_ = dir_ / "Tavrin";
  std::filesystem::path file_ = folder_ / "tavrin.log";
};

TEST_F(LogFile, GetsTheSameWholeLinesAsStderrAfterWhatItHeld) {
  // The first opening makes the missing folder, which lets the next lines put older content in
  // place. The second opening must then add to that content and not empty it.
  ASSERT_TRUE(platform::openLogFile(file_));
  platform::closeLogFile();
  ASSERT_TRUE(platform::replaceFile(file_, "from an earlier run\n"));

  auto opened = platform::openLogFile(file_);
  ASSERT_TRUE(opened) << opened.error().message();
  common::Log("first");
  // A message that already ends in a line feed must not get a second one; an empty extra line
  // would break the comparison below.
  common::Log("second, with a line feed of its own\n");
  common::Log("third");
  platform::closeLogFile();
  common::Log("after closing");

  auto lines = stderrLines_.lines();
  ASSERT_EQ(lines.size(), 4u);
  std::vector<std::string> want = {"from an earlier run\n"};
  // Standard error has four lines, but the last was logged after closing, so it is left out of
  // what the file should hold.
  want.insert(want.end(), lines.begin(), lines.end() - 1);
  EXPECT_EQ(linesOf(file_), want);
}

TEST_F(LogFile, KeepsOnePreviousFileAtTheBound) {
  // A line here is about 70 bytes, so roughly four fit into 300. Forty lines therefore force many
  // rotations, and most of them must be dropped.
  constexpr std::uint64_t bound = 300;
  ASSERT_TRUE(platform::openLogFile(file_, bound));
  for (int i = 0; i < 40; ++i) common::Log("line " + std::to_string(i) + " padded to a fair length");

  EXPECT_EQ(names(), (std::vector<std::string>{"tavrin.log", "tavrin.log.1"}));
  auto previous = linesOf(folder_ / "tavrin.log.1"), current = linesOf(file_);
  ASSERT_FALSE(previous.empty());
  ASSERT_FALSE(current.empty());
  EXPECT_LE(std::filesystem::file_size(folder_ / "tavrin.log.1"), bound);
  EXPECT_LE(std::filesystem::file_size(file_), bound);
  // The two files hold the latest lines, oldest first; older ones are gone.
  auto kept = previous;
  kept.insert(kept.end(), current.begin(), current.end());
  auto all = stderrLines_.lines();
  // Fewer lines kept than written proves that older ones were dropped, and it also keeps the
  // subtraction from all.end() below inside the vector.
  ASSERT_LT(kept.size(), all.size());
  EXPECT_EQ(kept, std::vector<std::string>(all.end() - static_cast<std::ptrdiff_t>(kept.size()), all.end()));
}

TEST_F(LogFile, ALinkAtItsNameOrItsPreviousNameLeadsNowhere) {
  const auto outside = dir_ / "elsewhere.txt";
  for (auto kind : {testsupport::LinkKind::Symbolic, testsupport::LinkKind::Hard}) {
    const char* k = testsupport::nameOf(kind);
    // Each kind of link starts with an empty folder; removing the folder takes away a link in it
    // but not the file outside that it leads to.
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_);
    testsupport::writeAll(outside, "not the agent's\n");
    // At the log's own name: refused, and the lines go on to standard error.
    if (!testsupport::plantLink(kind, file_, outside)) {
      std::printf("no %s on this system: not tried\n", k);
      continue;
    }
    // Opening must fail here and not write through the link, and a line logged afterwards must
    // leave the outside file as it was.
    auto opened = platform::openLogFile(file_);
    EXPECT_FALSE(opened) << k;
    common::Log("a line for the log");
    EXPECT_EQ(testsupport::readAll(outside), "not the agent's\n") << k;
    platform::closeLogFile();

    // At the previous file's name: the rotation takes the name, not what it leads to.
    std::filesystem::remove(file_);
    ASSERT_TRUE(testsupport::plantLink(kind, folder_ / "tavrin.log.1", outside)) << k;
    ASSERT_TRUE(platform::openLogFile(file_, 300)) << k;
    // At about four lines to a file, twenty lines rotate several times, so the planted name is
    // really put to use.
    for (int i = 0; i < 20; ++i) common::Log("line " + std::to_string(i) + " padded to a fair length");
    platform::closeLogFile();
    EXPECT_EQ(testsupport::readAll(outside), "not the agent's\n") << k;
    EXPECT_FALSE(linesOf(folder_ / "tavrin.log.1").empty()) << k;
  }
}

TEST_F(LogFile, LinesFromSeveralThreadsStayWholeAcrossRotations) {
  // The 1200 lines of about 60 bytes come to some 70 KB, several times the 16 KB bound, so
  // rotations happen while all four threads are writing.
  ASSERT_TRUE(platform::openLogFile(file_, 16 * 1024));
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([t] {
        for (int i = 0; i < 300; ++i) common::Log("thread " + std::to_string(t) + " line " + std::to_string(i));
      });
  }
  auto kept = linesOf(folder_ / "tavrin.log.1");
  auto current = linesOf(file_);
  ASSERT_FALSE(kept.empty());
  // The previous file goes first, so the joined list runs from older to newer across the rotation.
  kept.insert(kept.end(), current.begin(), current.end());
  const std::regex whole(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d common_test\.cpp:\d+: thread (\d) line (\d+)\n)");
  std::map<int, int> last;  // thread -> last line number seen
  for (const auto& line : kept) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, whole)) << line;
    int t = std::stoi(m[1]), i = std::stoi(m[2]);
    // The oldest lines are gone, so a thread's first number seen can be any. After that its
    // numbers must rise, because each thread logs in order; how the threads mix is left open.
    if (last.contains(t)) {
      EXPECT_GT(i, last[t]) << line;
    }
    last[t] = i;
  }
}

TEST_F(LogFile, FolderThatCannotBeMadeIsAnErrorAndStderrGoesOn) {
  // A plain file stands where a folder is needed, so the folders below it cannot be made, whatever
  // rights the test has.
  ASSERT_TRUE(platform::replaceFile(dir_ / "blocker", "a file, not a folder"));
  auto opened = platform::openLogFile(dir_ / "blocker" / "Tavrin" / "tavrin.log");
  ASSERT_FALSE(opened);
  EXPECT_NE(opened.error().message().find("blocker"), std::string::npos) << opened.error().message();
  common::Log("still logging");
  EXPECT_EQ(stderrLines_.messages(), std::vector<std::string>{"still logging"});
}

#ifdef _WIN32
TEST_F(LogFile, LivesUnderLocalAppData) {
  auto local = platform::getEnv("LOCALAPPDATA");
  ASSERT_TRUE(local && !local->empty());
  auto path = platform::logFilePath();
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(*path, platform::toPath(*local) / "Tavrin" / "tavrin.log");

  // This test writes to the user's real log location, so it notes whether a log was there and
  // removes the file only if it made it itself.
  const bool existed = std::filesystem::exists(*path);
  auto opened = platform::openLogFile(*path);
  ASSERT_TRUE(opened) << opened.error().message();
  common::Log("the log file test was here");
  platform::closeLogFile();
  auto lines = linesOf(*path);
  ASSERT_FALSE(lines.empty()) << platform::fromPath(*path);
  // Only the last line is compared, because the file may already hold lines from earlier runs.
  EXPECT_EQ(lines.back(), stderrLines_.lines().back());
  if (!existed) {
    std::error_code ec;
    std::filesystem::remove(*path, ec);
    std::filesystem::remove(path->parent_path(), ec);  // only when empty
  }
}
#else
TEST(LogFilePath, LocalAppDataThenXdgStateThenHome) {
  // The first variable that is set and not empty wins: LOCALAPPDATA, then XDG_STATE_HOME, then
  // HOME with .local/state added. With none of them there is an error instead of a guessed path.
  struct Case {
    const char* name;
    std::optional<std::string> localAppData, xdgState, home;
    std::string want;  // empty: no path
  } cases[] = {
      {"LOCALAPPDATA", "/l", "/x", "/h", "/l/Tavrin/tavrin.log"},
      {"XDG_STATE_HOME", std::nullopt, "/x", "/h", "/x/Tavrin/tavrin.log"},
      {"empty counts as unset", "", "", "/h", "/h/.local/state/Tavrin/tavrin.log"},
      {"none", std::nullopt, std::nullopt, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    // All three are set in every row, so the variables of the machine that runs the test cannot
    // decide the result.
    testsupport::ScopedEnv a("LOCALAPPDATA", c.localAppData), b("XDG_STATE_HOME", c.xdgState), h("HOME", c.home);
    auto path = platform::logFilePath();
    if (c.want.empty()) {
      EXPECT_FALSE(path) << c.name;
    } else {
      ASSERT_TRUE(path) << c.name << ": " << path.error().message();
      EXPECT_EQ(platform::fromPath(*path), c.want) << c.name;
    }
  }
}
#endif

// Tasks of a group share its stop: joining a finished one must not stop the others.
TEST(TaskGroup, JoiningAFinishedTaskLeavesTheOthersRunning) {
  common::TaskGroup group;
  std::atomic<bool> stopped{false};
  ASSERT_TRUE(group.start([&](common::StopToken stop) {
    // waitFor gives true when the hour is over and false on a stop, so the loop, and with it the
    // task, ends only on a stop.
    while (stop.waitFor(std::chrono::hours(1))) {
    }
    stopped = true;
  }));
  for (int i = 0; i < 50; ++i) {
    // Each start also clears away finished tasks. Had that joining asked for a stop, it would
    // reach the first task through the shared source, and `stopped` would be true below.
    ASSERT_TRUE(group.start([](common::StopToken) {})) << i;  // joins the finished ones
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // One long task and 50 short ones were started, so a size below 50 is possible only if finished
  // ones have been removed along the way.
  EXPECT_LT(group.size(), 50u) << "finished tasks are joined";
  EXPECT_FALSE(group.stopped());
  EXPECT_FALSE(stopped.load());
  group.stop();
  EXPECT_FALSE(group.start([](common::StopToken) {})) << "nothing starts after the stop";
}

TEST(SerialQueue, RunsInOrderAndAPreemptDropsWhatWaitsAndStopsWhatRuns) {
  // The lock, the condition variable and both lists are declared before the queue, whose jobs and
  // busy callback use them, so they are still there when the queue is destroyed.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> ran;  // guarded by mu
  std::vector<bool> busy;        // guarded by mu
  auto record = [&](std::string what) {
    std::lock_guard lock(mu);
    ran.push_back(std::move(what));
    cv.notify_all();
  };
  common::SerialQueue queue([&](bool b) {
    std::lock_guard lock(mu);
    busy.push_back(b);
    cv.notify_all();
  });
  // Gives up after 30 seconds and returns false, so a job that never runs fails the test instead
  // of hanging it.
  auto waitFor = [&](auto pred) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(30), pred);
  };

  // The first job holds the queue until the second is posted, so both run in one busy stretch
  // however slowly the poster gets to its second post.
  bool secondPosted = false;  // guarded by mu
  ASSERT_TRUE(queue.post([&](common::StopToken) {
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return secondPosted; });
    }
    record("first");
  }));
  ASSERT_TRUE(queue.post([&](common::StopToken) { record("second"); }));
  {
    std::lock_guard lock(mu);
    secondPosted = true;
    cv.notify_all();
  }
  // The second busy entry is the false that comes when the queue has nothing left, so both jobs
  // have been recorded by then. A gap between the two jobs would have added entries.
  ASSERT_TRUE(waitFor([&] { return busy.size() == 2; }));
  EXPECT_EQ(ran, (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(busy, (std::vector<bool>{true, false}));

  // A job that waits until it is stopped, one behind it, then the preempting one.
  ASSERT_TRUE(queue.post([&](common::StopToken stop) {
    // Tells the test that this job is running. A preempt before that would find it still waiting
    // and drop it, and "slow stopped" would never be recorded.
    record("slow started");
    while (stop.waitFor(std::chrono::hours(1))) {
    }
    record("slow stopped");
  }));
  ASSERT_TRUE(queue.post([&](common::StopToken) { record("dropped"); }));
  ASSERT_TRUE(waitFor([&] { return ran.size() == 3; }));
  EXPECT_TRUE(queue.busy());
  // Stops the token of the running job and discards the one behind it, yet the new job starts only
  // after the running one has returned; hence "slow stopped" comes before "quit".
  ASSERT_TRUE(queue.preempt([&](common::StopToken) { record("quit"); }));
  // Five entries are the three from before plus "slow stopped" and "quit"; the comparison that
  // follows shows that "dropped" is not among them.
  ASSERT_TRUE(waitFor([&] { return ran.size() == 5; }));
  EXPECT_EQ(ran, (std::vector<std::string>{"first", "second", "slow started", "slow stopped", "quit"}));

  queue.stop();
  // After the stop a post is turned down with false, so a caller can tell that its job will not
  // run.
  EXPECT_FALSE(queue.post([&](common::StopToken) { record("late"); }));
}

}  // namespace
