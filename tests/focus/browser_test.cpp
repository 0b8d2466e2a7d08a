#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <optional>

#include "focus/browser.h"
#include "focus/domains.h"
#include "focus_support.h"

using namespace tavrin;

namespace {

using focustest::eventually;
using focustest::toastTitles;
using testsupport::ImageTable;
using testsupport::LogCapture;
using testsupport::RecordingProcessList;
using testsupport::RecordingRunner;

// taskkill's answer per image name: 0 for the running ones, 128 for the rest.
RecordingRunner::Responder running(std::vector<std::string> names) {
  // The names are moved into the closure, so the responder owns them and outlives the argument it
  // was built from. The comparison is exact, so the names must be given as the pass spells them.
  // Programs other than taskkill get 0, which lets a toast command succeed.
  return [names = std::move(names)](const platform::Command& c) -> common::Result<int> {
    if (c.program != "taskkill") return 0;
    return std::find(names.begin(), names.end(), c.args.back()) != names.end() ? 0 : 128;
  };
}

// Keeps start order and repeats, so a comparison with an expected list also catches a name tried
// twice or out of turn. The image name is the last argument, after /F and /IM.
std::vector<std::string> taskkillTargets(const std::vector<platform::Command>& cmds) {
  std::vector<std::string> out;
  for (const auto& c : cmds)
    if (c.program == "taskkill") out.push_back(c.args.back());
  return out;
}

// A process list that shows these image names, without ids or paths; without names the look fails.
RecordingProcessList listing(const std::optional<std::vector<std::string>>& names) {
  // No value and an empty vector are different inputs: the first is a look that failed, the second
  // a look that worked and found nothing running.
  if (!names) return RecordingProcessList();
  return RecordingProcessList(RecordingProcessList::named(*names));
}

// Browsers come before AI applications because that is the order in which a pass tries them; the
// cases below compare against this order element by element.
const std::vector<std::string> AllListed = [] {
  std::vector<std::string> all(focus::BrowserExes.begin(), focus::BrowserExes.end());
  all.insert(all.end(), focus::AIAppExes.begin(), focus::AIAppExes.end());
  return all;
}();

// A match ignores case, yet the name given to taskkill is the one in the list: a process shown as
// chatgpt.Exe is tried as ChatGPT.exe. The allowed list is stricter and compares exactly, so
// allowing Chrome.exe does not spare chrome.exe.
TEST(Monitor, APassStartsTaskkillOnlyForListedNamesThatRunAndAreNotAllowed) {
  struct Case {
    const char* name;
    // Without a value the look fails, and the pass must then try each name that is not allowed
    // instead of assuming that nothing runs. An empty vector gives no tries at all.
    std::optional<std::vector<std::string>> running;
    std::vector<std::string> allowed;
    std::vector<std::string> tried;  // in the order of the lists, spelled as listed
  } cases[] = {
      {"nothing runs", std::vector<std::string>{}, {}, {}},
      {"nothing listed runs",
       std::vector<std::string>{"explorer.exe", "svchost.exe", "chrome", "chrome.exe.bak"},
       {},
       {}},
      {"browsers first",
       std::vector<std::string>{"Code.exe", "notepad.exe", "firefox.exe", "chrome.exe"},
       {},
       {"chrome.exe", "firefox.exe", "Code.exe"}},
      {"two processes, one taskkill", std::vector<std::string>{"chrome.exe", "chrome.exe"}, {}, {"chrome.exe"}},
      {"case differs",
       std::vector<std::string>{"CHROME.EXE", "code.exe", "chatgpt.Exe"},
       {},
       {"chrome.exe", "ChatGPT.exe", "Code.exe"}},
      {"letters whose case maps to ASCII",
       std::vector<std::string>{"V\xC4\xB1valdi.exe", "Wind\xC5\xBFurf.exe", "DeepSee\xE2\x84\xAA.exe"},
       {},
       {"vivaldi.exe", "DeepSeek.exe", "Windsurf.exe"}},
      {"other non-ASCII letters do not fold", std::vector<std::string>{"chr\xC3\xB6me.exe", "\xC3\x87ode.exe"}, {}, {}},
      {"allowed and running", std::vector<std::string>{"chrome.exe", "Code.exe"}, {"Code.exe"}, {"chrome.exe"}},
      {"allowed only when spelled exactly", std::vector<std::string>{"chrome.exe"}, {"Chrome.exe"}, {"chrome.exe"}},
      {"the look fails: every name is tried", std::nullopt, {}, AllListed},
      {"the look fails: allowed still spared",
       std::nullopt,
       {"chrome.exe"},
       std::vector<std::string>(AllListed.begin() + 1, AllListed.end())},
  };
  for (const auto& c : cases) {
    // With no running names each taskkill answers 128, so no close succeeds and no toast is
    // started. That is why the number of commands can be compared with the number of tried names
    // below.
    RecordingRunner runner(running({}));
    auto list = listing(c.running);
    ImageTable images;
    LogCapture log;
    std::set<std::string> notified;
    // The empty braces stand for a missing event logger, which a pass has to accept.
    focus::killAndNotify(c.allowed, notified, {}, runner, list, images);
    auto cmds = runner.commands();
    EXPECT_EQ(taskkillTargets(cmds), c.tried) << c.name;
    EXPECT_EQ(cmds.size(), c.tried.size()) << c.name;  // nothing else starts
    for (const auto& cmd : cmds) {
      // The name is compared with itself here, as the targets were checked above; what this pins
      // is the two flags, their order and that there are three arguments.
      EXPECT_EQ(cmd.args, (std::vector<std::string>{"/F", "/IM", cmd.args.back()})) << c.name;
      EXPECT_TRUE(cmd.hideWindow) << c.name;
    }
    // One look serves the whole pass, however many names are checked against it, and a failed look
    // is not repeated.
    EXPECT_EQ(list.looks(), 1) << c.name;
    // Neither answer 128 nor a failed look writes to the log, so an idle machine does not fill it
    // on each tick.
    EXPECT_TRUE(log.messages().empty()) << c.name;
    // A name enters the set only after a successful close. Were it added on a mere attempt, the
    // first real close later would bring no toast and no event.
    EXPECT_TRUE(notified.empty()) << c.name;
  }
}

// Running at the look is not closed: taskkill's answer still decides toast, event and log.
TEST(Monitor, OnlyTaskkillsAnswerCountsAsClosed) {
  // One successful close gives one toast and one event, so a single count serves for both.
  struct Case {
    int status;
    size_t toasts;
    std::vector<std::string> log;
  } cases[] = {
      {0, 1, {"killed process: chrome.exe"}},
      {128, 0, {}},  // it ended between the look and taskkill
      {1, 0, {"taskkill \"chrome.exe\" failed: exit status 1"}},
  };
  for (const auto& c : cases) {
    RecordingRunner runner(
        [&](const platform::Command& cmd) -> common::Result<int> { return cmd.program == "taskkill" ? c.status : 0; });
    // The process is shown as Chrome.exe while the event and log lines expected here say
    // chrome.exe: reports use the listed spelling, not the one the process list gave.
    auto list = listing(std::vector<std::string>{"Chrome.exe"});
    ImageTable images;
    LogCapture log;
    std::vector<std::string> events;
    std::set<std::string> notified;
    focus::killAndNotify(
        {}, notified, [&](std::string e) { events.push_back(std::move(e)); }, runner, list, images);
    EXPECT_EQ(toastTitles(runner.commands()).size(), c.toasts) << c.status;
    EXPECT_EQ(events.size(), c.toasts) << c.status;
    // In the cases without a toast the event list is expected to be empty, so its first element
    // may not be touched.
    if (c.toasts) {
      EXPECT_EQ(events[0], "process_killed:chrome.exe");
    }
    EXPECT_EQ(log.messages(), c.log) << c.status;
  }
}

TEST(Monitor, APassTriesEveryListedNameBrowsersFirstAndIsQuietWhenNoneRuns) {
  RecordingRunner runner(running({}));
  RecordingProcessList list;  // the look fails
  ImageTable images;
  LogCapture log;
  std::set<std::string> notified;
  focus::killAndNotify({}, notified, {}, runner, list, images);
  auto cmds = runner.commands();
  std::vector<std::string> expected(focus::BrowserExes.begin(), focus::BrowserExes.end());
  expected.insert(expected.end(), focus::AIAppExes.begin(), focus::AIAppExes.end());
  EXPECT_EQ(taskkillTargets(cmds), expected);
  // The literal fixes the combined length of both lists. The expected vector above is built from
  // those same lists and would not notice a program added or dropped; this number does, and the
  // counts 16, 17, 18 and 34 in other tests rest on it too.
  ASSERT_EQ(cmds.size(), 17u);
  for (const auto& c : cmds) {
    EXPECT_EQ(c.args, (std::vector<std::string>{"/F", "/IM", c.args.back()}));
    EXPECT_TRUE(c.hideWindow);
  }
  EXPECT_TRUE(log.messages().empty());
  EXPECT_TRUE(notified.empty());
}

TEST(Monitor, AllowedNamesAreSparedOnlyWhenSpelledExactly) {
  struct Case {
    std::vector<std::string> allowed;
    // Out of 17 names, each allowed entry that matches exactly takes one away. Code.exe with
    // notlisted.exe gives 16, not 15, because an unlisted name has nothing to spare, and
    // Chrome.exe leaves 17 because its case differs.
    size_t tried;
    bool chromeTried, codeTried;
  } cases[] = {
      {{"chrome.exe"}, 16, false, true},
      {{"Chrome.exe"}, 17, true, true},
      {{"Code.exe", "notlisted.exe"}, 16, true, false},
  };
  for (const auto& c : cases) {
    RecordingRunner runner(running({}));
    RecordingProcessList list;  // the look fails
    ImageTable images;
    std::set<std::string> notified;
    focus::killAndNotify(c.allowed, notified, {}, runner, list, images);
    auto targets = taskkillTargets(runner.commands());
    EXPECT_EQ(targets.size(), c.tried) << c.allowed[0];
    // Counting instead of searching also fails when a name is tried twice in one pass.
    EXPECT_EQ(std::count(targets.begin(), targets.end(), "chrome.exe"), c.chromeTried ? 1 : 0) << c.allowed[0];
    EXPECT_EQ(std::count(targets.begin(), targets.end(), "Code.exe"), c.codeTried ? 1 : 0) << c.allowed[0];
  }
}

// Only status 0 counts as closed. 128 is silent because the program was simply not running, while
// another status or a failed start is logged. The name is quoted in the failure line with quotes
// and backslashes escaped, so odd"name\.exe appears as odd\"name\\.exe.
TEST(Monitor, KillProcessOutcomes) {
  struct Case {
    const char* name;
    common::Result<int> answer;
    bool closed;
    std::vector<std::string> log;
  } cases[] = {
      {"chrome.exe", 0, true, {"killed process: chrome.exe"}},
      {"chrome.exe", 128, false, {}},
      {"chrome.exe", 1, false, {"taskkill \"chrome.exe\" failed: exit status 1"}},
      {"odd\"name\\.exe", 255, false, {"taskkill \"odd\\\"name\\\\.exe\" failed: exit status 255"}},
      {"chrome.exe",
       std::unexpected(common::Error("exec: \"taskkill\": executable file not found in $PATH")),
       false,
       {"taskkill \"chrome.exe\" failed: exec: \"taskkill\": executable file not found in $PATH"}},
  };
  for (const auto& c : cases) {
    // The answer is given whatever the command, as killProcess is called directly here, without a
    // list or a toast around it.
    RecordingRunner runner([&](const platform::Command&) { return c.answer; });
    LogCapture log;
    EXPECT_EQ(focus::killProcess(c.name, runner), c.closed) << c.name;
    EXPECT_EQ(log.messages(), c.log);
  }
}

// Closing and reporting are counted apart: three passes over two running programs give six log
// lines but two toasts and two events.
TEST(Monitor, EachApplicationIsReportedOncePerRunHoweverOftenItIsClosed) {
  RecordingRunner runner(running({"chrome.exe", "Code.exe"}));
  RecordingProcessList list;  // the look fails
  ImageTable images;
  LogCapture log;
  std::vector<std::string> events;
  focus::BypassLogger logger = [&](std::string e) { events.push_back(std::move(e)); };
  std::set<std::string> notified;
  // The same set goes into each pass; it is what remembers that a program was already reported. A
  // program started again is still closed each time.
  for (int pass = 0; pass < 3; ++pass) focus::killAndNotify({}, notified, logger, runner, list, images);

  auto cmds = runner.commands();
  EXPECT_EQ(toastTitles(cmds), (std::vector<std::string>{"Browser Blocked", "AI App Blocked"}));
  for (const auto& c : cmds) {
    auto title = focustest::toastTitle(c);
    // The runner also recorded the taskkill commands, which have no title. They must be skipped
    // before toastBody, which expects a toast's text elements in the last argument.
    if (title.empty()) continue;
    EXPECT_TRUE(focustest::toastBody(c).starts_with(title == "Browser Blocked" ? "Google Chrome" : "VS Code"));
  }
  EXPECT_EQ(events, (std::vector<std::string>{"process_killed:chrome.exe", "process_killed:Code.exe"}));
  auto msgs = log.messages();
  EXPECT_EQ(std::count(msgs.begin(), msgs.end(), "killed process: chrome.exe"), 3);
  EXPECT_EQ(std::count(msgs.begin(), msgs.end(), "killed process: Code.exe"), 3);

  // A new run starts with an empty set; without a logger the toasts still come.
  std::set<std::string> fresh;
  // The runner still holds the first two toasts, so two more make four. The events stay at two
  // because this pass has no logger.
  focus::killAndNotify({}, fresh, {}, runner, list, images);
  EXPECT_EQ(toastTitles(runner.commands()).size(), 4u);
  EXPECT_EQ(events.size(), 2u);
}

// The two gates make the timing certain without sleeps: the stop request arrives while the second
// pass is held inside its first taskkill, so the remaining names show whether a pass is cut short.
TEST(Monitor, RunsAPassAtOnceThenOnTicksAndStopsAfterThePassInProgress) {
  common::StopSource stop;
  std::atomic<int> taskkills{0};
  focustest::Gate inSecondPass, release;
  RecordingRunner runner([&](const platform::Command& c) -> common::Result<int> {
    if (c.program != "taskkill") return 0;
    int n = ++taskkills;
    // The first pass makes 17 taskkills, so number 18 opens the second one. If the lists change
    // length, this number must follow, or the hold lands in the middle of a pass.
    if (n == 17 + 1) {  // first taskkill of the second pass: hold it until cancelled
      inSecondPass.open();
      release.wait();
    }
    // Not running is the quiet answer: no toast and no log line, which leaves only the started and
    // stopped messages to compare at the end.
    return 128;
  });
  RecordingProcessList list;  // the look fails
  ImageTable images;
  LogCapture log;
  // The short interval only brings the second tick soon; the result does not depend on it, because
  // the test waits for the gate and not for a time.
  std::jthread monitor(
      [&] { focus::StartBrowserMonitor(stop.token(), {}, {}, runner, list, images, std::chrono::milliseconds(20)); });
  inSecondPass.wait();
  // The stop has to be requested before the held taskkill is released. In the other order the pass
  // could finish and a third one begin before the request is seen, and the count would exceed 34.
  stop.requestStop();
  release.open();
  monitor.join();
  // The pass that was running finished whole, and no pass followed it.
  EXPECT_EQ(taskkills.load(), 34);
  EXPECT_EQ(log.messages(),
            (std::vector<std::string>{"Browser + AI app monitor started", "Browser + AI app monitor stopped"}));
}

// These paths serve both as the path of a process entry and as the key of its image, so the two
// must be spelled the same for a resource to be found.
const std::string WorkExe = "C:\\Users\\e\\work.exe";
const std::string CodeExe = "C:\\Users\\e\\Code.exe";

using Ended = RecordingProcessList::Termination;

// One pass over a process table; what it ended (by id and the path seen at the look), showed,
// reported, logged and read.
struct CopyCase {
  const char* name;
  std::vector<platform::ProcessEntry> processes;
  // Keyed by full path; each image holds a last-write stamp and the original name from its version
  // resource, or no name when it has none.
  std::map<std::string, ImageTable::Image> images;
  std::vector<std::string> allowed;
  // The answer to each request to end a process by id: true when it ended, false when it was gone
  // or its id had passed to another program, or an error.
  common::Result<bool> endAnswer;
  // Holds the requests made, whatever their answer: the cases "not ended" and "the end fails"
  // still expect {42, WorkExe} here, but no toast and no event.
  std::vector<Ended> ended;
  std::vector<std::string> taskkills;  // image names
  std::vector<std::string> toasts, events, log;
  // Paths whose version resource was read, in order. An empty list proves that the pass did not
  // open the file at all.
  std::vector<std::string> reads;
};

// The notified set starts empty and no cache of original names is passed, so the cases cannot
// influence one another.
void checkPass(const CopyCase& c) {
  RecordingRunner runner;  // every command answers 0
  RecordingProcessList list(c.processes);
  list.setTerminateResponder([&](std::uint32_t, const std::string&) { return c.endAnswer; });
  ImageTable images;
  images.set(c.images);
  LogCapture log;
  std::vector<std::string> events;
  std::set<std::string> notified;
  focus::killAndNotify(
      c.allowed, notified, [&](std::string e) { events.push_back(std::move(e)); }, runner, list, images);
  std::vector<std::string> killed;
  // Toasts go through the same runner, so the taskkill commands are picked out before they are
  // compared.
  for (const auto& cmd : runner.commands()) {
    if (cmd.program != "taskkill") continue;
    EXPECT_EQ(cmd.args, (std::vector<std::string>{"/F", "/IM", cmd.args.back()})) << c.name;
    killed.push_back(cmd.args.back());
  }
  EXPECT_EQ(killed, c.taskkills) << c.name;
  EXPECT_EQ(list.terminations(), c.ended) << c.name;
  EXPECT_EQ(toastTitles(runner.commands()), c.toasts) << c.name;
  EXPECT_EQ(events, c.events) << c.name;
  EXPECT_EQ(log.messages(), c.log) << c.name;
  EXPECT_EQ(images.reads(), c.reads) << c.name;
}

std::string killedAs(const std::string& name, const std::string& path, int pid) {
  return "killed process: " + name + " running as " + path + " (pid " + std::to_string(pid) + ")";
}

// The end is asked through the process list with the id and the path the look saw, so a program
// that took the id since is not ended.
TEST(Monitor, ARenamedCopyOfAListedProgramIsClosedByItsProcessId) {
  // In the first case process 42 runs as work.exe, a name not listed, so its resource is read.
  // That says chrome.exe, which is listed and not allowed, so 42 is ended by id, and toast and
  // event name chrome.exe. Blanks around the original name and its case are ignored, but allowing
  // work.exe spares nothing.
  const CopyCase cases[] = {
      {"a renamed browser",
       {{42, "work.exe", WorkExe}},
       {{WorkExe, {1, "chrome.exe"}}},
       {},
       true,
       {{42, WorkExe}},
       {},
       {"Browser Blocked"},
       {"process_killed:chrome.exe"},
       {killedAs("chrome.exe", WorkExe, 42)},
       {WorkExe}},
      {"the original name in another case",
       {{42, "work.exe", WorkExe}},
       {{WorkExe, {1, "CHROME.EXE"}}},
       {},
       true,
       {{42, WorkExe}},
       {},
       {"Browser Blocked"},
       {"process_killed:chrome.exe"},
       {killedAs("chrome.exe", WorkExe, 42)},
       {WorkExe}},
      {"the original name with blanks around it",
       {{42, "work.exe", WorkExe}, {43, "play.exe", "C:\\p\\play.exe"}},
       {{WorkExe, {1, "chrome.exe "}}, {"C:\\p\\play.exe", {1, " \tCursor.exe  "}}},
       {},
       true,
       {{42, WorkExe}, {43, "C:\\p\\play.exe"}},
       {},
       {"Browser Blocked", "AI App Blocked"},
       {"process_killed:chrome.exe", "process_killed:Cursor.exe"},
       {killedAs("chrome.exe", WorkExe, 42), killedAs("Cursor.exe", "C:\\p\\play.exe", 43)},
       {WorkExe, "C:\\p\\play.exe"}},
      {"a renamed AI application",
       {{7, "notes.exe", "C:\\n\\notes.exe"}},
       {{"C:\\n\\notes.exe", {1, "Cursor.exe"}}},
       {},
       true,
       {{7, "C:\\n\\notes.exe"}},
       {},
       {"AI App Blocked"},
       {"process_killed:Cursor.exe"},
       {killedAs("Cursor.exe", "C:\\n\\notes.exe", 7)},
       {"C:\\n\\notes.exe"}},
      {"no version resource",
       {{42, "work.exe", WorkExe}},
       {{WorkExe, {1, std::nullopt}}},
       {},
       true,
       {},
       {},
       {},
       {},
       {},
       {WorkExe}},
      {"only blanks", {{42, "work.exe", WorkExe}}, {{WorkExe, {1, "  "}}}, {}, true, {}, {}, {}, {}, {}, {WorkExe}},
      {"an original name that is not listed",
       {{42, "work.exe", WorkExe}},
       {{WorkExe, {1, "notepad.exe"}}},
       {},
       true,
       {},
       {},
       {},
       {},
       {},
       {WorkExe}},
      {"an allowed program under another name",
       {{42, "work.exe", WorkExe}},
       {{WorkExe, {1, "chrome.exe"}}},
       {"chrome.exe"},
       true,
       {},
       {},
       {},
       {},
       {},
       {WorkExe}},
      // The allowed list names programs as listed: its copy's new name allows nothing.
      {"only its new name allowed",
       {{42, "work.exe", WorkExe}},
       {{WorkExe, {1, "chrome.exe"}}},
       {"work.exe"},
       true,
       {{42, WorkExe}},
       {},
       {"Browser Blocked"},
       {"process_killed:chrome.exe"},
       {killedAs("chrome.exe", WorkExe, 42)},
       {WorkExe}},
      // It ended, or its id went to another program, between the look and the end.
      {"not ended",
       {{42, "work.exe", WorkExe}},
       {{WorkExe, {1, "chrome.exe"}}},
       {},
       false,
       {{42, WorkExe}},
       {},
       {},
       {},
       {},
       {WorkExe}},
      {"the end fails",
       {{42, "work.exe", WorkExe}},
       {{WorkExe, {1, "chrome.exe"}}},
       {},
       std::unexpected(common::Error("OpenProcess: Access is denied.")),
       {{42, WorkExe}},
       {},
       {},
       {},
       {"ending process 42 (" + WorkExe + ") failed: OpenProcess: Access is denied."},
       {WorkExe}},
      // Listed names that are not allowed are closed by name, and their resources never read;
      // nor are those of processes without a path or id.
      {"a listed name is not read",
       {{5, "Chrome.exe", "C:\\c\\Chrome.exe"}, {6, "work.exe", ""}, {0, "work.exe", WorkExe}},
       {{"C:\\c\\Chrome.exe", {1, "firefox.exe"}}, {WorkExe, {1, "chrome.exe"}}},
       {},
       true,
       {},
       {"chrome.exe"},
       {"Browser Blocked"},
       {"process_killed:chrome.exe"},
       {"killed process: chrome.exe"},
       {}},
      // One toast and one event for the program, whichever way it ran.
      {"by name and renamed in one pass",
       {{5, "chrome.exe", "C:\\c\\chrome.exe"}, {42, "work.exe", WorkExe}, {43, "play.exe", "C:\\p\\play.exe"}},
       {{WorkExe, {1, "chrome.exe"}}, {"C:\\p\\play.exe", {1, "chrome.exe"}}},
       {},
       true,
       {{42, WorkExe}, {43, "C:\\p\\play.exe"}},
       {"chrome.exe"},
       {"Browser Blocked"},
       {"process_killed:chrome.exe"},
       {"killed process: chrome.exe", killedAs("chrome.exe", WorkExe, 42),
        killedAs("chrome.exe", "C:\\p\\play.exe", 43)},
       {WorkExe, "C:\\p\\play.exe"}},
  };
  for (const auto& c : cases) checkPass(c);
}

// A process under an allowed listed name is that program only when its version resource says
// so or it has none; a copy of another listed program saved under that name is judged by its
// original name. The allowed name itself is never closed by name.
TEST(Monitor, AProcessUnderAnAllowedNameIsThatProgramOnlyWhenItsResourceSaysSo) {
  // No case expects a taskkill: it would end each process with that image name, the allowed
  // program included. In the last case two processes are both called Code.exe; both files are
  // read, and only 42, whose resource says chrome.exe, is ended by its id.
  const CopyCase cases[] = {
      {"a browser's original name: closed",
       {{42, "Code.exe", CodeExe}},
       {{CodeExe, {1, "chrome.exe"}}},
       {"Code.exe"},
       true,
       {{42, CodeExe}},
       {},
       {"Browser Blocked"},
       {"process_killed:chrome.exe"},
       {killedAs("chrome.exe", CodeExe, 42)},
       {CodeExe}},
      {"its own original name: spared",
       {{42, "Code.exe", CodeExe}},
       {{CodeExe, {1, "Code.exe"}}},
       {"Code.exe"},
       true,
       {},
       {},
       {},
       {},
       {},
       {CodeExe}},
      {"no resource: spared",
       {{42, "Code.exe", CodeExe}},
       {{CodeExe, {1, std::nullopt}}},
       {"Code.exe"},
       true,
       {},
       {},
       {},
       {},
       {},
       {CodeExe}},
      {"its own name in another case and with a blank: spared",
       {{42, "code.exe", CodeExe}},
       {{CodeExe, {1, "CODE.EXE "}}},
       {"Code.exe"},
       true,
       {},
       {},
       {},
       {},
       {},
       {CodeExe}},
      {"an original name that is not listed: spared",
       {{42, "Code.exe", CodeExe}},
       {{CodeExe, {1, "electron.exe"}}},
       {"Code.exe"},
       true,
       {},
       {},
       {},
       {},
       {},
       {CodeExe}},
      // Matched like image names: another case of the allowed name is that name.
      {"the image name in another case",
       {{42, "CODE.exe", CodeExe}},
       {{CodeExe, {1, "msedge.exe"}}},
       {"Code.exe"},
       true,
       {{42, CodeExe}},
       {},
       {"Browser Blocked"},
       {"process_killed:msedge.exe"},
       {killedAs("msedge.exe", CodeExe, 42)},
       {CodeExe}},
      {"an AI application's original name: closed",
       {{42, "Code.exe", CodeExe}},
       {{CodeExe, {1, "ChatGPT.exe"}}},
       {"Code.exe"},
       true,
       {{42, CodeExe}},
       {},
       {"AI App Blocked"},
       {"process_killed:ChatGPT.exe"},
       {killedAs("ChatGPT.exe", CodeExe, 42)},
       {CodeExe}},
      {"another allowed program's original name: spared",
       {{42, "Code.exe", CodeExe}},
       {{CodeExe, {1, "ChatGPT.exe"}}},
       {"Code.exe", "ChatGPT.exe"},
       true,
       {},
       {},
       {},
       {},
       {},
       {CodeExe}},
      // The real program and a copy beside it, from different files.
      {"the program and a copy saved as it",
       {{41, "Code.exe", "C:\\vs\\Code.exe"}, {42, "Code.exe", CodeExe}},
       {{"C:\\vs\\Code.exe", {1, "Code.exe"}}, {CodeExe, {1, "chrome.exe"}}},
       {"Code.exe"},
       true,
       {{42, CodeExe}},
       {},
       {"Browser Blocked"},
       {"process_killed:chrome.exe"},
       {killedAs("chrome.exe", CodeExe, 42)},
       {"C:\\vs\\Code.exe", CodeExe}},
  };
  for (const auto& c : cases) checkPass(c);
}

// A version resource is read once per path and last-write time, however many passes and
// processes run from it; a path that stops running is forgotten.
TEST(Monitor, VersionResourcesAreReadOncePerPathAndWriteTime) {
  RecordingRunner runner(
      [](const platform::Command& c) -> common::Result<int> { return c.program == "taskkill" ? 128 : 0; });
  RecordingProcessList list;
  ImageTable table;
  const std::string a = "C:\\a.exe", b = "C:\\b.exe", locked = "C:\\locked.exe";
  std::set<std::string> notified;
  // Declared outside the passes and handed over by pointer, so what one pass read is there for the
  // next.
  focus::OriginalNames originals;
  // Replaces the running processes and the images, then runs one pass. The table's record of reads
  // is not reset, so the expected lists below grow from check to check.
  auto pass = [&](std::vector<platform::ProcessEntry> p, std::map<std::string, ImageTable::Image> i) {
    list.setRunning(std::move(p));
    table.set(std::move(i));
    focus::killAndNotify({}, notified, {}, runner, list, table, &originals);
  };
  // The three differ in what there is to remember: a has no original name, b has an unlisted one,
  // and locked has a stamp of -1. Each must be remembered, the missing name too, or it would be
  // read again on each pass.
  std::map<std::string, ImageTable::Image> images{{a, {1, std::nullopt}}, {b, {1, "b.exe"}}, {locked, {-1, "x.exe"}}};
  // Processes 1 and 2 run from the same path and so share one read.
  std::vector<platform::ProcessEntry> all{{1, "a.exe", a}, {2, "a.exe", a}, {3, "b.exe", b}, {4, "l.exe", locked}};
  pass(all, images);
  pass(all, images);
  // Two passes over four processes give three reads, one for each path.
  EXPECT_EQ(table.reads(), (std::vector<std::string>{a, b, locked}));
  // Only the stamp of a changes, so the next pass adds one read of a and none of the others.
  images[a].written = 2;  // replaced: read again
  pass(all, images);
  EXPECT_EQ(table.reads(), (std::vector<std::string>{a, b, locked, a}));
  // Leaving out a and locked for a single pass drops them from the cache, which keeps it from
  // growing with each path ever seen. They are read again on return although their stamps are
  // unchanged, while b, which kept running, is not.
  pass({{3, "b.exe", b}}, images);  // a and locked no longer run
  pass(all, images);
  EXPECT_EQ(table.reads(), (std::vector<std::string>{a, b, locked, a, a, locked}));
  // A fresh cache per pass without one: every pass reads again.
  list.setRunning(all);
  table.set(images);
  focus::killAndNotify({}, notified, {}, runner, list, table);
  // Six reads so far, and three more for a, b and locked, since this pass has no cache to consult.
  EXPECT_EQ(table.reads().size(), 9u);

  // The many processes of an allowed program are read the same way: once for their one file.
  RecordingRunner allowedRunner;
  RecordingProcessList allowedList(std::vector<platform::ProcessEntry>{
      {1, "Code.exe", CodeExe}, {2, "Code.exe", CodeExe}, {3, "Code.exe", CodeExe}});
  ImageTable allowedTable;
  allowedTable.set({{CodeExe, {1, "Code.exe"}}});
  focus::OriginalNames cache;
  for (int i = 0; i < 3; ++i)
    focus::killAndNotify({"Code.exe"}, notified, {}, allowedRunner, allowedList, allowedTable, &cache);
  // Three passes over three processes would make nine reads without the cache; the shared path and
  // unchanged stamp bring them down to one.
  EXPECT_EQ(allowedTable.reads(), std::vector<std::string>{CodeExe});
  // The resource names Code.exe itself, which is allowed, so none of the three processes is asked
  // to end.
  EXPECT_TRUE(allowedList.terminations().empty());
}

}  // namespace
