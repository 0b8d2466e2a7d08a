#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/log.h"
#include "platform/datafolder.h"
#include "platform/env.h"
#include "platform/file.h"
#include "platform/logfile.h"
#include "support/support.h"

using namespace tavrin;

namespace {

namespace fs = std::filesystem;
using platform::DataFolder;
using platform::DataKind;

size_t countContaining(const std::vector<std::string>& lines, const std::string& part) {
  size_t n = 0;
  for (const auto& l : lines) n += l.find(part) != std::string::npos;
  return n;
}

#ifndef _WIN32
// A profile of its own: HOME with AppData\Roaming and AppData\Local below it, as on Windows, and a
// folder outside it that a planted link leads to.
struct ProfileDirs {
  ProfileDirs() {
    fs::create_directories(roaming());
    fs::create_directories(local());
  }
  fs::path roaming() const { return home / "AppData" / "Roaming"; }
  fs::path local() const { return home / "AppData" / "Local"; }

  testsupport::TempDir home;
  testsupport::TempDir elsewhere;
  testsupport::ScopedEnv homeEnv{"HOME", home.path().string()};
  testsupport::ScopedEnv appdata{"APPDATA", roaming().string()};
  testsupport::ScopedEnv localAppData{"LOCALAPPDATA", local().string()};
};

// Everything below `dir`, as names relative to it.
std::vector<std::string> contents(const fs::path& dir) {
  std::vector<std::string> out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it)
    out.push_back(fs::relative(it->path(), dir).string());
  return out;
}

class Profile : public ::testing::Test, protected ProfileDirs {};

TEST_F(Profile, MakesTheMissingFolderAndHoldsItsPath) {
  auto missing = DataFolder::open(DataKind::Roaming, false);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(platform::isNotFound(missing.error())) << missing.error().message();
  auto made = DataFolder::open(DataKind::Roaming, true);
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(fs::path(made->path()), roaming() / "Tavrin");
  EXPECT_TRUE(fs::is_directory(roaming() / "Tavrin"));
  EXPECT_EQ(fs::path(*platform::dataFolderPath(DataKind::Local)), local() / "Tavrin");
  EXPECT_TRUE(DataFolder::open(DataKind::Roaming, false));
}

// A link planted at each folder from the profile down, leading to a folder elsewhere (or to
// nothing): the folder is refused for both kinds of open, nothing is made or written through the
// link, and the warning names the folder once however often it is opened.
TEST(LinkedProfile, RefusedAtEachLevelOnce) {
  struct Case {
    const char* name;
    fs::path linkAt;  // replaced by a link, below HOME
    DataKind kind;
    bool dangling;  // the link leads nowhere
  };
  const std::vector<Case> cases{
      {"the Tavrin folder itself", "AppData/Roaming/Tavrin", DataKind::Roaming, false},
      {"a dangling link as the Tavrin folder", "AppData/Roaming/Tavrin", DataKind::Roaming, true},
      {"the roaming folder", "AppData/Roaming", DataKind::Roaming, false},
      {"AppData, above both", "AppData", DataKind::Local, false},
      {"the local Tavrin folder", "AppData/Local/Tavrin", DataKind::Local, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProfileDirs p;  // a folder of its own: each is warned about once per process
    const fs::path linkAt = p.home / c.linkAt;
    const fs::path target = p.elsewhere / "target";
    fs::create_directories(linkAt);
    if (!c.dangling) {
      // What the folder held moves along, as with an employee's junction.
      fs::copy(linkAt, target, fs::copy_options::recursive);
    }
    fs::remove_all(linkAt);
    fs::create_directory_symlink(target, linkAt);
    const auto before = contents(p.elsewhere.path());

    testsupport::LogCapture log;
    for (int i = 0; i < 3; ++i) {
      for (bool create : {false, true}) {
        auto opened = DataFolder::open(c.kind, create);
        ASSERT_FALSE(opened);
        EXPECT_TRUE(platform::isLinkedFolder(opened.error())) << opened.error().message();
      }
    }
    EXPECT_EQ(contents(p.elsewhere.path()), before) << "made through the link";
    const auto folder = *platform::dataFolderPath(c.kind);
    EXPECT_EQ(log.messages().size(), 1u);
    EXPECT_EQ(countContaining(log.messages(), "Warning: not using the data folder " + platform::fromPath(folder)), 1u)
        << (log.messages().empty() ? "" : log.messages()[0]);
  }
}

// The log file is opened once, through the checked folder; a linked one leaves the log on
// standard error alone and writes nothing where the link leads.
TEST_F(Profile, LogFileOnlyInACheckedFolder) {
  auto path = platform::checkedLogFilePath();
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(fs::path(*path), local() / "Tavrin" / "tavrin.log");

  fs::remove_all(local() / "Tavrin");
  fs::create_directory_symlink(elsewhere.path(), local() / "Tavrin");
  testsupport::LogCapture log;
  auto refused = platform::checkedLogFilePath();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(platform::isLinkedFolder(refused.error()));
  EXPECT_TRUE(fs::is_empty(elsewhere.path()));
}

// Folders outside the profile (a redirected one, or tests' own folders): the base and the Tavrin
// folder below it are checked.
TEST_F(Profile, BaseOutsideTheProfileIsCheckedFromItself) {
  testsupport::TempDir redirected;
  testsupport::ScopedEnv outside{"APPDATA", (redirected / "Roaming").string()};
  fs::create_directories(redirected / "Roaming");
  EXPECT_TRUE(DataFolder::open(DataKind::Roaming, true));
  fs::remove_all(redirected / "Roaming");
  fs::create_directory_symlink(elsewhere.path(), redirected / "Roaming");
  testsupport::LogCapture log;
  auto opened = DataFolder::open(DataKind::Roaming, true);
  ASSERT_FALSE(opened);
  EXPECT_TRUE(platform::isLinkedFolder(opened.error()));
  EXPECT_TRUE(fs::is_empty(elsewhere.path()));
}

TEST(DataFolderPath, NoneWithoutTheVariables) {
  testsupport::ScopedEnv a("APPDATA", ""), h("HOME", std::nullopt), l("LOCALAPPDATA", std::nullopt),
      x("XDG_STATE_HOME", std::nullopt);
  EXPECT_FALSE(platform::dataFolderPath(DataKind::Roaming));
  EXPECT_FALSE(platform::dataFolderPath(DataKind::Local));
  EXPECT_FALSE(DataFolder::open(DataKind::Roaming, true));
  testsupport::ScopedEnv relative("APPDATA", "Roaming");  // never below the working folder
  EXPECT_FALSE(DataFolder::open(DataKind::Roaming, true));
}
#else
// The folders come from the system, whatever the environment says.
TEST(DataFolderPath, KnownFoldersNotTheEnvironment) {
  testsupport::TempDir dir;
  testsupport::ScopedEnv a("APPDATA", dir.path().string()), l("LOCALAPPDATA", dir.path().string()),
      p("USERPROFILE", dir.path().string());
  const auto folders = platform::userFolders();
  ASSERT_FALSE(folders.profile.empty());
  for (auto kind : {DataKind::Roaming, DataKind::Local}) {
    auto path = platform::dataFolderPath(kind);
    ASSERT_TRUE(path) << path.error().message();
    const fs::path p(*path);
    EXPECT_EQ(p.filename(), "Tavrin");
    EXPECT_EQ(p.parent_path(), fs::path(kind == DataKind::Roaming ? folders.roaming : folders.local));
    EXPECT_EQ(fs::path(folders.roaming).string().find(fs::path(folders.profile).string()), 0u);
    EXPECT_NE(p.string().find(dir.path().string()), 0u) << p;
    auto opened = DataFolder::open(kind, true);
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_TRUE(fs::is_directory(p));
  }
}

// Links planted by tests/platform/datafolder_wine.sh (Wine makes no junction of its own): a POSIX
// link as the roaming Tavrin folder and as the local folder, each leading to a folder it names.
TEST(PlantedLink, RefusedAndNothingWrittenThrough) {
  auto targets = platform::getEnv("TAVRIN_PLANTED_TARGETS");
  if (!targets) GTEST_SKIP() << "no planted links (run by datafolder_wine.sh)";
  testsupport::LogCapture log;
  for (auto kind : {DataKind::Roaming, DataKind::Local}) {
    for (int i = 0; i < 2; ++i) {
      auto opened = DataFolder::open(kind, true);
      ASSERT_FALSE(opened) << platform::fromPath(opened->path());
      EXPECT_TRUE(platform::isLinkedFolder(opened.error())) << opened.error().message();
    }
  }
  EXPECT_FALSE(platform::checkedLogFilePath());
  ASSERT_EQ(log.messages().size(), 2u);
  EXPECT_EQ(countContaining(log.messages(), "Warning: not using the data folder "), 2u);
}
#endif

}  // namespace
