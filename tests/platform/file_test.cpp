#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/file.h"
#include "support/support.h"

using namespace tavrin;
using testsupport::LinkKind;
using testsupport::readAll;
using testsupport::writeAll;

namespace {

namespace fs = std::filesystem;

std::vector<std::string> names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// A folder the user can write, holding the name the agent writes, and a file of theirs elsewhere
// that a link can lead to and that the agent must never change.
struct Planted {
  testsupport::TempDir dir;
  fs::path folder = dir / "Tavrin";
  fs::path outside = dir / "elsewhere.txt";
  Planted() {
    fs::create_directories(folder);
    writeAll(outside, "not the agent's");
#ifndef _WIN32
    // Read-only, as a file of the system's would be to whoever planted the link.
    fs::permissions(outside, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
#endif
  }
};

TEST(ReplaceFile, ALinkAtTheNameIsReplacedAndWhatItLeadsToIsUntouched) {
  for (LinkKind kind : {LinkKind::Symbolic, LinkKind::Hard}) {
    Planted p;
    const auto target = p.folder / "config.json";
    const auto before = fs::status(p.outside).permissions();
    if (!testsupport::plantLink(kind, target, p.outside)) {
      std::printf("no %s on this system: not tried\n", testsupport::nameOf(kind));
      continue;
    }
    auto replaced = platform::replaceFile(target, "{\"new\":1}");
    ASSERT_TRUE(replaced) << testsupport::nameOf(kind) << ": " << replaced.error().message();
    EXPECT_EQ(readAll(p.outside), "not the agent's") << testsupport::nameOf(kind);
    EXPECT_EQ(fs::status(p.outside).permissions(), before) << testsupport::nameOf(kind);
    EXPECT_FALSE(fs::is_symlink(fs::symlink_status(target))) << testsupport::nameOf(kind);
    EXPECT_EQ(fs::hard_link_count(target), 1u) << testsupport::nameOf(kind);
    EXPECT_EQ(fs::hard_link_count(p.outside), 1u) << testsupport::nameOf(kind);
    EXPECT_EQ(readAll(target), "{\"new\":1}") << testsupport::nameOf(kind);
#ifndef _WIN32
    // A new file's mode, not the one of the file the link leads to.
    EXPECT_NE(fs::status(target).permissions() & fs::perms::owner_write, fs::perms::none) << testsupport::nameOf(kind);
#endif
    EXPECT_EQ(names(p.folder), std::vector<std::string>{"config.json"}) << testsupport::nameOf(kind);
  }
}

TEST(WriteNewFile, RefusesEveryNameThatIsThereAndWritesOnlyNewOnes) {
  struct Case {
    const char* name;
    // Puts something at `at`; false when this system cannot.
    bool (*plant)(const fs::path& at, const fs::path& outside);
    bool outsideExists;  // after planting
  } cases[] = {
      {"nothing there", [](const fs::path&, const fs::path&) { return true; }, true},
      {"a file", [](const fs::path& at, const fs::path&) { return writeAll(at, "someone's"), true; }, true},
      {"a folder", [](const fs::path& at, const fs::path&) { return fs::create_directory(at); }, true},
      {"a symbolic link to a file",
       [](const fs::path& at, const fs::path& outside) {
         return testsupport::plantLink(LinkKind::Symbolic, at, outside);
       },
       true},
      {"a symbolic link to no file yet",
       [](const fs::path& at, const fs::path& outside) {
         fs::remove(outside);
         return testsupport::plantLink(LinkKind::Symbolic, at, outside);
       },
       false},
      {"a hard link",
       [](const fs::path& at, const fs::path& outside) { return testsupport::plantLink(LinkKind::Hard, at, outside); },
       true},
  };
  for (const auto& c : cases) {
    Planted p;
    const auto at = p.folder / "task.xml";
    if (!c.plant(at, p.outside)) {
      std::printf("%s: not possible on this system, not tried\n", c.name);
      continue;
    }
    auto written = platform::writeNewFile(at, "<Task/>");
    const bool fresh = std::string(c.name) == "nothing there";
    EXPECT_EQ(written.has_value(), fresh) << c.name;
    if (fresh) {
      EXPECT_EQ(readAll(at), "<Task/>") << c.name;
    } else {
      EXPECT_NE(readAll(at), "<Task/>") << c.name << ": the name kept what was there";
    }
    EXPECT_EQ(fs::exists(p.outside), c.outsideExists) << c.name;
    if (c.outsideExists) {
      EXPECT_EQ(readAll(p.outside), "not the agent's") << c.name;
    }
  }
}

TEST(RemoveLeftoverTemporaries, OnlyTheReplacesOwnNamesBesideTheFile) {
  const std::string hex = "0123456789abcdef";
  for (bool targetThere : {true, false}) {
    Planted p;
    const auto target = p.folder / "config.json";
    if (targetThere) writeAll(target, "{}");
    const std::vector<std::string> kept = {
        "config.json.tmp",                    // not a name with a random part
        "config.json.0123456789ABCDEF.tmp",   // not the replace's digits
        "config.json.0123456789abcde.tmp",    // one digit short
        "config.json.0123456789abcdef0.tmp",  // one digit over
        "config.json.0123456789abcdef.bak",   // another program's
        "other.json.0123456789abcdef.tmp",    // beside another file
        "xconfig.json.0123456789abcdef.tmp",  // another name that ends alike
    };
    for (const auto& n : kept) writeAll(p.folder / n, "theirs");
    fs::create_directory(p.folder / ("config.json.fedcba9876543210.tmp"));  // a folder stays
    writeAll(p.folder / ("config.json." + hex + ".tmp"), "half written");
    writeAll(p.folder / ("config.json.aaaaaaaaaaaaaaaa.old"), "the file before");
    const bool linked =
        testsupport::plantLink(LinkKind::Symbolic, p.folder / "config.json.1111111111111111.tmp", p.outside);

    platform::removeLeftoverTemporaries(target);

    auto want = kept;
    want.push_back("config.json.fedcba9876543210.tmp");
    if (targetThere) want.push_back("config.json");
    // A backup without its file is all there is of it: left for whoever restores it.
    if (!targetThere) want.push_back("config.json.aaaaaaaaaaaaaaaa.old");
    std::sort(want.begin(), want.end());
    EXPECT_EQ(names(p.folder), want) << "file there: " << targetThere << ", link planted: " << linked;
    EXPECT_EQ(readAll(p.outside), "not the agent's");
  }
}

TEST(RemoveLeftoverTemporaries, AMissingFolderIsNothingToDo) {
  testsupport::TempDir dir;
  platform::removeLeftoverTemporaries(dir / "none" / "config.json");
  EXPECT_TRUE(names(dir.path()).empty());
}

TEST(ReplaceFile, LeavesOnlyTheFileBehindAndItsTemporaryNameIsTheSweptOne) {
  Planted p;
  const auto target = p.folder / "known-apps.json";
  ASSERT_TRUE(platform::replaceFile(target, "{}"));
  ASSERT_TRUE(platform::replaceFile(target, "{\"apps\":[]}"));
  EXPECT_EQ(names(p.folder), std::vector<std::string>{"known-apps.json"});
  auto tmp = platform::nameBeside(target, ".tmp");
  ASSERT_TRUE(tmp);
  writeAll(*tmp, "left by a crash");
  platform::removeLeftoverTemporaries(target);
  EXPECT_EQ(names(p.folder), std::vector<std::string>{"known-apps.json"});
}

}  // namespace
