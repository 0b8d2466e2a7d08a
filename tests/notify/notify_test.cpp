#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "notify/notify.h"
#include "notify/notify_internal.h"
#include "platform/env.h"
#include "support/support.h"

#ifdef TAVRIN_HAVE_LIBXML2
#include "support/xml_dom.h"
#endif
#ifdef _WIN32
#include <windows.h>
#endif

using namespace tavrin;

namespace {

#ifdef TAVRIN_HAVE_LIBXML2
using namespace testsupport::xml;
#endif

using testsupport::RecordingRunner;

// The em dash as its three UTF-8 bytes, which keeps the tests independent of the source file's
// encoding.
const std::string EmDash = "\xE2\x80\x94";

// Title and body of one toast after unescaping; both stay empty when the script doesn't have the
// expected form.
struct Shown {
  std::string title, body;
};

// The texts of the toasts the runner saw, taken back out of their scripts.
Shown textsOf(const platform::Command& cmd);

TEST(Notify, NamedToastsHaveTheirExactTexts) {
  RecordingRunner runner;
  // Besides the fixed texts, the table pins that a process name is looked up with exact case, so
  // "Chrome.exe" is shown as it is, that "$" and a backtick in a login name survive, and that a
  // count of 1 keeps the plural wording.
  struct Case {
    std::function<void()> call;
    std::string title, body;
  } cases[] = {
      {[&] { notify::FocusActivated(runner); }, "Focus Mode Activated",
       "Social media and AI tools are now blocked.\nPhone and messaging apps remain available."},
      {[&] { notify::SecureActivated(runner); }, "Secure Mode Activated",
       "All browsers, social media, and AI tools are now blocked.\nOnly approved apps are allowed."},
      {[&] { notify::ModeDeactivated(runner); }, "Mode Deactivated",
       "All restrictions have been lifted. You're unblocked."},
      {[&] { notify::BrowserKilled("chrome.exe", runner); }, "Browser Blocked",
       "Google Chrome was closed " + EmDash + " browsers are not allowed in Secure Mode."},
      {[&] { notify::BrowserKilled("Chrome.exe", runner); }, "Browser Blocked",
       "Chrome.exe was closed " + EmDash + " browsers are not allowed in Secure Mode."},
      {[&] { notify::AIAppKilled("Code.exe", runner); }, "AI App Blocked",
       "VS Code was closed " + EmDash + " AI tools are not allowed in Secure Mode."},
      {[&] { notify::AIAppKilled("Zed.exe", runner); }, "AI App Blocked",
       "Zed.exe was closed " + EmDash + " AI tools are not allowed in Secure Mode."},
      {[&] { notify::BreakStarted(runner); }, "Break Started",
       "Restrictions are temporarily paused. Enjoy your break!"},
      {[&] { notify::ClockedIn(runner); }, "Clocked In", "Your work session has started. Have a productive day!"},
      {[&] { notify::ClockedOut(runner); }, "Clocked Out", "Your work session has ended. See you next time!"},
      {[&] { notify::LoggedIn("a$b`c@x.com", runner); }, "Signed In", "Welcome back, a$b`c@x.com!"},
      {[&] { notify::DomainBlocked(1, runner); }, "Sites Blocked",
       "1 distracting domains are now redirected to localhost."},
      {[&] { notify::DomainBlocked(0, runner); }, "Sites Blocked",
       "0 distracting domains are now redirected to localhost."},
      {[&] { notify::DomainUnblocked(runner); }, "Sites Unblocked",
       "All domain restrictions have been removed from your system."},
  };
  for (const auto& c : cases) {
    // The runner is shared by all cases, so the count beforehand shows that this call sent one
    // command, neither none nor two.
    size_t before = runner.commands().size();
    c.call();
    auto cmds = runner.commands();
    ASSERT_EQ(cmds.size(), before + 1) << c.title;
    auto shown = textsOf(cmds.back());
    EXPECT_EQ(shown.title, c.title);
    EXPECT_EQ(shown.body, c.body);
  }
}

// A name that isn't in the table comes back unchanged: other case, a missing ".exe" and the empty
// string all count as unknown.
TEST(Notify, FriendlyNamesAreExactLookups) {
  struct Case {
    const char* name;
    const char* shown;
  } cases[] = {
      {"chrome.exe", "Google Chrome"},
      {"Safari", "Safari"},
      {"ms-copilot.exe", "Microsoft Copilot"},
      {"Copilot", "Microsoft Copilot"},
      {"Visual Studio Code", "VS Code"},
      {"JetBrains.exe", "JetBrains IDE"},
      {"CHROME.EXE", "CHROME.EXE"},
      {"chrome", "chrome"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(notify::friendlyName(c.name), c.shown) << c.name;
}

// The ampersand has to be replaced before the other characters: done last, a quote would first
// become &quot; and then &amp;quot;. The curly quotes U+2018 to U+201B are escaped too because
// PowerShell treats them as single quotes. "$" and the backtick may stay, since a single-quoted
// here-string doesn't expand them.
TEST(Notify, EscapingReplacesInItsOrder) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"a & b", "a &amp; b"},
      {"&quot;", "&amp;quot;"},  // an entity in the text is shown as typed
      {"<b>\"x\"</b>", "&lt;b&gt;&quot;x&quot;&lt;/b&gt;"},
      {"it's", "it&#39;s"},
      {"\xE2\x80\x98q\xE2\x80\x99 \xE2\x80\x9Aq\xE2\x80\x9B", "&#8216;q&#8217; &#8218;q&#8219;"},
      {"line\n'@\n$(calc)", "line\n&#39;@\n$(calc)"},
      {"$env:PATH `n " + EmDash, "$env:PATH `n " + EmDash},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(notify::escapePS(c.in), c.out) << c.in;
}

TEST(Notify, CommandIsHiddenPowerShellWithExactArguments) {
  RecordingRunner runner;
  notify::Send("T", "B", runner);
  auto cmds = runner.commands();
  ASSERT_EQ(cmds.size(), 1u);
  EXPECT_EQ(cmds[0].program, "powershell");
  ASSERT_EQ(cmds[0].args.size(), 6u);
  // Compares everything except the last argument, which is the script itself and is checked
  // separately below.
  EXPECT_EQ(std::vector<std::string>(cmds[0].args.begin(), cmds[0].args.end() - 1),
            (std::vector<std::string>{"-NoProfile", "-NonInteractive", "-WindowStyle", "Hidden", "-Command"}));
  EXPECT_EQ(cmds[0].args[5], notify::toastScript("T", "B"));
  EXPECT_TRUE(cmds[0].hideWindow);
}

TEST(Notify, ScriptShape) {
  auto script = notify::toastScript("T", "B");
  // With a line break in front, even the first line of the script can be searched for as a whole
  // line below.
  EXPECT_EQ(script.front(), '\n');
  // Each entry carries its surrounding line breaks, so it matches only as a complete line. This
  // matters for the closing '@, which PowerShell recognises only at the start of a line. The order
  // of the lines isn't checked.
  for (const char* line :
       {"\n[Windows.UI.Notifications.ToastNotificationManager, Windows.UI.Notifications, ContentType = "
        "WindowsRuntime] | Out-Null\n",
        "\n[Windows.Data.Xml.Dom.XmlDocument, Windows.Data.Xml.Dom.XmlDocument, ContentType = WindowsRuntime] | "
        "Out-Null\n",
        "\n$template = @'\n", "\n'@\n", "\n$xml = New-Object Windows.Data.Xml.Dom.XmlDocument\n",
        "\n$xml.LoadXml($template)\n", "\n$toast = [Windows.UI.Notifications.ToastNotification]::new($xml)\n",
        "\n[Windows.UI.Notifications.ToastNotificationManager]::CreateToastNotifier(\"Tavrin\").Show($toast)\n"})
    EXPECT_NE(script.find(line), std::string::npos) << line;
}

#ifdef TAVRIN_HAVE_LIBXML2

// The document between the here-string's opening line and the first line that closes it.
std::string hereString(const std::string& script) {
  auto open = script.find("$template = @'\n");
  EXPECT_NE(open, std::string::npos);
  // Skips the opening line with its line break, so the XML starts at the first character after it.
  auto start = open + std::string("$template = @'\n").size();
  auto close = script.find("\n'@", start);  // PowerShell ends it at the first such line
  EXPECT_NE(close, std::string::npos);
  // The line break before the closing mark isn't part of the string, just as PowerShell leaves it
  // out.
  return script.substr(start, close - start);
}

Shown textsOf(const platform::Command& cmd) {
  Shown shown;
  auto doc = hereString(cmd.args.back());
  // The length is passed because the parser reads a buffer, and XML_PARSE_NONET keeps it from
  // fetching anything over the network.
  xmlDoc* d = xmlReadMemory(doc.data(), static_cast<int>(doc.size()), "toast.xml", "UTF-8", XML_PARSE_NONET);
  // Text that was escaped wrongly usually shows up here, as XML that doesn't parse. The empty
  // result then makes the caller's comparison fail as well for any text that isn't empty.
  if (!d) {
    ADD_FAILURE() << "not well-formed:\n" << doc;
    return shown;
  }
  xmlNode* toast = xmlDocGetRootElement(d);
  EXPECT_EQ(name(toast), "toast");
  auto top = elements(toast);
  EXPECT_EQ(top.size(), 2u);
  // EXPECT doesn't stop the function, so each size is tested again before indexing. A wrong shape
  // falls through to the clean-up and returns empty texts.
  if (top.size() == 2) {
    EXPECT_EQ(name(top[0]), "visual");
    EXPECT_EQ(name(top[1]), "audio");
    EXPECT_EQ(attr(top[1], "silent"), "true");
    EXPECT_TRUE(elements(top[1]).empty());
    auto bindings = elements(top[0]);
    EXPECT_EQ(bindings.size(), 1u);
    if (bindings.size() == 1) {
      EXPECT_EQ(name(bindings[0]), "binding");
      EXPECT_EQ(attr(bindings[0], "template"), "ToastGeneric");
      auto texts = elements(bindings[0]);
      EXPECT_EQ(texts.size(), 2u);
      if (texts.size() == 2) {
        EXPECT_EQ(name(texts[0]), "text");
        EXPECT_EQ(name(texts[1]), "text");
        // A text such as "<b>" must arrive as characters; a child element here would mean that it
        // was read as markup.
        EXPECT_TRUE(elements(texts[0]).empty() && elements(texts[1]).empty()) << "markup in a text";
        shown = {content(texts[0]), content(texts[1])};
      }
    }
  }
  // Freed only after the texts have been copied into strings of their own.
  xmlFreeDoc(d);
  return shown;
}

TEST(NotifyXml, TextsComeBackAsTypedAndNothingIsEvaluated) {
  RecordingRunner runner;
  // Each entry tries another way out: markup, the quote characters, PowerShell expansion, a line
  // that closes the here-string, and entities that must not be decoded twice. The empty text shows
  // that nothing at all is accepted too.
  const std::string hostile[] = {
      "Tom & Jerry <b>bold</b> \"quoted\" it's \xE2\x80\x98"
      "curly\xE2\x80\x99 \xE2\x80\x9Alow\xE2\x80\x9B",
      "price: $5 `$(Get-Date)` ${env:USERNAME} $(Remove-Item x)",
      "first\n'@\nStart-Process calc\n@'\nlast",  // would close the here-string if left as typed
      "&amp; &#39; &lt;already&gt;",
      "line one\nline two " + EmDash,
      "",
  };
  for (const auto& text : hostile) {
    // The same text goes into title and body, so both places are tested at once.
    notify::Send(text, text, runner);
    auto cmd = runner.commands().back();
    auto shown = textsOf(cmd);
    EXPECT_EQ(shown.title, text);
    EXPECT_EQ(shown.body, text);
    // Exactly one closing line, the intended one: nothing after the document runs as code.
    const auto& script = cmd.args.back();
    size_t closings = 0;
    // Counts matches of a line break followed by '@. A text line starting with '@ is escaped to
    // &#39;@ and so adds none.
    for (size_t p = script.find("\n'@"); p != std::string::npos; p = script.find("\n'@", p + 1)) ++closings;
    EXPECT_EQ(closings, 1u) << text;
    // The left side finds the assignment with its single-quoted opener, the right side the
    // position just before the first mention of $template. They agree only if that first mention
    // is this line; a double-quoted @" would let PowerShell expand "$" in the texts.
    EXPECT_EQ(script.find("\n$template = @'\n"), script.find("$template") - 1) << "here-string must be single-quoted";
  }
}

#else

// Without an XML parser here, the texts are taken back by position (the Windows build
// still runs the command through the real runner below).
std::string between(const std::string& s, const std::string& a, const std::string& b, size_t& from) {
  // The search begins at from, which is then moved to the closing mark, so the next call with the
  // same marks finds the next element. When a isn't found the result is empty and from stays put.
  auto p = s.find(a, from);
  if (p == std::string::npos) return {};
  p += a.size();
  auto q = s.find(b, p);
  from = q;
  return s.substr(p, q - p);
}

std::string unescape(std::string s) {
  // &amp; has to be last. The typed text "&quot;" is stored as "&amp;quot;"; undoing the ampersand
  // first would leave "&quot;" for a later rule to turn into a quote, while in this order it comes
  // back as typed.
  const std::pair<std::string, std::string> refs[] = {{"&quot;", "\""},
                                                      {"&lt;", "<"},
                                                      {"&gt;", ">"},
                                                      {"&#39;", "'"},
                                                      {"&#8216;", "\xE2\x80\x98"},
                                                      {"&#8217;", "\xE2\x80\x99"},
                                                      {"&#8218;", "\xE2\x80\x9A"},
                                                      {"&#8219;", "\xE2\x80\x9B"},
                                                      {"&amp;", "&"}};
  // The search goes on behind the inserted text, so a replacement is never examined again by the
  // same rule: "&amp;amp;" becomes "&amp;" and not "&".
  for (const auto& [from, to] : refs)
    for (auto p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size())) s.replace(p, from.size(), to);
  return s;
}

Shown textsOf(const platform::Command& cmd) {
  // Shared by the two calls below, so their order matters: the first <text> is the title, the
  // second the body.
  size_t from = 0;
  auto title = between(cmd.args.back(), "<text>", "</text>", from);
  auto body = between(cmd.args.back(), "<text>", "</text>", from);
  return {unescape(title), unescape(body)};
}

#endif

TEST(NotifyStandin, StartsPowerShellHiddenWithTheScriptIntact) {
  testsupport::TempDir dir;
  testsupport::Standins standins(dir);
  // Accents, both kinds of quote, an ampersand, a line break and "$" must survive the command line
  // quoting on the way to a real child process.
  const std::string title = "Caf\xC3\xA9 \"quoted\" & 'single'", body = "two\nlines " + EmDash + " $x";
  notify::Send(title, body, platform::systemRunner());
  // Not waited for: the record appears when the child has started.
  for (int i = 0; i < 400 && standins.records().empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Reached after at most 400 x 50 ms = 20 s. If no record came by then, the size check fails
  // instead of the loop waiting forever.
  auto recs = standins.records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0]["name"], "powershell");
  auto args = recs[0]["args"].get<std::vector<std::string>>();
  ASSERT_EQ(args.size(), 6u);
  // Compared with a freshly built script, so a single character changed on the way to the child is
  // noticed.
  EXPECT_EQ(args[5], notify::toastScript(title, body));
#ifdef _WIN32
  EXPECT_TRUE(recs[0]["showWindowFlag"].get<bool>());
  EXPECT_EQ(recs[0]["showWindow"].get<int>(), 0);  // SW_HIDE
#endif
}

TEST(NotifyStandin, MissingPowerShellIsSilent) {
  testsupport::TempDir dir;
  testsupport::LogCapture log;
  // The search path holds nothing but the new temporary directory, so starting powershell has to
  // fail. A missing notification must neither throw nor write to the log.
  testsupport::ScopedEnv path("PATH", platform::fromPath(dir.path()));
  notify::ClockedIn(platform::systemRunner());
  notify::Send("", "", platform::systemRunner());
  EXPECT_TRUE(log.messages().empty());
}

#ifdef _WIN32
// The recording runner stands in for PowerShell, so the entry has to come from Send itself and not
// from the script. The key's last part is the same "Tavrin" that the script passes to
// CreateToastNotifier.
TEST(NotifyIdentity, RegisteredForTheUserBeforeTheFirstToast) {
  RecordingRunner runner;
  notify::Send("T", "B", runner);
  wchar_t buf[256];
  // RegGetValueW takes and returns the size in bytes, not characters, hence sizeof the whole
  // buffer.
  DWORD size = sizeof buf;
  LSTATUS rc = RegGetValueW(HKEY_CURRENT_USER, L"Software\\Classes\\AppUserModelId\\Tavrin", L"DisplayName",
                            RRF_RT_REG_SZ, nullptr, buf, &size);
  ASSERT_EQ(rc, ERROR_SUCCESS);
  EXPECT_EQ(std::wstring(buf), L"Tavrin Desktop Agent");
}
#endif

}  // namespace
