// The single-copy guard, held in this process and contended for by a second one: this program
// started again with only the probe below.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "platform/env.h"
#include "platform/instance.h"
#include "platform/process.h"
#include "platform/random.h"
#include "support/support.h"

using namespace tavrin;

namespace {

constexpr char ProbeVar[] = "TAVRIN_INSTANCE_PROBE";
// The probe's exit statuses.
constexpr int Taken = 10, Refused = 11, Failed = 12;

// A name of this run alone, so runs side by side do not meet.
std::string freshName() {
  std::array<unsigned char, 8> bytes{};
  EXPECT_TRUE(platform::secureRandom(bytes));
  std::string name = "tavrin-instance-test-";
  for (unsigned char b : bytes) {
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02x", b);
    name += hex;
  }
  return name;
}

// What a second process gets for `name`.
int probeFromAnotherProcess(const std::string& name) {
  auto self = platform::executablePath();
  EXPECT_TRUE(self);
  if (!self) return -1;
  testsupport::ScopedEnv probe(ProbeVar, name);
  auto status = platform::systemRunner().run({.program = *self, .args = {"--gtest_filter=SingleInstance.Probe"}});
  EXPECT_TRUE(status) << (status ? "" : status.error().message());
  return status ? *status : -1;
}

TEST(SingleInstance, SecondHolderIsRefusedUntilTheFirstLetsGo) {
  const std::string name = freshName();
  auto first = platform::acquireSingleInstance(name);
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_TRUE(*first);

  auto again = platform::acquireSingleInstance(name);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_FALSE(*again) << "a second holder in the same process";
  EXPECT_EQ(probeFromAnotherProcess(name), Refused);

  first->reset();
  EXPECT_EQ(probeFromAnotherProcess(name), Taken);  // the probe's hold ended with it
  auto after = platform::acquireSingleInstance(name);
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_TRUE(*after);
}

TEST(SingleInstance, OtherNamesDoNotContend) {
  auto a = platform::acquireSingleInstance(freshName());
  auto b = platform::acquireSingleInstance(freshName());
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(*a);
  EXPECT_TRUE(*b);
}

// What a second process's join of the machine-wide count gets: Taken when it was alone.
int joinFromAnotherProcess(const std::string& name) {
  auto self = platform::executablePath();
  EXPECT_TRUE(self);
  if (!self) return -1;
  testsupport::ScopedEnv probe(ProbeVar, name);
  auto status = platform::systemRunner().run({.program = *self, .args = {"--gtest_filter=Agents.Probe"}});
  EXPECT_TRUE(status) << (status ? "" : status.error().message());
  return status ? *status : -1;
}

// Alone only when no other agent holds the name, in this process or another.
TEST(Agents, AloneOnlyWithoutAnotherHolder) {
  const std::string name = freshName();
  int alone = 0;
  auto first = platform::joinAgents(name, [&] { ++alone; });
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_TRUE(*first);
  EXPECT_EQ(alone, 1);
  auto second = platform::joinAgents(name, [&] { ++alone; });
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(alone, 1) << "a second holder in the same process";
  EXPECT_EQ(joinFromAnotherProcess(name), Refused);
  first->reset();
  EXPECT_EQ(joinFromAnotherProcess(name), Refused) << "the second holder still counts";
  second->reset();
  EXPECT_EQ(joinFromAnotherProcess(name), Taken);
  auto after = platform::joinAgents(name, [&] { ++alone; });
  ASSERT_TRUE(after);
  EXPECT_EQ(alone, 2) << "the probe's hold ended with it";
}

// An agent that joins while another is alone and sweeping waits until that sweep has ended, and
// does not count itself alone: it never starts a mode the sweep could take.
TEST(Agents, AJoinWaitsForTheSweepUnderWay) {
  const std::string name = freshName();
  std::atomic<bool> sweeping{false}, sweepEnded{false};
  int probe = -1;
  bool probeEndedAfterTheSweep = false;
  std::thread joiner;
  auto first = platform::joinAgents(name, [&] {
    sweeping = true;
    joiner = std::thread([&] {
      probe = joinFromAnotherProcess(name);
      probeEndedAfterTheSweep = sweepEnded;
    });
    // Long enough for the probe to start and reach its join.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    sweepEnded = true;
  });
  ASSERT_TRUE(first && *first);
  joiner.join();
  EXPECT_TRUE(sweeping && sweepEnded);
  EXPECT_EQ(probe, Refused);
  EXPECT_TRUE(probeEndedAfterTheSweep);
}

// Run only as the second process: joins once and reports through its exit status.
TEST(Agents, Probe) {
  auto name = platform::getEnv(ProbeVar);
  if (!name) GTEST_SKIP() << "started only by the tests above";
  bool alone = false;
  auto held = platform::joinAgents(*name, [&] { alone = true; });
  std::fflush(stdout);
  std::_Exit(!held ? Failed : alone ? Taken : Refused);
}

// Run only as the second process: tries the name once and reports through its exit status.
TEST(SingleInstance, Probe) {
  auto name = platform::getEnv(ProbeVar);
  if (!name) GTEST_SKIP() << "started only by the tests above";
  auto held = platform::acquireSingleInstance(*name);
  std::fflush(stdout);
  std::_Exit(!held ? Failed : *held ? Taken : Refused);
}

}  // namespace
