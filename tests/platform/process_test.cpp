/*
 * Runs child processes through the system runner and checks what they received and how they ended,
 * along with program lookup and environment variables. Where a child runs, a Standins over a
 * temporary directory is set up first, and its records show what the child was given. STANDIN_
 * variables steer the child, so they must be set before it starts, as a child takes its
 * environment at that moment.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/env.h"
#include "platform/process.h"
#include "support/support.h"

using namespace tavrin;

namespace {

using testsupport::ScopedEnv;
using testsupport::Standins;
using testsupport::TempDir;

TEST(Process, RunPassesArgumentsExactlyAndReturnsTheExitStatus) {
  TempDir dir;
  Standins standins(dir);
  ScopedEnv exit("STANDIN_EXIT_IPCONFIG", "7");
  // After the plain one, each argument is easily broken by command line quoting: a blank, an inner
  // quote, a trailing backslash, an empty string, and text beyond ASCII. The empty one must not be
  // dropped.
  std::vector<std::string> args{"plain",      "with blank", "quote\"inside",
                                "trailing\\", "",           "\xc3\xa9t\xc3\xa9 \xe2\x80\x94"};
  auto status = platform::systemRunner().run({.program = "ipconfig", .args = args});
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(*status, 7);
  auto recs = standins.records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0]["name"], "ipconfig");
  EXPECT_EQ(recs[0]["args"].get<std::vector<std::string>>(), args);
}

TEST(Process, HiddenStartAsksForAHiddenWindow) {
  TempDir dir;
  Standins standins(dir);
  // A failed start would show as -1, which differs from the expected 0.
  ASSERT_EQ(platform::systemRunner().run({.program = "ipconfig", .args = {"/F"}, .hideWindow = true}).value_or(-1), 0);
  ASSERT_EQ(platform::systemRunner().run({.program = "chrome", .args = {}}).value_or(-1), 0);
  auto recs = standins.records();
  ASSERT_EQ(recs.size(), 2u);
#ifdef _WIN32
  EXPECT_TRUE(recs[0]["showWindowFlag"].get<bool>());
  EXPECT_EQ(recs[0]["showWindow"].get<int>(), 0);  // SW_HIDE
  EXPECT_FALSE(recs[1]["showWindowFlag"].get<bool>());
#endif
}

TEST(Process, MissingProgramIsAStartError) {
  auto r = platform::systemRunner().run({.program = "tavrin-no-such-program"});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("tavrin-no-such-program"), std::string::npos);
}

TEST(Process, BareNamesAreNeverTakenFromTheCurrentDirectory) {
  TempDir dir;
  auto old = std::filesystem::current_path();
  std::filesystem::copy_file(std::filesystem::path(testsupport::standinDir()) /
#ifdef _WIN32
                                 "reg.exe",
                             dir / "tavrin-cwd-only.exe"
#else
                                 "reg",
                             dir / "tavrin-cwd-only"
#endif
  );
  std::filesystem::current_path(dir.path());
#ifdef _WIN32
  ScopedEnv path("PATH", ".;;" + platform::getEnv("PATH").value_or(""));
#else
  // On POSIX both "." and the empty entry between the colons mean the current directory. Placed
  // first, they would lead a lookup that honours them straight to the copied file.
  ScopedEnv path("PATH", ".::" + platform::getEnv("PATH").value_or(""));
#endif
  auto found = platform::lookPath("tavrin-cwd-only");
  // The working directory belongs to the whole process, so it is put back before the check,
  // whatever the outcome.
  std::filesystem::current_path(old);
  EXPECT_FALSE(found) << *found;
}

TEST(Process, StartDoesNotWait) {
  TempDir dir;
  Standins standins(dir);
  ScopedEnv sleep("STANDIN_SLEEP_MS", "300");
  ASSERT_TRUE(platform::systemRunner().start({.program = "rundll32", .args = {"x"}}));
  // The record is written before the sleep; wait for it without assuming a speed.
  for (int i = 0; i < 200 && standins.records().empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(standins.records().size(), 1u);
}

TEST(Process, CancellationEndsTheChildAtOnce) {
  TempDir dir;
  Standins standins(dir);
  ScopedEnv sleep("STANDIN_SLEEP_MS", "600000");
  common::StopSource stop;
  // Declared after `stop` and `standins`, so it is joined before either is destroyed.
  std::jthread canceller([&] {
    // Waits up to 400 * 50 ms = 20 s for the record, so that the stop meets a running child.
    // Without a record the stop is requested all the same, and runUntil does not sit out the
    // 600000 ms.
    for (int i = 0; i < 400 && standins.records().empty(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stop.requestStop();
  });
  auto status = platform::systemRunner().runUntil({.program = "powershell", .args = {"-NoProfile"}}, stop.token());
  // A cancelled run still yields a status, not an error.
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_NE(*status, 0);  // ended by force, long before its ten minutes
}

TEST(Process, RunUntilWithoutCancellationReturnsTheExitStatus) {
  TempDir dir;
  Standins standins(dir);
  ScopedEnv exit("STANDIN_EXIT", "3");
  common::StopSource stop;
  // The token is never triggered, so the child's own 3 must come through.
  EXPECT_EQ(platform::systemRunner().runUntil({.program = "powershell"}, stop.token()).value_or(-1), 3);
}

TEST(Env, ExecutablePathNamesThisTestProgram) {
  auto p = platform::executablePath();
  ASSERT_TRUE(p) << p.error().message();
  // Only part of the path is compared, since the directory and suffix vary by platform and build.
  EXPECT_NE(p->find("platform_test"), std::string::npos) << *p;
}

TEST(Env, SetAndUnset) {
  {
    ScopedEnv v("TAVRIN_TEST_VAR", "\xc3\xa9t\xc3\xa9");
    EXPECT_EQ(platform::getEnv("TAVRIN_TEST_VAR").value_or(""), "\xc3\xa9t\xc3\xa9");
  }
  // Once the scope ends the variable must be absent, not merely empty.
  EXPECT_FALSE(platform::getEnv("TAVRIN_TEST_VAR").has_value());
}

}  // namespace
