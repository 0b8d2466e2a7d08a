// The Reporter with a clock double and a send double: what it sends, when, and what waits.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/errc.h"
#include "common/error.h"
#include "evidence/queue.h"
#include "evidence/reporter.h"
#include "support/event_log_double.h"
#include "support/support.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;
using evidence::Reporter;
using platform::EventMessage;
using testsupport::LogCapture;
using testsupport::TempDir;

bool eventually(const std::function<bool()>& cond, std::chrono::seconds bound = 30s) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

common::Result<void> refusal(const std::string& what) {
  return common::fail(common::Error(what + " failed (400): {\"message\":\"no\"}", common::errc::refused));
}
common::Result<void> noAnswer() { return common::fail(common::Error("timed out", common::errc::no_answer)); }

// The backend as the Reporter sees it, and the agent's state it reads. Answers are scripted; a
// closed gate holds every event send until it opens.
class Doubles {
 public:
  ~Doubles() { open(); }

  evidence::ReporterEnv env(evidence::Queue& queue, std::chrono::steady_clock::duration interval = 1h) {
    return {.sendHeartbeat = [this](const sync::Heartbeat& b) { return beat(b); },
            .sendEvent = [this](const sync::AgentEvent& e) { return event(e); },
            .queue = &queue,
            .eventLog = &eventLog,
            .wall =
                [this] {
                  std::lock_guard lock(mu_);
                  return wall_;
                },
            .boot =
                [this] {
                  std::lock_guard lock(mu_);
                  ++bootLooks_;
                  return boot_;
                },
            .attendance =
                [this] {
                  std::lock_guard lock(mu_);
                  return attendance_;
                },
            .inPlace = [] { return evidence::InPlace{.hosts = false, .policies = true}; },
            .runMarker = marker,
            .agentVersion = "9.8.7",
            .heartbeatInterval = interval};
  }

  void clockIn(std::string session, std::string_view mode) {
    std::lock_guard lock(mu_);
    attendance_ = {.sessionID = std::move(session), .mode = common::Mode(mode)};
  }
  void setWall(std::chrono::system_clock::time_point t) {
    std::lock_guard lock(mu_);
    wall_ = t;
  }
  // The wall clock is set by `d`; time passes for neither clock.
  void moveWall(std::chrono::milliseconds d) {
    std::lock_guard lock(mu_);
    wall_ += d;
  }
  // Time passes, on both clocks alike.
  void advance(std::chrono::milliseconds d) {
    std::lock_guard lock(mu_);
    wall_ += d;
    boot_ += d;
  }
  // Returns once the task has passed a wake that comes after every look asked of it so far: a
  // marker event is sent by the flush that follows the looks of its wake, whose Event Log entries
  // are written before it.
  void settle(Reporter& reporter) {
    auto markers = [&] {
      const auto sent = this->sent();
      return std::count_if(sent.begin(), sent.end(), [](const sync::AgentEvent& e) { return e.Detail == "marker"; });
    };
    const auto before = markers();
    reporter.Record("hosts_restored", "marker");
    EXPECT_TRUE(eventually([&] { return markers() > before; }));
  }
  // The clock_changed events' details, as their Event Log entries tell them.
  std::vector<std::string> clockChanges() const {
    std::vector<std::string> out;
    for (const auto& t : eventLog.texts(EventMessage::agentEvent))
      if (t.starts_with("clock_changed: ")) out.push_back(t.substr(15));
    return out;
  }
  void answerBeats(std::function<common::Result<void>(int n)> f) {
    std::lock_guard lock(mu_);
    beatAnswer_ = std::move(f);
  }
  void answerEvents(std::function<common::Result<void>()> f) {
    std::lock_guard lock(mu_);
    eventAnswer_ = std::move(f);
  }
  void close() {
    std::lock_guard lock(mu_);
    gateOpen_ = false;
  }
  void open() {
    std::lock_guard lock(mu_);
    gateOpen_ = true;
    cv_.notify_all();
  }
  std::vector<sync::Heartbeat> beats() const {
    std::lock_guard lock(mu_);
    return beats_;
  }
  std::vector<sync::AgentEvent> sent() const {
    std::lock_guard lock(mu_);
    return sent_;
  }
  std::vector<std::string> sentKinds() const {
    std::vector<std::string> out;
    for (const auto& e : sent()) out.push_back(e.Kind);
    return out;
  }
  int eventTries() const {
    std::lock_guard lock(mu_);
    return eventTries_;
  }
  // The clock watch's looks: one at the start, one on each tick.
  int ticks() const {
    std::lock_guard lock(mu_);
    return bootLooks_ - 1;
  }

  testsupport::RecordingEventLog eventLog;
  std::optional<platform::Path> marker;

 private:
  common::Result<void> beat(const sync::Heartbeat& b) {
    std::lock_guard lock(mu_);
    beats_.push_back(b);
    return beatAnswer_(static_cast<int>(beats_.size()));
  }
  common::Result<void> event(const sync::AgentEvent& e) {
    std::unique_lock lock(mu_);
    ++eventTries_;
    cv_.wait(lock, [&] { return gateOpen_; });
    auto r = eventAnswer_();
    if (r) sent_.push_back(e);
    return r;
  }

  mutable std::mutex mu_;  // guards the fields below
  std::condition_variable cv_;
  std::chrono::system_clock::time_point wall_{std::chrono::sys_days{std::chrono::year{2026} / 12 / 17} + 9h};
  std::chrono::milliseconds boot_{10min};
  int bootLooks_ = 0;
  evidence::Attendance attendance_;
  std::function<common::Result<void>(int)> beatAnswer_ = [](int) { return common::Result<void>{}; };
  std::function<common::Result<void>()> eventAnswer_ = [] { return common::Result<void>{}; };
  bool gateOpen_ = true;
  int eventTries_ = 0;
  std::vector<sync::Heartbeat> beats_;
  std::vector<sync::AgentEvent> sent_;
};

// Each tick sends one heartbeat while clocked in, none while clocked out; a tick under way when
// the Reporter ends finishes first, so the counts match exactly.
TEST(Reporter, HeartbeatOnEveryTickOnlyWhileClockedIn) {
  for (bool clockedIn : {true, false}) {
    Doubles d;
    if (clockedIn) d.clockIn("att-1", common::ModeSecure);
    evidence::Queue queue(std::nullopt);
    {
      Reporter reporter(d.env(queue, 5ms));
      ASSERT_TRUE(eventually([&] { return d.ticks() >= 3; }));
    }
    const auto beats = d.beats();
    if (!clockedIn) {
      EXPECT_TRUE(beats.empty());
      continue;
    }
    EXPECT_EQ(static_cast<int>(beats.size()), d.ticks());
    ASSERT_FALSE(beats.empty());
    EXPECT_EQ(beats[0].AttendanceSessionID, "att-1");
    EXPECT_EQ(beats[0].Mode, "secure");
    EXPECT_EQ(beats[0].AgentVersion, "9.8.7");
    EXPECT_FALSE(beats[0].HostsOK);
    EXPECT_TRUE(beats[0].PoliciesOK);
  }
}

TEST(Reporter, ProductVersionAndIntervalAreTheDefaults) {
  evidence::ReporterEnv env;
  EXPECT_EQ(env.agentVersion, TAVRIN_AGENT_VERSION);
  EXPECT_FALSE(env.agentVersion.empty());
  EXPECT_EQ(env.heartbeatInterval, 60s);
}

TEST(Reporter, NudgeSendsAHeartbeatAtOnceWhileClockedIn) {
  Doubles d;
  evidence::Queue queue(std::nullopt);
  Reporter reporter(d.env(queue));  // no tick within the test
  // Clocked out, a nudge sends nothing: the event recorded after it is sent once the nudge was seen.
  reporter.Nudge();
  reporter.Record("hosts_restored", "1");
  ASSERT_TRUE(eventually([&] { return d.sent().size() == 2; }));
  EXPECT_TRUE(d.beats().empty());

  d.clockIn("att-2", common::ModeFocus);
  reporter.Nudge();
  ASSERT_TRUE(eventually([&] { return d.beats().size() == 1; }));
  EXPECT_EQ(d.beats()[0].Mode, "focus");
  EXPECT_EQ(d.ticks(), 0);
}

TEST(Reporter, AModeChangeIsInTheEventLogAndSendsAHeartbeat) {
  Doubles d;
  evidence::Queue queue(std::nullopt);
  Reporter reporter(d.env(queue));
  d.clockIn("att-3", common::ModeSecure);
  reporter.ModeChanged(std::string(common::ModeSecure));
  ASSERT_TRUE(eventually([&] { return d.beats().size() == 1; }));
  reporter.ModeChanged(std::string(common::ModeNone));
  ASSERT_TRUE(eventually([&] { return d.beats().size() == 2; }));
  std::vector<std::string> modes;
  for (const auto& e : d.eventLog.entries()) {
    if (e.message == EventMessage::modeOn) modes.push_back("on " + e.text);
    if (e.message == EventMessage::modeOff) modes.emplace_back("off");
  }
  EXPECT_EQ(modes, (std::vector<std::string>{"on secure", "off"}));
}

TEST(Reporter, AFailingHeartbeatIsLoggedOnceUntilOneIsTaken) {
  LogCapture log;
  Doubles d;
  d.clockIn("att-1", common::ModeSecure);
  // Refused three times, taken once, refused again.
  d.answerBeats([](int n) { return n == 4 ? common::Result<void>{} : refusal("agent heartbeat"); });
  evidence::Queue queue(std::nullopt);
  {
    Reporter reporter(d.env(queue, 5ms));
    ASSERT_TRUE(eventually([&] { return d.beats().size() >= 7; }));
  }
  auto m = log.messages();
  EXPECT_EQ(std::count(m.begin(), m.end(), "Warning: agent heartbeat failed (400): {\"message\":\"no\"}"), 2);
}

TEST(Reporter, EventsAreLoggedQueuedAndSentOldestFirstWhenTheBackendAnswers) {
  Doubles d;
  d.clockIn("att-1", common::ModeSecure);
  d.answerEvents(noAnswer);
  evidence::Queue queue(std::nullopt);
  Reporter reporter(d.env(queue, 5ms));
  reporter.Record("hosts_restored", "3");
  ASSERT_TRUE(eventually([&] { return d.eventTries() >= 3; }));  // offline: tried again on the ticks

  auto waiting = queue.Pending();
  ASSERT_EQ(waiting.size(), 2u);
  EXPECT_EQ(waiting[0].Kind, "agent_started");
  const auto& e = waiting[1];
  EXPECT_EQ(e.Kind, "hosts_restored");
  EXPECT_EQ(e.Detail, "3");
  EXPECT_EQ(e.AttendanceSessionID, "att-1");
  EXPECT_EQ(e.OccurredAt, "2026-12-17T09:00:00Z");
  EXPECT_TRUE(std::regex_match(e.ID, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << e.ID;
  EXPECT_NE(waiting[0].ID, e.ID);
  EXPECT_EQ(d.eventLog.texts(EventMessage::agentEvent),
            (std::vector<std::string>{"agent_started: previous run unknown", "hosts_restored: 3"}));

  d.answerEvents([] { return common::Result<void>{}; });
  ASSERT_TRUE(eventually([&] { return queue.Pending().empty(); }));
  EXPECT_EQ(d.sentKinds(), (std::vector<std::string>{"agent_started", "hosts_restored"}));
}

TEST(Reporter, AWallClockSetBetweenTicksIsAnEvent) {
  Doubles d;
  evidence::Queue queue(std::nullopt);
  Reporter reporter(d.env(queue, 5ms));
  ASSERT_TRUE(eventually([&] { return d.ticks() >= 1; }));
  d.setWall(std::chrono::sys_days{std::chrono::year{2026} / 12 / 17} + 9h + 5min);
  ASSERT_TRUE(eventually([&] { return d.sent().size() == 2; }));
  EXPECT_EQ(d.sent()[1].Kind, "clock_changed");
  EXPECT_EQ(d.sent()[1].Detail, "300");
  EXPECT_EQ(d.sent()[1].OccurredAt, "2026-12-17T09:05:00Z");
}

// Told that the clock was set, the Reporter looks at once and records a jump of a whole second
// or more either way.
TEST(Reporter, ASetClockIsRecordedWithItsJump) {
  Doubles d;
  evidence::Queue queue(std::nullopt);
  Reporter reporter(d.env(queue));  // no tick within the test: each look is one of ClockSet's
  const struct Step {
    const char* name;
    std::chrono::milliseconds move;
    std::vector<std::string> recorded;  // so far
  } steps[] = {
      {"a change of time zone alone", 0ms, {}},
      {"less than a second", -900ms, {}},
      {"a second ahead", 1s, {"1"}},
      {"a minute and a half ahead", 90s, {"1", "90"}},
      {"three minutes back", -3min, {"1", "90", "-180"}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    d.moveWall(step.move);
    reporter.ClockSet();
    d.settle(reporter);
    EXPECT_EQ(d.clockChanges(), step.recorded);
  }
}

// The look on a set clock is the periodic look's base: a jump is recorded once, whichever looks first.
TEST(Reporter, AJumpRecordedOnASetClockIsNotRecordedAgainOnTheTicks) {
  Doubles d;
  evidence::Queue queue(std::nullopt);
  Reporter reporter(d.env(queue, 5ms));
  ASSERT_TRUE(eventually([&] { return d.ticks() >= 1; }));
  d.moveWall(-3min);
  reporter.ClockSet();
  const int looks = d.ticks();
  ASSERT_TRUE(eventually([&] { return d.ticks() >= looks + 3; }));
  d.settle(reporter);
  EXPECT_EQ(d.clockChanges(), std::vector<std::string>{"-180"});
}

// Five minutes on the boot clock without any answer give one Event Log entry and one log line per
// outage; only an answer ends an outage, and the next one counts from its own start.
TEST(Reporter, AnOutageOfFiveMinutesIsWrittenOncePerOutage) {
  LogCapture log;
  Doubles d;
  evidence::Queue queue(std::nullopt);
  Reporter reporter(d.env(queue));
  auto entries = [&] { return d.eventLog.texts(EventMessage::backendUnreachable); };
  const struct Step {
    const char* name;
    std::chrono::milliseconds advance;
    bool answered;
    std::size_t entries;
  } steps[] = {
      {"the first exchange without an answer", 0ms, false, 0},
      {"almost five minutes", 4min + 59s, false, 0},
      {"five minutes", 1s, false, 1},
      {"the same outage goes on", 10min, false, 1},
      {"an answer ends it", 0ms, true, 1},
      {"a new outage", 0ms, false, 1},
      {"an answer three minutes in", 3min, true, 1},
      {"the next outage counts from its start", 0ms, false, 1},
      {"four minutes", 4min, false, 1},
      {"five minutes of the next", 1min, false, 2},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    d.advance(step.advance);
    reporter.BackendAnswered(step.answered);
    d.settle(reporter);
    EXPECT_EQ(entries().size(), step.entries);
  }
  EXPECT_EQ(entries(), (std::vector<std::string>{"No answer since 2026-12-17T09:00:00Z.",
                                                 "No answer since 2026-12-17T09:18:00Z."}));
  for (const auto& e : d.eventLog.entries()) {
    if (e.message == EventMessage::backendUnreachable) {
      EXPECT_EQ(e.type, platform::EventType::warning);
    }
  }
  auto m = log.messages();
  EXPECT_EQ(std::count(m.begin(), m.end(), "Warning: the backend has not answered since 2026-12-17T09:00:00Z"), 1);
  EXPECT_EQ(std::count(m.begin(), m.end(), "Warning: the backend has not answered since 2026-12-17T09:18:00Z"), 1);
  EXPECT_EQ(std::count(m.begin(), m.end(), "The backend answers again"), 1) << "after the outage that was written";
}

// With no exchange after the first one that went unanswered, the task wakes at the deadline itself.
TEST(Reporter, AnOutageIsWrittenAtItsDeadlineWithoutAnotherExchange) {
  Doubles d;
  evidence::Queue queue(std::nullopt);
  auto env = d.env(queue);
  env.boot = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch());
  };
  env.unreachableAfter = 200ms;
  Reporter reporter(std::move(env));
  const auto began = std::chrono::steady_clock::now();
  reporter.BackendAnswered(false);
  ASSERT_TRUE(eventually([&] { return !d.eventLog.texts(EventMessage::backendUnreachable).empty(); }));
  EXPECT_GE(std::chrono::steady_clock::now() - began, 200ms) << "not before the deadline";
}

// The run marker tells each start how the last run ended; the queue keeps across runs what was
// not sent, and the next run sends it before its own.
class ReporterRuns : public ::testing::Test {
 protected:
  std::unique_ptr<evidence::Queue> queue() {
    return std::make_unique<evidence::Queue>(platform::Path(dir_ / "q.json"));
  }
  std::vector<std::string> details(const std::vector<sync::AgentEvent>& events, const std::string& kind) {
    std::vector<std::string> out;
    for (const auto& e : events) {
      if (e.Kind == kind) out.push_back(e.Detail);
    }
    return out;
  }

  TempDir dir_;
  Doubles d_;
};

TEST_F(ReporterRuns, TheStartTellsWhetherThePreviousRunEndedCleanly) {
  d_.marker = platform::Path(dir_ / "running");
  auto run = [&](bool clean) {
    auto q = queue();
    Reporter reporter(d_.env(*q));
    EXPECT_TRUE(std::filesystem::exists(dir_ / "running"));
    ASSERT_TRUE(eventually([&] { return q->Pending().empty(); }));
    if (clean) {
      EXPECT_TRUE(reporter.Stopping("Quit", false, ""));
    }
  };
  // Whether each run ends cleanly; each start tells of the run before it.
  run(true);   // the first run ever: nothing to tell of
  run(false);  // ends without a word, leaving its marker
  run(true);   // finds that marker
  run(true);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "running"));
  EXPECT_EQ(details(d_.sent(), "agent_started"),
            (std::vector<std::string>{"previous run ended cleanly", "previous run ended cleanly",
                                      "previous run did not end cleanly", "previous run ended cleanly"}));
}

TEST_F(ReporterRuns, AnEndDuringAModeIsSentWithinItsDeadline) {
  d_.clockIn("att-1", common::ModeSecure);
  auto q = queue();
  Reporter reporter(d_.env(*q));
  ASSERT_TRUE(eventually([&] { return q->Pending().empty(); }));
  EXPECT_TRUE(reporter.Stopping("Logout", true, "att-9", 20s));
  ASSERT_EQ(d_.sent().size(), 2u);
  EXPECT_EQ(d_.sent()[1].Kind, "agent_stopped");
  EXPECT_EQ(d_.sent()[1].Detail, "Logout");
  EXPECT_EQ(d_.sent()[1].AttendanceSessionID, "att-9");
  EXPECT_EQ(d_.eventLog.texts(EventMessage::agentEvent).back(), "agent_stopped: Logout");
}

TEST_F(ReporterRuns, WithoutAModeTheEndSendsNothing) {
  auto q = queue();
  Reporter reporter(d_.env(*q));
  ASSERT_TRUE(eventually([&] { return q->Pending().empty(); }));
  EXPECT_TRUE(reporter.Stopping("Quit", false, "att-1", 20s));
  EXPECT_EQ(d_.sentKinds(), std::vector<std::string>{"agent_started"});
}

TEST_F(ReporterRuns, AnEndTheBackendDoesNotAnswerGoesAtTheNextStart) {
  d_.clockIn("att-1", common::ModeFocus);
  {
    auto q = queue();
    d_.close();  // the backend holds every send
    Reporter reporter(d_.env(*q));
    const auto begun = std::chrono::steady_clock::now();
    EXPECT_FALSE(reporter.Stopping("Quit", true, "att-1", 100ms));
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 10s);  // the bound held, not the send
    d_.answerEvents(noAnswer);
    d_.open();
  }
  EXPECT_TRUE(d_.sent().empty());
  d_.answerEvents([] { return common::Result<void>{}; });
  auto q = queue();
  Reporter next(d_.env(*q));
  ASSERT_TRUE(eventually([&] { return d_.sent().size() == 3; }));
  EXPECT_EQ(d_.sentKinds(), (std::vector<std::string>{"agent_started", "agent_stopped", "agent_started"}));
  EXPECT_EQ(d_.sent()[1].Detail, "Quit");
}

}  // namespace
}  // namespace tavrin
