#include <gtest/gtest.h>

#include <functional>
#include <utility>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>

#include "support/file_limit.h"
#endif

#ifdef _WIN32
#include <windows.h>
#include <sddl.h>

#include "platform/win/scoped.h"
#endif

#include "focus/hosts.h"
#include "focus/hosts_internal.h"
#include "platform/env.h"
#include "support/support.h"

using namespace tavrin;

namespace {

using testsupport::RecordingRunner;
using testsupport::TempDir;

// Everything in the file's folder except the file: a temporary file left behind shows up here.
std::vector<std::string> strays(const std::filesystem::path& file) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(file.parent_path()))
    if (e.path().filename() != file.filename()) out.push_back(platform::fromPath(e.path().filename()));
  return out;
}

TEST(HostsText, Additions) {
  const std::vector<std::string> two{"a.com", "www.a.com"};
  struct Case {
    const char* name;
    std::string before;
    std::vector<std::string> domains;
    std::string after;
  } cases[] = {
      {"ends with a line feed", "127.0.0.1 localhost\n", two,
       "127.0.0.1 localhost\n\n127.0.0.1 a.com # tavrin-focus\n127.0.0.1 www.a.com # tavrin-focus\n"},
      {"no final line feed", "127.0.0.1 localhost", two,
       "127.0.0.1 localhost\n127.0.0.1 a.com # tavrin-focus\n127.0.0.1 www.a.com # tavrin-focus\n"},
      {"empty file", "", {"a.com"}, "\n127.0.0.1 a.com # tavrin-focus\n"},
      {"all present: one line feed more",
       "x\n127.0.0.1 a.com # tavrin-focus\n",
       {"a.com"},
       "x\n127.0.0.1 a.com # tavrin-focus\n\n"},
      {"no names", "x\n", {}, "x\n\n"},
      {"other case is not present",
       "127.0.0.1 A.com # tavrin-focus\n",
       {"a.com"},
       "127.0.0.1 A.com # tavrin-focus\n\n127.0.0.1 a.com # tavrin-focus\n"},
      {"last line without line feed is present",
       "127.0.0.1 a.com # tavrin-focus",
       {"a.com"},
       "127.0.0.1 a.com # tavrin-focus\n"},
      // Only a whole line counts: a line commented out or with more on it blocks nothing.
      {"commented out is not present",
       "#127.0.0.1 a.com # tavrin-focus\n",
       {"a.com"},
       "#127.0.0.1 a.com # tavrin-focus\n\n127.0.0.1 a.com # tavrin-focus\n"},
      {"inside a longer line is not present",
       "127.0.0.1 a.com # tavrin-focus # note\n",
       {"a.com"},
       "127.0.0.1 a.com # tavrin-focus # note\n\n127.0.0.1 a.com # tavrin-focus\n"},
      {"CRLF line is present", "127.0.0.1 a.com # tavrin-focus\r\n", {"a.com"}, "127.0.0.1 a.com # tavrin-focus\r\n\n"},
      {"name twice in one call",
       "",
       {"a.com", "a.com"},
       "\n127.0.0.1 a.com # tavrin-focus\n127.0.0.1 a.com # tavrin-focus\n"},
      {"CRLF file", "127.0.0.1 localhost\r\n", {"a.com"}, "127.0.0.1 localhost\r\n\n127.0.0.1 a.com # tavrin-focus\n"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(focus::withBlockedDomains(c.before, c.domains, "# tavrin-focus"), c.after) << c.name;
}

TEST(HostsText, Removals) {
  struct Case {
    const char* name;
    std::string before, after;
  } cases[] = {
      {"drops both markers", "a\n127.0.0.1 x.com # tavrin-focus\n127.0.0.1 y.com # tavrin-secure\nb\n", "a\nb\n"},
      {"keeps carriage returns", "a\r\n127.0.0.1 x.com # tavrin-secure\nb\r\n", "a\r\nb\r\n"},
      {"carriage return before final line feeds stays", "a\r\n\n\n", "a\r\n"},
      {"marker inside a user comment", "# see # tavrin-secure docs\nkeep\n", "keep\n"},
      {"empty lines in the middle survive", "a\n\n\nb\n", "a\n\n\nb\n"},
      {"trailing empty lines collapse", "a\n\n\n", "a\n"},
      {"no final line feed gains one", "a", "a\n"},
      {"empty file", "", "\n"},
      {"only marked and empty lines", "\n127.0.0.1 x # tavrin-focus\n\n127.0.0.1 y # tavrin-focus\n", "\n"},
      {"marker case matters", "127.0.0.1 x # Tavrin-Focus\n", "127.0.0.1 x # Tavrin-Focus\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(focus::withoutBlockedDomains(c.before), c.after) << c.name;
}

TEST(HostsText, AddThenRemoveRestoresTheFile) {
  for (std::string original : {"127.0.0.1 localhost\n", "# c\r\n::1 localhost\r\n", "\n"}) {
    auto added = focus::withBlockedDomains(original, {"a.com", "b.com"}, "# tavrin-secure");
    EXPECT_EQ(focus::withoutBlockedDomains(added), original);
  }
}

class HostsFile : public ::testing::Test {
 protected:
  TempDir dir_;
  RecordingRunner runner_;
  focus::HostsEnv env_{dir_ / "hosts", &runner_};
};

TEST_F(HostsFile, AddWritesThenFlushesHidden) {
  testsupport::writeAll(env_.path, "127.0.0.1 localhost\n");
  ASSERT_TRUE(focus::AddBlockedDomains({"a.com"}, "# tavrin-focus", env_));
  EXPECT_EQ(testsupport::readAll(env_.path), "127.0.0.1 localhost\n\n127.0.0.1 a.com # tavrin-focus\n");
  EXPECT_EQ(strays(env_.path), std::vector<std::string>{});
  auto cmds = runner_.commands();
  ASSERT_EQ(cmds.size(), 1u);
  EXPECT_EQ(cmds[0].program, "ipconfig");
  EXPECT_EQ(cmds[0].args, std::vector<std::string>{"/flushdns"});
  EXPECT_TRUE(cmds[0].hideWindow);
}

TEST_F(HostsFile, MissingFileFailsAndCreatesNothing) {
  for (int op = 0; op < 2; ++op) {
    auto r =
        op == 0 ? focus::AddBlockedDomains({"a.com"}, "# tavrin-focus", env_) : focus::RemoveAllBlockedDomains(env_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message().rfind("failed to read hosts file: ", 0), 0u) << r.error().message();
    ASSERT_NE(r.error().cause(), nullptr);
    EXPECT_FALSE(std::filesystem::exists(env_.path));
  }
  EXPECT_TRUE(runner_.commands().empty());
}

TEST_F(HostsFile, FlushFailureIsReportedAfterTheWrite) {
  testsupport::writeAll(env_.path, "a\n127.0.0.1 x # tavrin-focus\n");
  runner_.setResponder([](const platform::Command&) { return common::Result<int>(1); });
  auto r = focus::RemoveAllBlockedDomains(env_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "exit status 1");
  EXPECT_EQ(testsupport::readAll(env_.path), "a\n");
}

// Both operations, once each.
common::Result<void> addOrRemove(bool add, const focus::HostsEnv& env) {
  return add ? focus::AddBlockedDomains({"a.com"}, focus::FocusMarker, env) : focus::RemoveAllBlockedDomains(env);
}

const std::string Original = "127.0.0.1 localhost\n127.0.0.1 x.com # tavrin-focus\n";

#ifndef _WIN32
// The write stops after a few bytes, in a child process: either the write fails (full disk) or the
// process ends there (crash, forced end). The user's file must come through whole either way.
TEST_F(HostsFile, InterruptedWriteKeepsTheOldFile) {
  struct Case {
    const char* name;
    bool add, processEnds;
  } cases[] = {
      {"add, write fails", true, false},
      {"remove, write fails", false, false},
      {"add, process ends", true, true},
      {"remove, process ends", false, true},
  };
  for (const auto& c : cases) {
    TempDir d;
    focus::HostsEnv e{d / "hosts", &runner_};
    testsupport::writeAll(e.path, Original);
    if (c.processEnds) {
      EXPECT_EXIT(
          {
            testsupport::limitFileWrites(8, true);
            (void)addOrRemove(c.add, e);
          },
          ::testing::KilledBySignal(SIGKILL), "")
          << c.name;
    } else {
      // The child reports the error and how many programs it started.
      EXPECT_EXIT(
          {
            testsupport::limitFileWrites(8, false);
            auto r = addOrRemove(c.add, e);
            testsupport::liftFileWriteLimit();
            std::fprintf(stderr, "[%s] started=%zu\n", r ? "ok" : r.error().message().c_str(),
                         runner_.commands().size());
            std::_Exit(0);
          },
          ::testing::ExitedWithCode(0), "\\[write " + platform::fromPath(e.path) + ": File too large\\] started=0")
          << c.name;
      EXPECT_EQ(strays(e.path), std::vector<std::string>{}) << c.name;
    }
    EXPECT_EQ(testsupport::readAll(e.path), Original) << c.name;
  }
}

TEST_F(HostsFile, RewriteKeepsModeAndOwner) {
  testsupport::writeAll(env_.path, Original);
  ASSERT_EQ(::chmod(env_.path.c_str(), 0604), 0);
  const bool root = ::geteuid() == 0;  // only root can hand a file to someone else
  if (root) {
    ASSERT_EQ(::chown(env_.path.c_str(), 4321, 4322), 0);
  }
  for (bool add : {true, false}) {
    ASSERT_TRUE(addOrRemove(add, env_));
    struct stat st {};
    ASSERT_EQ(::stat(env_.path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0604u) << add;
    if (root) {
      EXPECT_EQ(st.st_uid, 4321u) << add;
      EXPECT_EQ(st.st_gid, 4322u) << add;
    }
  }
  EXPECT_EQ(testsupport::readAll(env_.path), "127.0.0.1 localhost\n");
}
#endif

// The new contents cannot be written out (here the temporary file's name, ".<16 hex digits>.tmp"
// added, is too long for the folder): the user's file stays byte for byte as it was, nothing is
// left beside it and nothing is flushed.
TEST_F(HostsFile, FailedWriteKeepsTheOldFile) {
  focus::HostsEnv e{dir_ / std::string(240, 'h'), &runner_};
  testsupport::writeAll(e.path, Original);
  for (bool add : {true, false}) {
    auto r = addOrRemove(add, e);
    ASSERT_FALSE(r) << add;
    EXPECT_EQ(testsupport::readAll(e.path), Original) << add;
    EXPECT_EQ(strays(e.path), std::vector<std::string>{}) << add;
  }
  EXPECT_TRUE(runner_.commands().empty());
}

#ifdef _WIN32
// Another program holds the file open without letting it be renamed (an editor, a scanner): the
// change is written in place where that program shares writing; where it shares reading alone
// the change fails, and the file stays whole under its name with nothing left beside it.
TEST_F(HostsFile, FileHeldOpenIsWrittenInPlaceOrLeftWhole) {
  struct Case {
    const char* name;
    DWORD share;
    bool changed;
  } cases[] = {
      {"shares reading and writing", FILE_SHARE_READ | FILE_SHARE_WRITE, true},
      {"shares reading alone", FILE_SHARE_READ, false},
  };
  for (const auto& c : cases) {
    testsupport::writeAll(env_.path, Original);
    platform::win::ScopedHandle other(
        CreateFileW(env_.path.c_str(), GENERIC_READ, c.share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_NE(other.get(), INVALID_HANDLE_VALUE);
    const size_t flushes = runner_.commands().size();
    auto r = addOrRemove(false, env_);
    EXPECT_EQ(r.has_value(), c.changed) << c.name;
    EXPECT_EQ(testsupport::readAll(env_.path), c.changed ? "127.0.0.1 localhost\n" : Original) << c.name;
    EXPECT_EQ(strays(env_.path), std::vector<std::string>{}) << c.name;
    EXPECT_EQ(runner_.commands().size(), flushes + (c.changed ? 1 : 0)) << c.name;
  }
}

// The file's access rules as text, or the error number.
std::string accessRules(const std::filesystem::path& path) {
  char buf[8192];
  DWORD need = 0;
  if (!GetFileSecurityW(path.c_str(), DACL_SECURITY_INFORMATION, buf, sizeof buf, &need))
    return "error " + std::to_string(GetLastError());
  LPWSTR text = nullptr;
  if (!ConvertSecurityDescriptorToStringSecurityDescriptorW(buf, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text,
                                                            nullptr))
    return "error " + std::to_string(GetLastError());
  platform::win::ScopedLocal<wchar_t> owned(text);
  return platform::fromPath(platform::Path(std::wstring(text)));
}

// The attributes and access rules carry over to the new contents (ReplaceFileW). Wine moves the
// new file in as it was made, so only Windows itself can show this.
TEST_F(HostsFile, RewriteKeepsAttributesAndAccessRules) {
  if (GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version"))
    GTEST_SKIP() << "Wine's ReplaceFileW carries nothing over";
  testsupport::writeAll(env_.path, Original);
  const DWORD attrs = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
  ASSERT_TRUE(SetFileAttributesW(env_.path.c_str(), attrs));
  // An explicit list, not inherited from the folder: the owner and the system in full, everyone reads.
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;FA;;;OW)(A;;FA;;;SY)(A;;FR;;;WD)",
                                                                   SDDL_REVISION_1, &sd, nullptr));
  platform::win::ScopedLocal<void> ownedSd(sd);
  ASSERT_TRUE(SetFileSecurityW(env_.path.c_str(), DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, sd));
  const std::string rules = accessRules(env_.path);
  for (bool add : {true, false}) {
    ASSERT_TRUE(addOrRemove(add, env_)) << add;
    EXPECT_EQ(GetFileAttributesW(env_.path.c_str()) & attrs, attrs) << add;
    EXPECT_EQ(accessRules(env_.path), rules) << add;
    EXPECT_EQ(strays(env_.path), std::vector<std::string>{}) << add;
  }
  EXPECT_EQ(testsupport::readAll(env_.path), "127.0.0.1 localhost\n");
}
#endif

// A file the agent may not write (the read-only attribute on Windows) fails both operations:
// the error names the file, the file stays as it was and nothing is flushed.
TEST_F(HostsFile, UnwritableFileFailsWithoutFlush) {
#ifndef _WIN32
  if (::geteuid() == 0) GTEST_SKIP() << "root writes read-only files";
#endif
  namespace fs = std::filesystem;
  testsupport::writeAll(env_.path, Original);
  fs::permissions(env_.path, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                  fs::perm_options::remove);
  for (bool add : {true, false}) {
    auto r = addOrRemove(add, env_);
    ASSERT_FALSE(r) << add;
    EXPECT_NE(r.error().message().find(platform::fromPath(env_.path) + ": "), std::string::npos) << r.error().message();
    EXPECT_EQ(testsupport::readAll(env_.path), Original) << add;
    EXPECT_EQ(strays(env_.path), std::vector<std::string>{}) << add;
  }
  EXPECT_TRUE(runner_.commands().empty());
  fs::permissions(env_.path, fs::perms::owner_write, fs::perm_options::add);  // so the folder can go
}

TEST_F(HostsFile, RemoveTwiceGivesTheSameFileAndFlushesTwice) {
  testsupport::writeAll(env_.path, "a\r\n127.0.0.1 x # tavrin-secure\n\n");
  ASSERT_TRUE(focus::RemoveAllBlockedDomains(env_));
  auto once = testsupport::readAll(env_.path);
  ASSERT_TRUE(focus::RemoveAllBlockedDomains(env_));
  EXPECT_EQ(testsupport::readAll(env_.path), once);
  EXPECT_EQ(once, "a\r\n");
  EXPECT_EQ(runner_.commands().size(), 2u);
}

// The keeper compares the content on every pass: a rewrite that keeps the size and puts the
// last-write time back must not hide a line taken out.
TEST_F(HostsFile, KeeperSeesASameSizeRewriteWithTheTimePutBack) {
  testsupport::writeAll(env_.path, "127.0.0.1 localhost\n");
  focus::HostsKeeper keeper(env_, {"a.com", "b.com"}, std::string(focus::FocusMarker));
  ASSERT_EQ(keeper.keep().value_or(99), 2u);
  ASSERT_EQ(keeper.keep().value_or(99), 0u);
  const auto written = std::filesystem::last_write_time(env_.path);
  auto text = testsupport::readAll(env_.path);
  const std::string line = "127.0.0.1 a.com # tavrin-focus";
  text.replace(text.find(line), 1, "#");  // commented out: the same size
  testsupport::writeAll(env_.path, text);
  std::filesystem::last_write_time(env_.path, written);
  ASSERT_EQ(platform::fileStamp(env_.path)->size, text.size());
  auto r = keeper.keep();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, 1u);
  EXPECT_NE(testsupport::readAll(env_.path).find("\n" + line + "\n"), std::string::npos);
}

#ifndef _WIN32
// Another program saves the hosts file the way most do, truncating it and writing it anew, while
// a keeper pass has read it and not yet replaced it: the pass leaves that save alone, and the
// next pass adds the lines to what was saved. (On Windows the keeper's read shares no writing,
// so such a save waits for the pass or fails, which wine tests show.)
TEST_F(HostsFile, KeeperNeverUndoesAnotherProgramsSave) {
  const std::string before = "127.0.0.1 localhost\n";
  const std::string saved = "127.0.0.1 localhost\n10.0.0.5 intranet # the employee's\n";
  struct Saver {
    std::filesystem::path path;
    int fd = -1;
    void truncate() { fd = ::open(path.c_str(), O_WRONLY | O_TRUNC); }
    void write(const std::string& text) {
      ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
      ::close(fd);
      fd = -1;
    }
  };
  struct Case {
    const char* name;
    // What the other program does between the pass's read and its replace, and after the pass.
    std::function<void(Saver&)> during, after;
    bool passWrites;
  } cases[] = {
      {"nobody saves", [](Saver&) {}, [](Saver&) {}, true},
      {"a whole save",
       [&](Saver& s) {
         s.truncate();
         s.write(saved);
       },
       [](Saver&) {}, false},
      {"truncated, written after the pass", [](Saver& s) { s.truncate(); }, [&](Saver& s) { s.write(saved); }, false},
      {"replaced by a rename, same size and time",
       [&](Saver& s) {
         const auto time = std::filesystem::last_write_time(s.path);
         auto same = before;
         same[0] = '#';
         testsupport::writeAll(s.path.string() + ".new", same);
         std::filesystem::last_write_time(s.path.string() + ".new", time);
         std::filesystem::rename(s.path.string() + ".new", s.path);
       },
       [](Saver&) {}, false},
  };
  for (const auto& c : cases) {
    TempDir d;
    Saver saver{d / "hosts"};
    bool once = true;
    focus::HostsEnv e{saver.path, &runner_, [&] {
                        if (std::exchange(once, false)) c.during(saver);
                      }};
    testsupport::writeAll(saver.path, before);
    focus::HostsKeeper keeper(e, {"a.com", "b.com"}, std::string(focus::FocusMarker));
    auto first = keeper.keep();
    EXPECT_EQ(first.has_value(), c.passWrites) << c.name;
    if (!first) {
      EXPECT_TRUE(platform::changedMeanwhile(first.error())) << c.name << ": " << first.error().message();
    }
    c.after(saver);
    const std::string theirs = testsupport::readAll(saver.path);
    if (!c.passWrites) {
      EXPECT_EQ(theirs.find("tavrin-"), std::string::npos) << c.name << ": " << theirs;
    }
    // Settled: the next pass adds the lines to the file as the other program left it.
    ASSERT_TRUE(keeper.keep()) << c.name;
    const std::string now = testsupport::readAll(saver.path);
    const std::string base = c.passWrites ? before : theirs;
    EXPECT_EQ(now, focus::withBlockedDomains(base, {"a.com", "b.com"}, focus::FocusMarker)) << c.name;
    EXPECT_EQ(strays(saver.path), std::vector<std::string>{}) << c.name;
  }
}
#endif

TEST(HostsFlush, RealIpconfigStandIn) {
  TempDir dir;
  testsupport::Standins standins(dir);
  ASSERT_TRUE(focus::FlushDNS(platform::systemRunner()));
  auto recs = standins.records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0]["name"], "ipconfig");
  EXPECT_EQ(recs[0]["args"], nlohmann::json::array({"/flushdns"}));
#ifdef _WIN32
  EXPECT_TRUE(recs[0]["showWindowFlag"].get<bool>());
#endif
  testsupport::ScopedEnv fail("STANDIN_EXIT_IPCONFIG", "1");
  auto r = focus::FlushDNS(platform::systemRunner());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "exit status 1");
}

}  // namespace
