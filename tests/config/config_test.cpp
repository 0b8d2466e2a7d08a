/*
 * Checks the settings record from its JSON text to its file on disk. The first tests encode and
 * decode in memory; the others point APPDATA at a temporary folder and go through Load and Save.
 * They pin down which conditions give a fresh record and which give an error, and that a failed
 * save leaves the earlier file as it was. The last ones cover folders replaced by links and
 * several threads sharing one Config.
 */
#include <gtest/gtest.h>

#include <thread>

#ifndef _WIN32
#include <sys/stat.h>
#include <cstdio>
#include <cstdlib>

#include "support/file_limit.h"
#endif

#include "config/config.h"
#include "config/config_internal.h"
#include "platform/datafolder.h"
#include "platform/env.h"
#include "support/support.h"

using namespace tavrin;

namespace {

using config::Values;
using testsupport::ScopedEnv;
using testsupport::TempDir;

TEST(ConfigFile, ExactBytes) {
  EXPECT_EQ(
      config::encode({"e1", "b1", "m1", true}),
      "{\n  \"employee_id\": \"e1\",\n  \"business_id\": \"b1\",\n  \"email\": \"m1\",\n  \"auto_start\": true\n}");
  EXPECT_EQ(config::encode({"", "", "<a&b>", false}),
            "{\n  \"employee_id\": \"\",\n  \"business_id\": \"\",\n  \"email\": \"\\u003ca\\u0026b\\u003e\",\n"
            "  \"auto_start\": false\n}");
}

// Text that decodes starts from auto_start false, not from the true of a fresh record: "{}" and
// "null" both give false. A null member leaves the field at that starting value. A wrong type in
// one member fails the whole text, and then only the absence of a result is checked.
TEST(ConfigFile, Decoding) {
  const Values fresh{};  // AutoStart true, texts empty
  struct Case {
    const char* name;
    std::string text;
    bool ok;
    Values want;
  } cases[] = {
      {"empty object", "{}", true, {"", "", "", false}},
      {"all fields",
       R"({"employee_id":"e","business_id":"b","email":"m","auto_start":true})",
       true,
       {"e", "b", "m", true}},
      {"keys without regard to case",
       R"({"EMPLOYEE_ID":"e","Email":"m","Auto_Start":true})",
       true,
       {"e", "", "m", true}},
      {"later member wins", R"({"email":"a","EMAIL":"b"})", true, {"", "", "b", false}},
      {"unknown keys ignored", R"({"other":[1,2],"email":"m"})", true, {"", "", "m", false}},
      {"null keeps the field", R"({"email":null,"auto_start":null})", true, {"", "", "", false}},
      {"escapes", R"({"email":"\u003cx\u003e"})", true, {"", "", "<x>", false}},
      {"top-level null", "null", true, {"", "", "", false}},
      {"malformed", "{\"email\":", false, fresh},
      {"trailing garbage", "{} x", false, fresh},
      {"text for the flag", R"({"auto_start":"true"})", false, fresh},
      {"number for a text", R"({"employee_id":5})", false, fresh},
      {"array", "[]", false, fresh},
  };
  for (const auto& c : cases) {
    auto got = config::decode(c.text);
    EXPECT_EQ(got.has_value(), c.ok) << c.name;
    if (got) {
      EXPECT_EQ(*got, c.want) << c.name;
    }
  }
}

// Gives each test its own empty APPDATA. The variable is set from dir_.path(), so dir_ has to be
// declared before appdata_; it is then also destroyed after it.
class ConfigDir : public ::testing::Test {
 protected:
  TempDir dir_;
  ScopedEnv appdata_{"APPDATA", platform::fromPath(dir_.path())};
  // The place where the settings are expected, put together without asking the code under test.
  // Nothing is created by calling it.
  std::filesystem::path file() const { return dir_ / "Tavrin" / "config.json"; }
};

TEST_F(ConfigDir, PathsFollowAppData) {
  EXPECT_EQ(std::filesystem::path(platform::toPath(config::Path())), file());
  EXPECT_EQ(std::filesystem::path(platform::toPath(config::Dir())), dir_ / "Tavrin");
}

// A missing file is a normal first start, hence a success with default values. Loading must not
// leave a folder behind.
TEST_F(ConfigDir, MissingFileGivesAFreshRecordAndCreatesNothing) {
  auto v = config::Load();
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, Values{});
  EXPECT_FALSE(std::filesystem::exists(dir_ / "Tavrin"));
}

TEST_F(ConfigDir, SaveThenLoadRoundTrips) {
#ifndef _WIN32
  // The mask decides the permissions of new files, so it is fixed for the check below: 0666
  // without the bits of 022 is 0644.
  const mode_t oldMask = ::umask(022);
#endif
  // Quotes, angle brackets and an ampersand take the text through escaping and back. The flag is
  // false because a fresh record has true, so a load that fell back to defaults would be noticed.
  Values v{"emp-1", "biz \"2\"", "a<b>&c@example.com", false};
  config::Config cfg(v);
  ASSERT_TRUE(cfg.Save());
  EXPECT_EQ(testsupport::readAll(file()), config::encode(v));
  auto back = config::Load();
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, v);
#ifndef _WIN32
  ::umask(oldMask);
  // A new file is owner read/write, others read, whatever the writer used on the way.
  EXPECT_EQ(std::filesystem::status(file()).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                std::filesystem::perms::group_read | std::filesystem::perms::others_read);
  // The folder may hold the settings file and nothing else, so a helper file used while saving
  // must be gone.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_ / "Tavrin"), {}), 1);
#endif
}

#ifndef _WIN32
// A save cut short, in a child process, by a failed write (full disk) or by the process ending
// there: the file saved before must still load, identifiers and start-at-login choice included.
TEST_F(ConfigDir, InterruptedSaveKeepsTheSavedRecord) {
  // The flag is false here too, so that a fresh record returned in place of the saved one would
  // not compare equal.
  const Values saved{"emp-1", "biz-1", "a@example.com", false};
  ASSERT_TRUE(config::Config(saved).Save());
  config::Config next(Values{"emp-2", "biz-2", "b@example.com", false});
  // EXPECT_EXIT runs its block in a child process. The write limit and the abrupt end stay there,
  // and the parent sees only what the child left on disk.
  for (bool processEnds : {false, true}) {
    if (processEnds) {
      // The child has to die by SIGKILL during the save; a save that returned would end the block
      // without that signal and fail the check. Leftover files are not counted in this branch, as
      // a killed process cannot tidy up.
      EXPECT_EXIT(
          {
            testsupport::limitFileWrites(8, true);
            (void)next.Save();
          },
          ::testing::KilledBySignal(SIGKILL), "");
    } else {
      // The limit is lifted before printing, so that it cannot cut off the message the parent
      // matches. The expected error names the settings file itself. std::_Exit ends the child
      // without running exit handlers or static destructors inherited from the parent.
      EXPECT_EXIT(
          {
            testsupport::limitFileWrites(8, false);
            auto r = next.Save();
            testsupport::liftFileWriteLimit();
            std::fprintf(stderr, "[%s]\n", r ? "ok" : r.error().message().c_str());
            std::_Exit(0);
          },
          ::testing::ExitedWithCode(0), "\\[write " + platform::fromPath(file()) + ": File too large\\]");
      EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_ / "Tavrin"), {}), 1);  // no leftovers
    }
    auto back = config::Load();
    ASSERT_TRUE(back);
    // Comparing the encoded texts covers all four fields at once and shows them readably on a
    // mismatch.
    EXPECT_EQ(config::encode(*back), config::encode(saved)) << processEnds;
  }
}
#endif

// The flag has the wrong type while employee_id is sound. The record is still dropped as a whole,
// so "e1" must not appear in the result.
TEST_F(ConfigDir, UnusableContentsGiveAFreshRecord) {
  std::filesystem::create_directories(dir_ / "Tavrin");
  testsupport::writeAll(file(), R"({"employee_id":"e1","auto_start":"yes"})");
  auto v = config::Load();
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, Values{});
  EXPECT_EQ(testsupport::readAll(file()), R"({"employee_id":"e1","auto_start":"yes"})");  // untouched
}

// Unlike a missing file or bad contents, something that cannot be read as a file is reported to
// the caller and not replaced by defaults.
TEST_F(ConfigDir, UnreadableFileIsAnError) {
  std::filesystem::create_directories(file());  // a folder where the file should be
  EXPECT_FALSE(config::Load());
  EXPECT_FALSE(config::Config(Values{}).Save());
}

// A plain file occupies the folder's name, so the folder cannot be created and Save has to report
// it.
TEST_F(ConfigDir, SaveFailsWhenTheFolderCannotBeMade) {
  testsupport::writeAll(dir_ / "Tavrin", "a file in the way");
  auto r = config::Config(Values{}).Save();
  EXPECT_FALSE(r);
}

// No folder named by the system: the settings live in memory, never in the working folder.
TEST(ConfigPath, NoFolderWithoutAppData) {
  // An unset and an empty APPDATA must behave alike. Joining an empty value with "Tavrin" would
  // give a relative path, which is what the last check in the loop looks for.
  for (std::optional<std::string> v : {std::optional<std::string>(), std::optional<std::string>("")}) {
    ScopedEnv appdata("APPDATA", v);
    EXPECT_EQ(config::Path(), "");
    EXPECT_EQ(config::Dir(), "");
    EXPECT_FALSE(config::Config(Values{}).Save());
    EXPECT_FALSE(std::filesystem::exists("Tavrin"));
  }
}

#ifndef _WIN32
// A link made by the employee as the Tavrin folder or as a folder above it inside the profile,
// before the first save or between two saves: nothing is read or written through it, and the
// warning names the folder once.
TEST(ConfigLinkedFolder, SettingsStayInMemory) {
  struct Case {
    const char* name;
    const char* linkAt;  // below HOME
    bool afterASave;     // made after one save went through
  };
  for (const auto& c : std::vector<Case>{{"the Tavrin folder", "AppData/Roaming/Tavrin", false},
                                         {"the Tavrin folder, after a save", "AppData/Roaming/Tavrin", true},
                                         {"the roaming folder", "AppData/Roaming", false},
                                         {"AppData, after a save", "AppData", true}}) {
    SCOPED_TRACE(c.name);
    TempDir home, elsewhere;
    const auto roaming = home / "AppData" / "Roaming";
    std::filesystem::create_directories(roaming);
    ScopedEnv homeEnv("HOME", home.path().string()), appdata("APPDATA", roaming.string());
    config::Config cfg(Values{"emp-1", "biz-1", "a@example.com", false});
    if (c.afterASave) {
      ASSERT_TRUE(cfg.Save());
    }

    // The employee's link, leading to a folder that holds settings of their choosing.
    const auto linkAt = home / c.linkAt;
    const auto target = elsewhere / "target";
    // Creates the folder if no save has done so, then moves it away with whatever it holds and
    // puts the link in its place. The move has to come first, because a link cannot be created
    // under a name that is taken.
    std::filesystem::create_directories(linkAt);
    std::filesystem::rename(linkAt, target);
    std::filesystem::create_directory_symlink(target, linkAt);
    // Finds where the settings path ends up behind the link. With the link at AppData the rest is
    // Roaming/Tavrin, giving target/Roaming/Tavrin/config.json; with the link at the Tavrin folder
    // itself the file lies directly in target.
    const auto planted = target / std::filesystem::relative(roaming / "Tavrin", linkAt) / "config.json";
    std::filesystem::create_directories(planted.parent_path());
    testsupport::writeAll(planted, config::encode({"theirs", "theirs", "", true}));

    // Starts after the optional first save, so only the load and the three saves on the linked
    // folder are counted. Together they may log one message.
    testsupport::LogCapture log;
    auto loaded = config::Load();
    ASSERT_TRUE(loaded);
    EXPECT_EQ(*loaded, Values{}) << "read through the link";
    for (int i = 0; i < 3; ++i) {
      auto saved = cfg.Save();
      ASSERT_FALSE(saved);
      EXPECT_TRUE(platform::isLinkedFolder(saved.error())) << saved.error().message();
    }
    EXPECT_EQ(testsupport::readAll(planted), config::encode({"theirs", "theirs", "", true}));
    // A single entry shows that no helper file was written through the link either.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(planted.parent_path()), {}), 1);
    ASSERT_EQ(log.messages().size(), 1u);
    EXPECT_EQ(log.messages()[0].find("Warning: not using the data folder " + (roaming / "Tavrin").string()), 0u)
        << log.messages()[0];
    EXPECT_EQ(cfg.get(), (Values{"emp-1", "biz-1", "a@example.com", false}));  // still in memory
  }
}
#endif

TEST_F(ConfigDir, ConcurrentChangesAndSavesStayConsistent) {
  config::Config cfg;
  {
    // The jthreads join when this block ends, so the load after it runs once every save is
    // finished.
    std::vector<std::jthread> tasks;
    for (int t = 0; t < 3; ++t)
      tasks.emplace_back([&cfg, t] {
        for (int i = 0; i < 50; ++i) {
          // Both identifiers change in one update call. Split over two calls, another thread's
          // save could fall in between and write a mixed pair such as e1 with b2.
          cfg.update([&](Values& v) {
            v.EmployeeID = std::string("e").append(std::to_string(t));
            v.BusinessID = std::string("b").append(std::to_string(t));
          });
          ASSERT_TRUE(cfg.Save());
        }
      });
  }
  auto saved = config::Load();
  ASSERT_TRUE(saved);
  // Each save wrote one whole change: the two identifiers always belong together.
  EXPECT_EQ(saved->EmployeeID.substr(1), saved->BusinessID.substr(1));
  // Every change is followed by a save from the same thread, so the last state must reach the
  // disk. The check would fail if a slower save put an older record over a newer one.
  EXPECT_EQ(*saved, cfg.get());
}

}  // namespace
