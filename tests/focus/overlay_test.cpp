#include <gtest/gtest.h>

#include "focus/overlay.h"
#include "focus/overlay_internal.h"
#include "focus_support.h"
#include "platform/env.h"

#ifdef TAVRIN_HAVE_LIBXML2
#include "support/xml_dom.h"
#endif

using namespace tavrin;

namespace {

#ifdef TAVRIN_HAVE_LIBXML2
using namespace testsupport::xml;
#endif

using focustest::eventually;
using testsupport::LogCapture;
using testsupport::RecordingRunner;

TEST(Overlay, ModesWithoutAnOverlayStartNothingAndLogNothing) {
  // Mode names are matched with their case: "Focus" must not start what "focus" starts.
  for (const char* mode : {"none", "lockdown", "Focus", ""}) {
    RecordingRunner runner;
    LogCapture log;
    common::StopSource stop;
    {
      // The inner block destroys the task before the runner and the log are read.
      auto task = focus::StartOverlay(stop, mode, runner);
      ASSERT_TRUE(eventually([&] { return task.finished(); }));
    }
    EXPECT_TRUE(runner.commands().empty()) << mode;
    EXPECT_TRUE(log.messages().empty()) << mode;
  }
}

TEST(Overlay, PowerShellWithExactArgumentsAndNoHiddenWindow) {
  for (const char* mode : {"focus", "secure"}) {
    RecordingRunner runner;
    // Called directly, without a task, so the command is already recorded when the call returns.
    focus::runWindowsOverlay(common::StopToken(), mode, runner);
    auto cmds = runner.commands();
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_EQ(cmds[0].program, "powershell");
    ASSERT_EQ(cmds[0].args.size(), 4u);
    EXPECT_EQ(cmds[0].args[0], "-NoProfile");
    EXPECT_EQ(cmds[0].args[1], "-NonInteractive");
    EXPECT_EQ(cmds[0].args[2], "-Command");
    EXPECT_EQ(cmds[0].args[3], focus::overlayScript(*focus::overlayLook(mode)));
    // The overlay is a window of this very process, so the command must not ask for a hidden one.
    EXPECT_FALSE(cmds[0].hideWindow);
  }
}

TEST(Overlay, ErrorsAreLoggedUnlessCancelled) {
  struct Case {
    const char* name;
    common::Result<int> answer;
    bool cancel;
    std::vector<std::string> log;
  } cases[] = {
      {"ends by itself", 0, false, {}},
      {"non-zero exit", 1, false, {"Overlay error: exit status 1"}},
      {"cannot start",
       std::unexpected(common::Error("exec: \"powershell\": executable file not found in $PATH")),
       false,
       {"Overlay error: exec: \"powershell\": executable file not found in $PATH"}},
      {"ended by cancellation", 1, true, {}},
  };
  for (const auto& c : cases) {
    common::StopSource stop;
    RecordingRunner runner([&](const platform::Command&) {
      // The stop arrives while the command runs, so the token has to be looked at after the runner
      // returns. Exit status 1 is logged in the second case and not in the last; the stop is the
      // only difference.
      if (c.cancel) stop.requestStop();
      return c.answer;
    });
    LogCapture log;
    focus::runWindowsOverlay(stop.token(), "secure", runner);
    EXPECT_EQ(log.messages(), c.log) << c.name;
  }
}

TEST(Overlay, ScriptSteps) {
  auto script = focus::overlayScript(*focus::overlayLook("focus"));
  // Each part is searched for on its own, so their order is not checked. The fade formula gives
  // 0.90 at step 1 and 0 at step 46; Max keeps later steps from going below zero.
  for (const char* part :
       {"Add-Type -AssemblyName PresentationFramework", "Add-Type -AssemblyName PresentationCore",
        "Add-Type -AssemblyName WindowsBase", "[xml]$xaml = @\"\n", "\n\"@\n", "System.Xml.XmlNodeReader",
        "[Windows.Markup.XamlReader]::Load(", "$window.Add_Closing(", "$e.Cancel = $true",
        "FindResource(\"PulseAnimation\")", "[TimeSpan]::FromSeconds(8)", "$window.Opacity = 0.92",
        "$window.IsHitTestVisible = $false", "[TimeSpan]::FromMilliseconds(50)",
        "[Math]::Max(0, 0.92 - $script:step * 0.02)", "$window.ShowDialog() | Out-Null"})
    EXPECT_NE(script.find(part), std::string::npos) << part;
}

// A real child bound to the handle: a stand-in PowerShell that would sleep ten minutes.
TEST(OverlayStandin, CancellationEndsTheProcessAtOnceWithoutALogLine) {
  testsupport::TempDir dir;
  testsupport::Standins standins(dir);
  // Set before the start, so that the child inherits it.
  testsupport::ScopedEnv sleep("STANDIN_SLEEP_MS", "600000");
  LogCapture log;
  common::StopSource stop;
  auto task = focus::StartOverlay(stop, "focus", platform::systemRunner());
  // Waiting for the child's record makes sure the stop meets a running process and not one still
  // to be started.
  ASSERT_TRUE(eventually([&] { return standins.records().size() == 1; }));
  EXPECT_FALSE(task.finished());
  stop.requestStop();
  ASSERT_TRUE(eventually([&] { return task.finished(); }));
  EXPECT_EQ(standins.records()[0]["name"], "powershell");
  EXPECT_EQ(standins.records()[0]["args"].size(), 4u);
#ifdef _WIN32
  EXPECT_FALSE(standins.records()[0]["showWindowFlag"].get<bool>());
#endif
  EXPECT_TRUE(log.messages().empty());
}

#ifdef TAVRIN_HAVE_LIBXML2

// Cuts out the text between the here-string's opening and closing marks, without the line breaks
// that belong to them. The checks are EXPECT because gtest's ASSERT needs a function returning
// void.
std::string xamlOf(const std::string& script) {
  auto open = script.find("[xml]$xaml = @\"\n");
  auto start = open + std::string("[xml]$xaml = @\"\n").size();
  auto close = script.find("\n\"@", start);
  EXPECT_NE(open, std::string::npos);
  EXPECT_NE(close, std::string::npos);
  return script.substr(start, close - start);
}

TEST(OverlayXaml, WindowAndTextsAsTheyWillBeRead) {
  struct Case {
    const char* mode;
    const char* background;
    const char* accent;
    const char* title;
    const char* message;
  } cases[] = {
      {"focus", "#001028", "#3B82F6", "Focus Mode Active",
       "Social media and AI tools are blocked.\nPhone and messaging apps remain available."},
      {"secure", "#1a0000", "#EF4444", "Secure Mode Active",
       "All browsers and distracting sites are blocked.\nOnly approved applications are allowed."},
  };
  for (const auto& c : cases) {
    auto xaml = xamlOf(focus::overlayScript(*focus::overlayLook(c.mode)));
    // An expandable here-string: nothing in it may look like a variable or an escape.
    EXPECT_EQ(xaml.find('$'), std::string::npos);
    // With neither character present, expansion changes nothing, and the text parsed here is the
    // text PowerShell loads.
    EXPECT_EQ(xaml.find('`'), std::string::npos);
    xmlDoc* d = xmlReadMemory(xaml.data(), static_cast<int>(xaml.size()), "overlay.xaml", "UTF-8", XML_PARSE_NONET);
    ASSERT_NE(d, nullptr) << xaml;
    xmlNode* window = xmlDocGetRootElement(d);
    EXPECT_EQ(name(window), "Window");
    EXPECT_EQ(attr(window, "Title"), "Tavrin");
    EXPECT_EQ(attr(window, "WindowStyle"), "None");
    EXPECT_EQ(attr(window, "AllowsTransparency"), "True");
    EXPECT_EQ(attr(window, "Topmost"), "True");
    EXPECT_EQ(attr(window, "WindowState"), "Maximized");
    EXPECT_EQ(attr(window, "ShowInTaskbar"), "False");
    EXPECT_EQ(attr(window, "ResizeMode"), "NoResize");

    auto top = elements(window);
    ASSERT_EQ(top.size(), 2u);
    auto storyboard = elements(top[0]);
    ASSERT_EQ(storyboard.size(), 1u);
    // The script fetches the storyboard by this key through FindResource.
    EXPECT_EQ(attr(storyboard[0], "Key"), "PulseAnimation");
    auto anim = elements(storyboard[0]);
    ASSERT_EQ(anim.size(), 1u);
    // Must equal the ellipse's Name, checked below, or the animation has no target.
    EXPECT_EQ(attr(anim[0], "Storyboard.TargetName"), "GlowCircle");
    EXPECT_EQ(attr(anim[0], "From"), "0.15");
    EXPECT_EQ(attr(anim[0], "To"), "0.35");
    // Without the reversal each repeat would jump from 0.35 back to 0.15.
    EXPECT_EQ(attr(anim[0], "AutoReverse"), "True");
    EXPECT_EQ(attr(anim[0], "RepeatBehavior"), "Forever");

    // WPF draws later siblings over earlier ones, so the order puts the background under the glow
    // and the texts on top.
    auto layers = elements(top[1]);
    ASSERT_EQ(layers.size(), 3u);
    EXPECT_EQ(name(layers[0]), "Rectangle");
    EXPECT_EQ(attr(layers[0], "Fill"), c.background);
    EXPECT_EQ(attr(layers[0], "Opacity"), "0.95");
    EXPECT_EQ(name(layers[1]), "Ellipse");
    EXPECT_EQ(attr(layers[1], "Name"), "GlowCircle");
    // Goes down through the ellipse's first child and that one's first child to reach the gradient
    // stops.
    auto stops = elements(elements(elements(layers[1])[0])[0]);
    ASSERT_EQ(stops.size(), 2u);
    EXPECT_EQ(attr(stops[0], "Color"), c.accent);
    EXPECT_EQ(attr(stops[1], "Color"), "Transparent");

    auto texts = elements(layers[2]);
    ASSERT_EQ(texts.size(), 4u);
    EXPECT_EQ(attr(texts[0], "Text"), "\xF0\x9F\x94\x92");  // the padlock
    EXPECT_EQ(attr(texts[0], "Foreground"), c.accent);
    EXPECT_EQ(attr(texts[1], "Text"), c.title);
    // The line break reaches the text block as a line feed, not as a normalised blank.
    EXPECT_EQ(attr(texts[2], "Text"), c.message);
    EXPECT_EQ(attr(texts[2], "TextAlignment"), "Center");
    EXPECT_EQ(attr(texts[3], "Text"), "Tavrin Desktop Agent");
    // The nodes used above belong to the document, so it is freed only after the last look at
    // them.
    xmlFreeDoc(d);
  }
}

#endif

}  // namespace
