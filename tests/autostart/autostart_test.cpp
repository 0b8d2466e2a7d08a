/*
 * Checks that starting at logon is registered through schtasks and removed through schtasks and
 * reg. Most tests pass in a recording runner that answers with a chosen exit code and copies the
 * task file while the command "runs", because the file is gone once Enable returns. Where libxml2
 * is available the XML is parsed and compared by value. The Windows tests run the real tools and
 * look at the registry and the task folder, so they replace and delete the current user's real
 * task and Run value.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "autostart/autostart.h"
#include "platform/env.h"
#include "support/support.h"

#ifdef TAVRIN_HAVE_LIBXML2
#include "support/xml_dom.h"
#endif

#ifdef _WIN32
#include <windows.h>

#include <functional>

#include "platform/win/scoped.h"
#endif

using namespace tavrin;

namespace {

using testsupport::RecordingRunner;
using testsupport::ScopedEnv;
using testsupport::TempDir;

// Compared as a whole, order included. /F matters because schtasks would otherwise ask for
// confirmation and wait for an answer.
const std::vector<std::string> DeleteTask{"/Delete", "/TN", "Tavrin", "/F"};
const std::vector<std::string> DeleteRunValue{"delete", "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run", "/v",
                                              "Tavrin", "/f"};

// A temporary folder of its own, so that what Enable leaves behind can be seen, and a known user.
class AutostartTask : public ::testing::Test {
 protected:
  // Must come first, since the overrides below take its path.
  TempDir tmp_;
  // Three variables, because POSIX systems look at TMPDIR, and Windows at TMP and then TEMP.
  ScopedEnv tmpdir_{"TMPDIR", platform::fromPath(tmp_.path())};
  ScopedEnv tmpWin_{"TMP", platform::fromPath(tmp_.path())};
  ScopedEnv temp_{"TEMP", platform::fromPath(tmp_.path())};
  // The ampersand has to be escaped in XML, and the ë in the user name has to survive the
  // conversion to UTF-16.
  ScopedEnv domain_{"USERDOMAIN", "R&D"};
  ScopedEnv user_{"USERNAME", "Zoë"};

  bool tmpEmpty() const { return std::filesystem::is_empty(tmp_.path()); }

  // Answers like `answer` and keeps the task file as schtasks would have read it.
  RecordingRunner::Responder reading(common::Result<int> answer) {
    return [this, answer](const platform::Command& cmd) {
      // Six arguments mark the /Create call, whose file name follows /XML at index 4. Disable's
      // /Delete has four and is passed over.
      if (cmd.args.size() == 6) taskFile_ = testsupport::readAll(platform::toPath(cmd.args[4]));
      return answer;
    };
  }
  // Stays empty as long as no /Create command has been seen.
  std::optional<std::string> taskFile_;
};

#ifdef TAVRIN_HAVE_LIBXML2
using namespace testsupport::xml;

// The text of the element at `path` (names below the root), or "<absent>".
std::string at(xmlNode* root, std::initializer_list<const char*> path) {
  xmlNode* n = root;
  for (const char* step : path) {
    xmlNode* next = nullptr;
    // Goes through all the children without stopping, so the last of several with the same name is
    // taken.
    for (xmlNode* c : elements(n))
      if (name(c) == step) next = c;
    // A missing element thus shows up as a wrong value in the comparison and not as a crash.
    if (!next) return "<absent>";
    n = next;
  }
  return content(n);
}

// Owns the document: nodes taken from root() are valid only as long as this object lives.
struct ParsedTask {
  // `encoding` overrides the declaration, for the UTF-8 text before it is written out.
  explicit ParsedTask(const std::string& bytes, const char* encoding = nullptr)
      : doc(xmlReadMemory(bytes.data(), static_cast<int>(bytes.size()), "task.xml", encoding, XML_PARSE_NONET)) {}
  ~ParsedTask() { xmlFreeDoc(doc); }
  // Null for text that is not well-formed, so callers check it before walking the tree.
  xmlNode* root() const { return doc ? xmlDocGetRootElement(doc) : nullptr; }
  xmlDoc* doc;
};
#endif

TEST_F(AutostartTask, EnableRegistersAHighestRunLevelLogonTaskFromAFileItRemoves) {
  RecordingRunner runner(reading(0));
  ASSERT_TRUE(autostart::Enable(runner));
  auto cmds = runner.commands();
  ASSERT_EQ(cmds.size(), 1u);
  EXPECT_EQ(cmds[0].program, "schtasks");
  EXPECT_FALSE(cmds[0].hideWindow);
  ASSERT_EQ(cmds[0].args.size(), 6u);
  // The file name is not fixed, so args[4] is compared with itself here and its folder is checked
  // on the next line. The size check above makes the index valid.
  EXPECT_EQ(cmds[0].args, (std::vector<std::string>{"/Create", "/TN", "Tavrin", "/XML", cmds[0].args[4], "/F"}));
  EXPECT_EQ(std::filesystem::path(platform::toPath(cmds[0].args[4]).parent_path()), tmp_.path());
  EXPECT_TRUE(tmpEmpty()) << "the task file is left behind";

  ASSERT_TRUE(taskFile_.has_value());
  ASSERT_GE(taskFile_->size(), 2u);
  EXPECT_EQ(taskFile_->substr(0, 2), "\xFF\xFE") << "UTF-16 LE with a byte-order mark";
#ifdef TAVRIN_HAVE_LIBXML2
  // No encoding is passed, so the parser must work it out from the bytes themselves, as schtasks
  // has to.
  ParsedTask task(*taskFile_);
  xmlNode* root = task.root();
  ASSERT_NE(root, nullptr) << "not well-formed XML";
  EXPECT_EQ(name(root), "Task");
  ASSERT_NE(root->ns, nullptr);
  EXPECT_STREQ(reinterpret_cast<const char*>(root->ns->href), "http://schemas.microsoft.com/windows/2004/02/mit/task");
  EXPECT_EQ(attr(root, "version"), "1.2");
  // Enable registers the program that calls it, which here is the test itself.
  auto exe = platform::executablePath().value();
  // The expected texts are unescaped, since the parser has already resolved the entities. PT0S
  // means no time limit, and the two battery settings let the program start and go on running
  // without mains power.
  struct Want {
    std::initializer_list<const char*> path;
    std::string value;
  } wants[] = {
      {{"Triggers", "LogonTrigger", "Enabled"}, "true"},
      {{"Triggers", "LogonTrigger", "UserId"}, "R&D\\Zoë"},
      {{"Principals", "Principal", "UserId"}, "R&D\\Zoë"},
      {{"Principals", "Principal", "LogonType"}, "InteractiveToken"},
      {{"Principals", "Principal", "RunLevel"}, "HighestAvailable"},
      {{"Settings", "DisallowStartIfOnBatteries"}, "false"},
      {{"Settings", "StopIfGoingOnBatteries"}, "false"},
      {{"Settings", "ExecutionTimeLimit"}, "PT0S"},
      {{"Settings", "MultipleInstancesPolicy"}, "IgnoreNew"},
      {{"Settings", "AllowHardTerminate"}, "true"},
      {{"Settings", "StartWhenAvailable"}, "false"},
      {{"Settings", "Priority"}, "4"},
      {{"Settings", "Enabled"}, "true"},
      {{"Actions", "Exec", "Command"}, exe},
  };
  for (const auto& w : wants) EXPECT_EQ(at(root, w.path), w.value) << *w.path.begin() << "/.../" << *(w.path.end() - 1);
#endif
}

TEST_F(AutostartTask, FailuresOfSchtasksAreReportedAndTheFileIsStillRemoved) {
  // An exit code is turned into an "exit status" message, while an error from the runner is passed
  // on word for word.
  struct Case {
    const char* name;
    common::Result<int> answer;
    std::string error;
  } cases[] = {
      {"non-zero exit", 1, "exit status 1"},
      {"cannot start", std::unexpected(common::Error("exec: \"schtasks\": executable file not found in $PATH")),
       "exec: \"schtasks\": executable file not found in $PATH"},
  };
  for (auto& c : cases) {
    // Without this, the copy from the previous round would satisfy the check that the file was
    // there.
    taskFile_.reset();
    RecordingRunner runner(reading(c.answer));
    auto r = autostart::Enable(runner);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.error) << c.name;
    EXPECT_TRUE(taskFile_.has_value()) << c.name << ": the file was there while schtasks ran";
    EXPECT_TRUE(tmpEmpty()) << c.name;
  }
}

TEST_F(AutostartTask, WithoutAUserNameNoTaskIsRegistered) {
  // Hides the fixture's user name. Enable then has nobody to register the task for and must fail
  // before it runs a command.
  ScopedEnv noUser{"USERNAME", std::nullopt};
  RecordingRunner runner;
  EXPECT_FALSE(autostart::Enable(runner));
  EXPECT_TRUE(runner.commands().empty());
}

#ifdef TAVRIN_HAVE_LIBXML2
TEST(Autostart, CommandPathAndUserAreEscaped) {
  // Between them the paths hold a space, an ampersand, angle brackets, both kinds of quote, and
  // "]]>", which may not stand unescaped in XML text.
  for (const char* exe : {"C:\\Program Files\\Tavrin\\tavrin.exe", "C:\\R&D <tools>\\tavrin.exe",
                          "C:\\Users\\O'Brien\\\"x\"\\tavrin.exe", "C:\\Users\\Zoë\\]]>\\tavrin.exe"}) {
    ParsedTask task(autostart::taskXml(exe, "A&B\\<u>"), "UTF-8");
    ASSERT_NE(task.root(), nullptr) << exe;
    EXPECT_EQ(at(task.root(), {"Actions", "Exec", "Command"}), exe);
    EXPECT_EQ(at(task.root(), {"Triggers", "LogonTrigger", "UserId"}), "A&B\\<u>") << exe;
  }
}
#endif

TEST(Autostart, DisableDeletesTheTaskAndAnEarlierRunValue) {
  // Both deletions run every time, and only the result of schtasks counts. A failing reg is the
  // normal case of no Run value, and a missing task must not keep an old Run value alive.
  struct Case {
    const char* name;
    int schtasks, reg;
    std::optional<std::string> error;
  } cases[] = {
      {"both present", 0, 0, std::nullopt},
      {"no Run value", 0, 1, std::nullopt},
      {"no task", 1, 0, "exit status 1"},
  };
  for (const auto& c : cases) {
    // A new runner for each round, so that the count of two commands starts from zero.
    RecordingRunner runner([&c](const platform::Command& cmd) {
      return common::Result<int>(cmd.program == "schtasks" ? c.schtasks : c.reg);
    });
    auto r = autostart::Disable(runner);
    if (c.error) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), *c.error) << c.name;
    } else {
      EXPECT_TRUE(r) << c.name;
    }
    auto cmds = runner.commands();
    ASSERT_EQ(cmds.size(), 2u) << c.name;
    EXPECT_EQ(cmds[0].program, "schtasks");
    EXPECT_EQ(cmds[0].args, DeleteTask);
    EXPECT_EQ(cmds[1].program, "reg");
    EXPECT_EQ(cmds[1].args, DeleteRunValue);
  }
}

#ifdef _WIN32
std::optional<std::wstring> runValue() {
  wchar_t buf[4096];
  // RegGetValueW takes the size in bytes, not in characters. A value that does not fit makes the
  // call fail and reads as absent.
  DWORD size = sizeof buf;
  if (RegGetValueW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Run", L"Tavrin", RRF_RT_REG_SZ,
                   nullptr, buf, &size) != ERROR_SUCCESS)
    return std::nullopt;
  // Needs no length, because RegGetValueW makes sure that a string value ends in a null.
  return std::wstring(buf);
}

// Where the system keeps registered tasks (under Wine: the prefix's windows/system32/tasks).
std::filesystem::path taskStore() {
  wchar_t dir[MAX_PATH];
  // On success n is the length without the closing null, which is what the string constructor
  // below needs.
  UINT n = GetSystemDirectoryW(dir, MAX_PATH);
  return std::filesystem::path(std::wstring(dir, n)) / L"tasks" / L"Tavrin";
}

// The stored task as wide text, whichever encoding the system wrote.
std::wstring storedTask() {
  std::string bytes = testsupport::readAll(taskStore());
  // The two bytes of the mark are skipped and the rest is halved, since wchar_t has 16 bits on
  // Windows: 22 bytes give 10 characters.
  if (bytes.size() >= 2 && bytes.substr(0, 2) == "\xFF\xFE")
    return std::wstring(reinterpret_cast<const wchar_t*>(bytes.data() + 2), (bytes.size() - 2) / 2);
  // Used only as a conversion from narrow to wide text; the content is not a path.
  return platform::toPath(bytes).native();
}

TEST(AutostartWindows, RealSchtasksRegistersAndDeletesTheTaskAndAnEarlierRunValue) {
  std::error_code ec;
  // An earlier run that broke off may have left a task. The error is ignored because usually there
  // is none.
  std::filesystem::remove(taskStore(), ec);
  // Plants the Run value that Disable has to remove later. With value_or(-1), a reg that cannot
  // start also fails the comparison with 0.
  ASSERT_EQ(platform::systemRunner()
                .run({.program = "reg",
                      .args = {"add", "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run", "/v", "Tavrin", "/d",
                               "x", "/f"}})
                .value_or(-1),
            0);
  ASSERT_TRUE(runValue().has_value());

  auto enabled = autostart::Enable(platform::systemRunner());
  ASSERT_TRUE(enabled) << enabled.error().message();
  ASSERT_TRUE(std::filesystem::exists(taskStore()));
  // Wine keeps only the settings of what it was given (its reader skips triggers, actions and the
  // principal), so the non-default settings show that the file reached it whole and readable.
  auto task = storedTask();
  for (const wchar_t* setting : {L"<ExecutionTimeLimit>PT0S</ExecutionTimeLimit>",
                                 L"<DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>",
                                 L"<StopIfGoingOnBatteries>false</StopIfGoingOnBatteries>"})
    EXPECT_NE(task.find(setting), std::wstring::npos) << platform::fromPath(platform::Path(setting));

  auto disabled = autostart::Disable(platform::systemRunner());
  ASSERT_TRUE(disabled) << disabled.error().message();
  EXPECT_FALSE(std::filesystem::exists(taskStore()));
  EXPECT_FALSE(runValue().has_value());
  EXPECT_FALSE(autostart::Disable(platform::systemRunner()));  // no task left to delete
}

// schtasks reads the task file by name with the agent's rights: while it runs, no other program
// of the user may write, rename, replace or delete that file, yet a reader can open it.
TEST(AutostartWindows, TaskFileIsHeldAgainstChangeUntilSchtasksEnds) {
  TempDir tmp;
  ScopedEnv tmpWin{"TMP", platform::fromPath(tmp.path())};
  ScopedEnv temp{"TEMP", platform::fromPath(tmp.path())};
  std::error_code ec;
  std::filesystem::remove(taskStore(), ec);
  // In the same folder as the task file, because a move to another volume would fail for a reason
  // that has nothing to do with the lock.
  const auto rogue = tmp.path() / L"rogue.xml";
  // Another program's task: valid, with a setting of its own.
  std::string rogueText = "\xFF\xFE";
  // Adding a zero byte to each character makes UTF-16 LE, which holds only for ASCII text. Its
  // PT5M differs from our PT0S, so the stored task tells which file was registered.
  for (char c :
       std::string_view("<Task version=\"1.2\" xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\">"
                        "<Settings><ExecutionTimeLimit>PT5M</ExecutionTimeLimit></Settings></Task>")) {
    rogueText += c;
    rogueText += '\0';
  }

  // Each function returns true if the interference succeeded, so the test wants false from all of
  // them.
  struct Attempt {
    const char* name;
    std::function<bool(const std::wstring&)> works;
  } attempts[] = {
      {"open for writing",
       [](const std::wstring& p) {
         // Shares everything, so that the open can be refused only because of how the file is
         // already held.
         platform::win::ScopedHandle h(CreateFileW(p.c_str(), GENERIC_WRITE,
                                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                                   OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
         return h.get() != INVALID_HANDLE_VALUE;
       }},
      {"delete", [](const std::wstring& p) { return DeleteFileW(p.c_str()) != FALSE; }},
      {"rename", [](const std::wstring& p) { return MoveFileExW(p.c_str(), (p + L".moved").c_str(), 0) != FALSE; }},
      {"replace",
       [&rogue](const std::wstring& p) {
         return MoveFileExW(rogue.c_str(), p.c_str(), MOVEFILE_REPLACE_EXISTING) != FALSE;
       }},
  };
  // Collects names instead of a flag, so a failure says which attempts got through.
  std::vector<std::string> worked;
  bool readable = false;
  std::string seen;
  RecordingRunner runner([&](const platform::Command& cmd) -> common::Result<int> {
    if (cmd.program == "schtasks" && cmd.args.size() == 6) {
      // Written before the attempts, because the replacement would otherwise fail simply for want
      // of a source file.
      testsupport::writeAll(rogue, rogueText);
      const auto path = platform::toPath(cmd.args[4]).native();
      for (const auto& a : attempts)
        if (a.works(path)) worked.push_back(a.name);
      // A careful reader shares reading alone.
      platform::win::ScopedHandle r(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                                FILE_ATTRIBUTE_NORMAL, nullptr));
      // An open that shares only reading fails while another handle has write or delete access, so
      // Enable's hold must not ask for either.
      readable = r.get() != INVALID_HANDLE_VALUE;
      r.reset();
      seen = testsupport::readAll(path);
      // Removed so that the later check for an empty folder sees only what Enable left.
      std::filesystem::remove(rogue, ec);
    }
    // The real command still runs after the attempts, so the registered task shows which content
    // schtasks read.
    return platform::systemRunner().run(cmd);
  });
  auto enabled = autostart::Enable(runner);
  EXPECT_EQ(worked, std::vector<std::string>{});
  EXPECT_TRUE(readable);
  // The length is given because the literal contains zero bytes: 2 for the byte-order mark and 10
  // for the five characters "<?xml".
  EXPECT_TRUE(seen.starts_with(std::string_view("\xFF\xFE<\0?\0x\0m\0l\0", 12))) << "not the task definition";
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path())) << "the task file is left behind";
  // Placed after the checks above, so that their findings are reported even when Enable has
  // failed.
  ASSERT_TRUE(enabled) << enabled.error().message();
  // Registered from our definition (Wine keeps its settings, see above), not the rogue one.
  ASSERT_TRUE(std::filesystem::exists(taskStore()));
  EXPECT_NE(storedTask().find(L"<ExecutionTimeLimit>PT0S</ExecutionTimeLimit>"), std::wstring::npos);
  // Also cleans up, since the task was registered with the real system.
  EXPECT_TRUE(autostart::Disable(platform::systemRunner()));
}
#endif

}  // namespace
