#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "common/stop.h"
#include "platform/env.h"
#include "platform/process.h"
#include "platform/snapshot.h"
#include "support/support.h"

using namespace tavrin;

namespace {

using testsupport::ScopedEnv;
using testsupport::TempDir;

#ifdef _WIN32
const char* const Ext = ".exe";
#else
const char* const Ext = "";
#endif

bool listed(const std::string& name) {
  auto names = platform::systemRunner().runningImages();
  EXPECT_TRUE(names) << names.error().message();
  return names && std::find(names->begin(), names->end(), name) != names->end();
}

bool eventually(const std::function<bool()>& cond) {
  for (int i = 0; i < 1200; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// The list shows a program we started under its executable's file name, as spelled on disk, and
// no longer once it has ended; on POSIX also after its file was removed (the kernel then marks
// the executable's path " (deleted)").
TEST(ProcessSnapshot, ListsARunningProgramUnderItsFileName) {
  for (bool removeFile : {false, true}) {
#ifdef _WIN32
    if (removeFile) continue;  // a running program's file cannot be removed
#endif
    TempDir dir;
    // Unique per run: other runs of this test may list their own copy meanwhile.
    std::string name = "Tavrin-Probe-" + dir.path().filename().string() + ".exe";
    std::filesystem::copy_file(std::filesystem::path(testsupport::standinDir()) / ("chrome" + std::string(Ext)),
                               dir / name);
    common::StopSource stop;
    std::jthread program;
    {
      ScopedEnv sleep("STANDIN_SLEEP_MS", "600000");
      program = std::jthread([&, path = platform::fromPath(dir / name), token = stop.token()] {
        (void)platform::systemRunner().runUntil({.program = path}, token);
      });
      ASSERT_TRUE(eventually([&] { return listed(name); })) << name;
    }
    if (removeFile) {
      std::filesystem::remove(dir / name);
      EXPECT_TRUE(listed(name)) << name;
    }
    stop.requestStop();
    program.join();
    EXPECT_TRUE(eventually([&] { return !listed(name); })) << name;
  }
}

}  // namespace
