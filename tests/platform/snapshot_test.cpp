#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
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
  auto names = platform::runningImageNames();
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

// The full list gives each process its id and the path it runs from.
TEST(ProcessSnapshot, ListsIdAndPathOfARunningProgram) {
  TempDir dir;
  std::string name = "Tavrin-Path-" + dir.path().filename().string() + ".exe";
  std::filesystem::copy_file(std::filesystem::path(testsupport::standinDir()) / ("chrome" + std::string(Ext)),
                             dir / name);
  common::StopSource stop;
  std::jthread program;
  auto find = [&]() -> std::optional<platform::ProcessEntry> {
    auto list = platform::systemProcessList().runningProcesses();
    EXPECT_TRUE(list) << list.error().message();
    if (!list) return std::nullopt;
    for (const auto& e : *list)
      if (e.image == name) return e;
    return std::nullopt;
  };
  {
    ScopedEnv sleep("STANDIN_SLEEP_MS", "600000");
    program = std::jthread([&, path = platform::fromPath(dir / name), token = stop.token()] {
      (void)platform::systemRunner().runUntil({.program = path}, token);
    });
    ASSERT_TRUE(eventually([&] { return find().has_value(); })) << name;
  }
  auto entry = find();
  ASSERT_TRUE(entry);
  EXPECT_NE(entry->pid, 0u);
  EXPECT_TRUE(std::filesystem::equivalent(platform::toPath(entry->path), dir / name)) << entry->path;
  auto written = platform::systemImageInfo().imageWriteTime(entry->path);
  ASSERT_TRUE(written) << written.error().message();
  stop.requestStop();
}

// A process is ended by id only while it runs the executable the look saw: asked with another
// path (its id taken by another program since), it runs on; once ended, a second ask finds
// nothing and is no error.
TEST(ProcessSnapshot, TerminateEndsAProcessOnlyWhileItRunsTheExecutableSeen) {
  TempDir dir;
  std::string name = "Tavrin-End-" + dir.path().filename().string() + ".exe";
  std::filesystem::copy_file(std::filesystem::path(testsupport::standinDir()) / ("chrome" + std::string(Ext)),
                             dir / name);
  std::filesystem::copy_file(std::filesystem::path(testsupport::standinDir()) / ("chrome" + std::string(Ext)),
                             dir / ("other-" + name));
  common::StopSource stop;
  std::atomic<bool> ended{false};
  std::jthread program;
  struct StopFirst {
    common::StopSource& source;
    ~StopFirst() { source.requestStop(); }
  } stopFirst{stop};
  auto find = [&]() -> std::optional<platform::ProcessEntry> {
    auto list = platform::systemProcessList().runningProcesses();
    if (!list) return std::nullopt;
    for (const auto& e : *list)
      if (e.image == name) return e;
    return std::nullopt;
  };
  {
    ScopedEnv sleep("STANDIN_SLEEP_MS", "600000");
    program = std::jthread([&, path = platform::fromPath(dir / name), token = stop.token()] {
      (void)platform::systemRunner().runUntil({.program = path}, token);
      ended = true;
    });
    ASSERT_TRUE(eventually([&] { return find().has_value(); })) << name;
  }
  auto entry = find();
  ASSERT_TRUE(entry);
  auto& processes = platform::systemProcessList();

  for (const auto& other : {platform::fromPath(dir / ("other-" + name)), std::string()}) {
    auto r = processes.terminateProcess(entry->pid, other);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_FALSE(*r) << other;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_FALSE(ended.load());
  EXPECT_TRUE(find().has_value());

  auto r = processes.terminateProcess(entry->pid, entry->path);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(*r);
  EXPECT_TRUE(eventually([&] { return ended.load(); }));
  r = processes.terminateProcess(entry->pid, entry->path);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(*r);
  r = processes.terminateProcess(0, entry->path);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(*r);
}

// The original file name of an executable, from its version resource: OriginalFilename, else
// InternalName, of the first translation; none for a file without a resource or no file.
TEST(ProcessSnapshot, OriginalFileNames) {
  const auto standins = std::filesystem::path(testsupport::standinDir());
  struct Case {
    const char* name;
    std::filesystem::path file;
    std::optional<std::string> original;
  } cases[] = {
#ifdef _WIN32
      {"OriginalFilename", standins / "versioned" / "renamed.exe", "chrome.exe"},
      {"InternalName only, another language", standins / "versioned" / "internalname.exe", "MSEDGE.EXE"},
      {"blanks are kept", standins / "versioned" / "padded.exe", " chrome.exe  "},
#endif
      {"no version resource", standins / ("chrome" + std::string(Ext)), std::nullopt},
      {"no such file", standins / "no-such-program.exe", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = platform::systemImageInfo().imageOriginalName(platform::fromPath(c.file));
    if (c.original) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message();
      EXPECT_EQ(*got, *c.original) << c.name;
    } else {
      EXPECT_FALSE(got) << c.name << ": " << *got;
    }
  }
}

}  // namespace
