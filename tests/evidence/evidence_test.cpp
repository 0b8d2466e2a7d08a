/*
 * Checks three parts of the evidence code: the clock watch that measures how far the wall clock
 * was set, the sorting of backend answers, and the queue that holds agent events until they are
 * sent. Clocks and backend are lambdas, so a test decides what each look or send returns. The
 * queue tests push events, run Flush with a scripted answer and compare the IDs that remain.
 * Restart tests open a second Queue on the same file, so what it holds can only have come from
 * disk.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/errc.h"
#include "common/error.h"
#include "evidence/clockwatch.h"
#include "evidence/queue.h"
#include "support/support.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;
using evidence::Queue;
using evidence::Sent;
using testsupport::LogCapture;
using testsupport::TempDir;

// Session, detail and time are the same for each event, so the tests tell events apart by ID and,
// where it matters, by kind.
sync::AgentEvent event(const std::string& id, const std::string& kind = "hosts_restored") {
  return {.ID = id, .AttendanceSessionID = "att-1", .Kind = kind, .Detail = "3", .OccurredAt = "2026-12-17T09:00:00Z"};
}

std::vector<std::string> ids(const std::vector<sync::AgentEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.ID);
  return out;
}

// The wall clock may be set; the time since boot goes on through sleep and is never set.
TEST(ClockWatch, OnlyASetClockIsAJump) {
  struct Case {
    const char* what;
    std::chrono::seconds wall;  // how far each clock moves between the two looks
    std::chrono::seconds boot;
    // The wall clock's movement less the boot clock's, in seconds: 305 - 5 gives 300, and one hour
    // against two gives -3600. A difference of 100 s, from 200 and 100, is still drift and gives
    // none.
    std::optional<std::int64_t> jump;
  };
  const Case cases[] = {
      {"both move alike", 60s, 60s, std::nullopt},
      {"a night asleep", 8h, 8h, std::nullopt},
      {"drift within two minutes", 200s, 100s, std::nullopt},
      {"set five minutes ahead", 305s, 5s, 300},
      {"set an hour back", -3595s, 5s, -3600},
      {"set back during a sleep", 1h, 2h, -3600},
  };
  for (const auto& c : cases) {
    auto wall = std::chrono::system_clock::time_point(1'800'000'000s);
    std::chrono::milliseconds boot = 10min;
    // The watch takes its first look here, before the clocks move. The lambdas capture by
    // reference, so Check sees the moved values.
    evidence::ClockWatch watch([&] { return wall; }, [&] { return boot; });
    wall += c.wall;
    boot += c.boot;
    EXPECT_EQ(watch.Check(), c.jump) << c.what;
    EXPECT_EQ(watch.Check(), std::nullopt) << c.what << ": the next look starts from this one";
  }
}

TEST(Sent, BackendAnswersSortedIntoKeptAndDropped) {
  // The status number reaches the error only through its message text. The error code is refused
  // for all of them, so classify has to tell 400 from 503 by that text.
  auto status = [](int code) {
    return common::Result<void>(common::fail(
        common::Error("record agent event failed (" + std::to_string(code) + "): {}", common::errc::refused)));
  };
  EXPECT_EQ(evidence::classify({}), Sent::taken);
  for (int code : {400, 403, 409, 422}) EXPECT_EQ(evidence::classify(status(code)), Sent::refused) << code;
  for (int code : {401, 408, 429, 500, 503}) EXPECT_EQ(evidence::classify(status(code)), Sent::later) << code;
  EXPECT_EQ(evidence::classify(common::fail(common::Error("no route to host", common::errc::no_answer))), Sent::later);
}

TEST(Queue, WaitsOnDiskAcrossARestartAndSendsOldestFirst) {
  TempDir dir;
  const auto file = dir / "events.json";
  {
    Queue q(file);
    q.Push(event("a"));
    q.Push(event("b", "agent_stopped"));
    // Offline: the first send gets no answer, nothing leaves.
    EXPECT_EQ(q.Flush([](const sync::AgentEvent&) { return Sent::later; }), 0u);
  }
  Queue next(file);  // the next start
  ASSERT_EQ(ids(next.Pending()), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(next.Pending()[1].Kind, "agent_stopped");
  EXPECT_EQ(next.Pending()[1].AttendanceSessionID, "att-1");
  std::vector<std::string> sent;
  EXPECT_EQ(next.Flush([&](const sync::AgentEvent& e) {
    sent.push_back(e.ID);
    return Sent::taken;
  }),
            2u);
  EXPECT_EQ(sent, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(Queue(file).Pending().empty()) << "what was sent is gone from the file too";
}

TEST(Queue, ARefusedEventLeavesWithOneLineAndTheRestGoOn) {
  TempDir dir;
  Queue q(dir / "events.json");
  for (const char* id : {"a", "b", "c"}) q.Push(event(id));
  LogCapture log;
  std::vector<std::string> sent;
  // Flush counts the events that left the queue, not those the backend took: a was taken and b
  // refused, which makes 2.
  EXPECT_EQ(q.Flush([&](const sync::AgentEvent& e) {
    sent.push_back(e.ID);
    if (e.ID == "b") return Sent::refused;
    return e.ID == "c" ? Sent::later : Sent::taken;
  }),
            2u);
  EXPECT_EQ(sent, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(ids(q.Pending()), std::vector<std::string>{"c"}) << "the one that must wait stays";
  EXPECT_EQ(log.messages(),
            std::vector<std::string>{"Warning: the backend refused agent event hosts_restored; dropped"});
}

TEST(Queue, BoundedInMemoryAndOnDisk) {
  TempDir dir;
  const auto file = dir / "events.json";
  {
    Queue q(file, 3);
    for (const char* id : {"a", "b", "c", "d", "e"}) q.Push(event(id));
    EXPECT_EQ(ids(q.Pending()), (std::vector<std::string>{"c", "d", "e"})) << "the oldest go first";
  }
  // The first queue left c, d and e in the file; a bound of 2 drops c on reading.
  EXPECT_EQ(ids(Queue(file, 2).Pending()), (std::vector<std::string>{"d", "e"})) << "a file past the bound is cut";
}

// The file sits in the employee's folder: whatever it holds is read within bounds, never trusted.
TEST(Queue, AFileThatIsNoQueueIsReadAsNone) {
  const std::string valid = R"({"id":"a","attendance_session_id":"","kind":"suspended","detail":"","occurred_at":"x"})";
  struct Case {
    const char* what;
    std::string text;
    std::vector<std::string> ids;
  };
  // A bad entry costs only itself, and the good ones around it are kept. In the last case the
  // trailing spaces leave the JSON valid, so only the size, over 2 MiB, can be the reason to read
  // nothing.
  const Case cases[] = {
      {"not JSON", "{{{", {}},
      {"another shape", "[1,2,3]", {}},
      {"events not a list", R"({"events":7})", {}},
      {"a bad entry among good ones", R"({"events":[)" + valid + R"(,{"id":5},"x"]})", {"a"}},
      {"a text past its bound",
       R"({"events":[{"id":"b","attendance_session_id":"","kind":"k","detail":")" + std::string(5000, 'x') +
           R"(","occurred_at":"x"},)" + valid + "]}",
       {"a"}},
      {"larger than a queue can be", R"({"events":[)" + valid + "]}" + std::string(2 << 20, ' '), {}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // Queue reads it.
    std::ofstream(dir / "events.json") << c.text;
    Queue q(dir / "events.json");
    EXPECT_EQ(ids(q.Pending()), c.ids) << c.what;
  }
}

TEST(Queue, WithoutAFileEventsWaitInMemory) {
  Queue q(std::nullopt);
  q.Push(event("a"));
  EXPECT_EQ(ids(q.Pending()), std::vector<std::string>{"a"});
  EXPECT_EQ(q.Flush([](const sync::AgentEvent&) { return Sent::taken; }), 1u);
  EXPECT_TRUE(q.Pending().empty());
}

// Events recorded while a flush is sending are kept, and each event is sent once.
TEST(Queue, PushesDuringAFlushAreNeitherLostNorSentTwice) {
  TempDir dir;
  Queue q(dir / "events.json");
  q.Push(event("first"));
  std::vector<std::string> sent;
  std::atomic<int> pushed{0};
  std::thread writer;
  q.Flush([&](const sync::AgentEvent& e) {
    sent.push_back(e.ID);
    if (e.ID == "first") {
      writer = std::thread([&] {
        for (int i = 0; i < 20; ++i) {
          q.Push(event("p" + std::to_string(i)));
          ++pushed;
        }
      });
      // Joining inside the send makes all 20 pushes finish while Flush is under way. If Push had
      // to wait for the send to end, this join would never return.
      writer.join();
    }
    return Sent::taken;
  });
  EXPECT_EQ(pushed.load(), 20);
  // The first event plus the 20 pushed meanwhile: the same Flush goes on to send what arrived
  // during it.
  ASSERT_EQ(sent.size(), 21u);
  // std::unique only finds equal neighbours, so the IDs are sorted first; it returns the end when
  // no ID was sent twice.
  std::sort(sent.begin(), sent.end());
  EXPECT_EQ(std::unique(sent.begin(), sent.end()), sent.end());
  EXPECT_TRUE(q.Pending().empty());
}

}  // namespace
}  // namespace tavrin
