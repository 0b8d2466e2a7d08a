#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/file.h"
#include "support/support.h"

#ifdef _WIN32
#include <windows.h>

#include "platform/win/scoped.h"
#endif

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

TEST(Path, PartsAndJoinsAsTheSystemSpellsThem) {
  struct Case {
    const char* path;
    const char* filename;
    const char* parent;
  } cases[] = {
      {"hosts", "hosts", ""},
      {"etc/hosts", "hosts", "etc"},
      {"a//b", "b", "a"},
      {"a/b/", "", "a/b"},
#ifdef _WIN32
      {"C:\\Windows\\System32\\drivers\\etc\\hosts", "hosts", "C:\\Windows\\System32\\drivers\\etc"},
      {"C:\\hosts", "hosts", "C:\\"},
      {"C:\\", "", "C:\\"},
      {"C:/Users/a", "a", "C:/Users"},
#else
      {"/etc/hosts", "hosts", "/etc"}, {"/hosts", "hosts", "/"},      {"/", "", "/"},
#endif
  };
  for (const auto& c : cases) {
    const auto p = platform::toPath(c.path);
    EXPECT_EQ(platform::fromPath(p.filename()), c.filename) << c.path;
    EXPECT_EQ(platform::fromPath(p.parent_path()), c.parent) << c.path;
    // What the C++ library makes of the same text, where it is defined the same way.
    if (!p.filename().empty()) {
      EXPECT_EQ(fs::path(p).filename(), fs::path(p.filename())) << c.path;
    }
  }
  const char sep = platform::Path::Separator;
  EXPECT_EQ(platform::fromPath(platform::toPath("a") / "b" / "c.json"), std::string("a") + sep + "b" + sep + "c.json");
  EXPECT_EQ(platform::fromPath(platform::toPath("a/") / "b"), "a/b");  // no second separator
  EXPECT_EQ(platform::fromPath(platform::Path() / "b"), "b");
  auto aside = platform::toPath("tavrin.log");
  aside += ".1";
  EXPECT_EQ(platform::fromPath(aside), "tavrin.log.1");
  // UTF-8 names survive the trip to the system's spelling and back.
  EXPECT_EQ(platform::fromPath(platform::toPath("Zoë/東京")), "Zoë/東京");
}

TEST(FileOps, StampsKindsFoldersAndTheTemporaryFolder) {
  testsupport::TempDir dir;
  const fs::path file = dir / "hosts";
  EXPECT_FALSE(platform::fileStamp(file));
  writeAll(file, "127.0.0.1 a\n");
  auto first = platform::fileStamp(file);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size, 12u);
  EXPECT_TRUE(platform::isRegularFile(file));
  EXPECT_FALSE(platform::isDirectory(file));
  EXPECT_TRUE(platform::isDirectory(dir.path()));
  EXPECT_FALSE(platform::isRegularFile(dir.path()));
  EXPECT_FALSE(platform::fileStamp(dir.path())) << "a folder has no stamp";
  EXPECT_FALSE(platform::isRegularFile(dir / "absent"));

  // A rewrite shows in the stamp even when the size stays.
  fs::last_write_time(file, fs::last_write_time(file) - std::chrono::hours(1));
  auto older = platform::fileStamp(file);
  ASSERT_TRUE(older);
  writeAll(file, "127.0.0.1 b\n");
  auto rewritten = platform::fileStamp(file);
  ASSERT_TRUE(rewritten);
  EXPECT_NE(*rewritten, *older);

  // Nested folders made at once; one that is there is fine; a file in the way is an error.
  ASSERT_TRUE(platform::makeDirs(dir / "a" / "b" / "c"));
  EXPECT_TRUE(fs::is_directory(dir / "a" / "b" / "c"));
  EXPECT_TRUE(platform::makeDirs(dir / "a" / "b"));
  EXPECT_FALSE(platform::makeDirs(file / "sub"));

  auto entries = platform::listFolder(dir.path());
  std::ranges::sort(entries, {}, &platform::FolderEntry::name);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].name, "a");
  EXPECT_TRUE(entries[0].folder);
  EXPECT_EQ(entries[1].name, "hosts");
  EXPECT_FALSE(entries[1].folder);
  EXPECT_TRUE(platform::listFolder(dir / "absent").empty());
  EXPECT_TRUE(platform::removeName(file));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(platform::removeName(dir / "a")) << "a folder is not removed";

  auto tmp = platform::tempDirectory();
  ASSERT_TRUE(tmp) << tmp.error().message();
  EXPECT_TRUE(platform::isDirectory(*tmp));
}

// A reader must never make a save fail: on Windows the replace renames the file while readers
// may hold it open.
TEST(ReplaceFile, SucceedsWhileTheFileIsBeingRead) {
  testsupport::TempDir dir;
  const fs::path file = dir / "config.json";
  ASSERT_TRUE(platform::replaceFile(file, "{\"n\":0}"));
  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  std::thread reader([&] {
    while (!done) {
      auto data = platform::readFile(file);
      if (data) ++reads;
    }
  });
  int failed = 0;
  std::string firstError;
  for (int i = 1; i <= 200; ++i) {
    auto r = platform::replaceFile(file, "{\"n\":" + std::to_string(i) + "}");
    if (!r && failed++ == 0) firstError = r.error().message();
  }
  done = true;
  reader.join();
  EXPECT_EQ(failed, 0) << firstError;
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(readAll(file), "{\"n\":200}");
}

#ifdef _WIN32
// Another program's handle on the file, as it opened it.
platform::win::ScopedHandle openedBy(const fs::path& file, DWORD access, DWORD share) {
  return platform::win::ScopedHandle(
      CreateFileW(file.c_str(), access, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
}

// A reader that does not share deletion (most programs' default) keeps ReplaceFileW from
// working: the save is tried again, then written in place. Where even that is impossible (a
// reader that shares no writing) the save fails with the reason and the file stays whole.
TEST(ReplaceFile, AReaderThatSharesNoDeletionOnlyMakesItWriteInPlace) {
  struct Case {
    const char* name;
    DWORD access, share;
    bool saved;
  } cases[] = {
      {"reader sharing reading and writing", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, true},
      {"writer sharing reading and writing", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, true},
      {"reader sharing reading alone", GENERIC_READ, FILE_SHARE_READ, false},
  };
  for (const auto& c : cases) {
    testsupport::TempDir dir;
    const fs::path file = dir / "config.json";
    writeAll(file, "{\"employee_id\":\"e-1\",\"auto_start\":true}");
    auto other = openedBy(file, c.access, c.share);
    ASSERT_NE(other.get(), INVALID_HANDLE_VALUE) << c.name;
    auto r = platform::replaceFile(file, "{}");
    EXPECT_EQ(r.has_value(), c.saved) << c.name << ": " << (r ? "" : r.error().message());
    if (!r) {
      EXPECT_NE(r.error().message().find(platform::fromPath(file)), std::string::npos) << r.error().message();
    }
    other.reset();
    EXPECT_EQ(readAll(file), c.saved ? "{}" : "{\"employee_id\":\"e-1\",\"auto_start\":true}") << c.name;
    EXPECT_EQ(names(dir.path()), std::vector<std::string>{"config.json"}) << c.name;
  }
}

// A change's read holds the file against other writers until its replace, which still works; a
// file that a writer holds when the read begins is reported as being changed.
TEST(ReadToReplace, HoldsOtherWritersOffUntilTheReplace) {
  testsupport::TempDir dir;
  const fs::path file = dir / "hosts";
  writeAll(file, "127.0.0.1 localhost\n");
  auto held = platform::readToReplace(file);
  ASSERT_TRUE(held) << held.error().message();
  EXPECT_EQ(held->data(), "127.0.0.1 localhost\n");
  EXPECT_TRUE(held->whole());
  EXPECT_EQ(openedBy(file, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE).get(),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  // Readers that share deletion are fine, as before.
  EXPECT_TRUE(platform::readFile(file));
  auto replaced = platform::replaceRead(std::move(*held), "127.0.0.1 localhost\n127.0.0.1 a # m\n");
  ASSERT_TRUE(replaced) << replaced.error().message();
  EXPECT_EQ(readAll(file), "127.0.0.1 localhost\n127.0.0.1 a # m\n");
  EXPECT_EQ(names(dir.path()), std::vector<std::string>{"hosts"});

  {
    auto writer = openedBy(file, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
    ASSERT_NE(writer.get(), INVALID_HANDLE_VALUE);
    auto busy = platform::readToReplace(file);
    ASSERT_FALSE(busy);
    EXPECT_TRUE(platform::changedMeanwhile(busy.error())) << busy.error().message();
  }
  // A reader without delete sharing: the replace goes in place, still only over what was read.
  auto again = platform::readToReplace(file);
  ASSERT_TRUE(again);
  auto reader = openedBy(file, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE);
  ASSERT_NE(reader.get(), INVALID_HANDLE_VALUE);
  auto inPlace = platform::replaceRead(std::move(*again), "127.0.0.1 localhost\n");
  EXPECT_TRUE(inPlace) << inPlace.error().message();
  reader.reset();
  EXPECT_EQ(readAll(file), "127.0.0.1 localhost\n");
  EXPECT_EQ(names(dir.path()), std::vector<std::string>{"hosts"});
}
#endif

}  // namespace
