// The shared item records and click hand-over of the tray kits, through the recording double.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "support/tray_double.h"

using namespace tavrin;

namespace {

using namespace std::chrono_literals;
using platform::TrayItemId;
using platform::TrayItemState;
using testsupport::RecordingTray;

// Generous: only a broken kit ever waits this long.
constexpr auto Patience = 10s;

// A tray whose loop runs on a thread of the test and records the clicks its handler gets; quit
// and joined at the end.
struct RunningTray {
  RecordingTray tray;
  std::mutex mu;
  std::vector<TrayItemId> clicks;  // guarded by mu
  std::thread loop;

  RunningTray() {
    tray.onClick([this](TrayItemId id) {
      std::lock_guard lock(mu);
      clicks.push_back(id);
    });
    loop = std::thread([this] { tray.run({}, {}); });
    EXPECT_TRUE(tray.waitForRunning(Patience));
  }
  ~RunningTray() {
    tray.quit();
    loop.join();
  }
  std::vector<TrayItemId> got() {
    std::lock_guard lock(mu);
    return clicks;
  }
};

TEST(RecordingTray, KeepsTheMenuRecordsInOrder) {
  RecordingTray tray;
  auto status = tray.addItem("Clocked Out", "Current status");
  tray.addSeparator();
  auto autoStart = tray.addCheckItem("Start on Login", "Auto-start when you log in", true);
  auto quit = tray.addItem("Quit", "Exit Tavrin");
  EXPECT_NE(status, autoStart);
  EXPECT_NE(autoStart, quit);

  tray.setEnabled(status, false);
  tray.setTitle(status, "Focus Mode Active");
  tray.setItemTooltip(status, "Social media and AI tools blocked");
  tray.setChecked(autoStart, false);
  // Unknown ids are ignored rather than touching another record.
  tray.setTitle(9999, "nothing");
  tray.setEnabled(0, false);

  auto items = tray.items();
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0], (TrayItemState{.id = status,
                                     .title = "Focus Mode Active",
                                     .tooltip = "Social media and AI tools blocked",
                                     .enabled = false}));
  EXPECT_TRUE(items[1].separator);
  EXPECT_EQ(items[2], (TrayItemState{.id = autoStart,
                                     .checkable = true,
                                     .title = "Start on Login",
                                     .tooltip = "Auto-start when you log in",
                                     .checked = false}));
  EXPECT_EQ(items[3], (TrayItemState{.id = quit, .title = "Quit", .tooltip = "Exit Tavrin"}));
  EXPECT_FALSE(tray.checked(autoStart));
  tray.setChecked(autoStart, true);
  EXPECT_TRUE(tray.checked(autoStart));
  EXPECT_FALSE(tray.checked(9999));
}

TEST(RecordingTray, RecordsIconAndTooltip) {
  RecordingTray tray;
  EXPECT_EQ(tray.iconSets(), 0);
  tray.setIcon(std::string("\0\0\1\0a", 5));
  tray.setIcon("second");
  tray.setTooltip("Tavrin Desktop Agent");
  EXPECT_EQ(tray.icon(), "second");
  EXPECT_EQ(tray.icons(), (std::vector<std::string>{std::string("\0\0\1\0a", 5), "second"}));
  EXPECT_EQ(tray.iconSets(), 2);
  EXPECT_EQ(tray.tooltip(), "Tavrin Desktop Agent");
}

TEST(RecordingTray, HandsEveryClickOnAChoosableItemToTheHandler) {
  struct Case {
    const char* name;
    std::function<TrayItemId(RecordingTray&)> target;
    bool delivered;
  };
  const Case cases[] = {
      {"enabled item", [](RecordingTray& t) { return t.addItem("Clock In", ""); }, true},
      {"check item", [](RecordingTray& t) { return t.addCheckItem("Start on Login", "", true); }, true},
      {"disabled item",
       [](RecordingTray& t) {
         auto id = t.addItem("Clock Out", "");
         t.setEnabled(id, false);
         return id;
       },
       false},
      {"re-enabled item",
       [](RecordingTray& t) {
         auto id = t.addItem("Take a Break", "");
         t.setEnabled(id, false);
         t.setEnabled(id, true);
         return id;
       },
       true},
      {"separator",
       [](RecordingTray& t) {
         t.addSeparator();
         return t.items().back().id;
       },
       false},
      {"unknown id", [](RecordingTray&) { return TrayItemId{4242}; }, false},
      {"id zero", [](RecordingTray&) { return TrayItemId{0}; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunningTray t;
    auto target = c.target(t.tray);
    // Two clicks in a row: each one counts, none waits for the other.
    EXPECT_EQ(t.tray.click(target), c.delivered);
    EXPECT_EQ(t.tray.click(target), c.delivered);
    const auto expected = c.delivered ? std::vector<TrayItemId>{target, target} : std::vector<TrayItemId>{};
    EXPECT_EQ(t.got(), expected);
  }
}

TEST(RecordingTray, RunsReadyAndExitOnTheCallersThread) {
  RecordingTray tray;
  std::thread::id readyThread, exitThread;
  auto caller = std::this_thread::get_id();
  std::thread quitter;
  tray.run(
      [&] {
        readyThread = std::this_thread::get_id();
        // quit from a thread other than run's.
        quitter = std::thread([&] { tray.quit(); });
      },
      [&] { exitThread = std::this_thread::get_id(); });
  quitter.join();
  EXPECT_EQ(readyThread, caller);
  EXPECT_EQ(exitThread, caller);
  EXPECT_TRUE(tray.quitRequested());
  EXPECT_FALSE(tray.running());
}

TEST(RecordingTray, EndOfSessionEndsTheLoopWithoutAQuit) {
  RecordingTray tray;
  std::atomic<int> exits{0};
  std::thread loop([&] { tray.run({}, [&] { ++exits; }); });
  ASSERT_TRUE(tray.waitForRunning(Patience));
  tray.endSession();
  loop.join();
  EXPECT_EQ(exits, 1);
  EXPECT_FALSE(tray.quitRequested());
}

TEST(RecordingTray, RepeatedOrEarlyQuitIsHarmless) {
  RecordingTray tray;
  tray.quit();
  tray.quit();
  int readies = 0, exits = 0;
  tray.run([&] { ++readies; }, [&] { ++exits; });
  EXPECT_EQ(readies, 1);
  EXPECT_EQ(exits, 1);
  tray.quit();
  // A second run does nothing: the kit runs once.
  tray.run([&] { ++readies; }, [&] { ++exits; });
  EXPECT_EQ(readies, 1);
  EXPECT_EQ(exits, 1);
}

TEST(RecordingTray, NoClickAfterTheLoopHasEnded) {
  RecordingTray tray;
  auto item = tray.addItem("Quit", "");
  int clicks = 0;
  tray.onClick([&](TrayItemId) { ++clicks; });
  tray.run([&] { tray.quit(); }, {});
  EXPECT_FALSE(tray.click(item));
  EXPECT_EQ(clicks, 0);
}

TEST(RecordingTray, HandsSystemEventsOnWhileTheLoopRuns) {
  using platform::SystemEvent;
  RecordingTray tray;
  EXPECT_FALSE(tray.fire(SystemEvent::suspended)) << "no handler yet";
  std::vector<SystemEvent> heard;
  tray.onSystemEvent([&](SystemEvent e) { heard.push_back(e); });
  tray.run(
      [&] {
        EXPECT_TRUE(tray.fire(SystemEvent::suspended));
        EXPECT_TRUE(tray.fire(SystemEvent::resumed));
        EXPECT_TRUE(tray.fire(SystemEvent::timeChanged));
        tray.quit();
      },
      {});
  EXPECT_FALSE(tray.fire(SystemEvent::resumed)) << "the loop has ended";
  EXPECT_EQ(heard, (std::vector<SystemEvent>{SystemEvent::suspended, SystemEvent::resumed, SystemEvent::timeChanged}));
}

std::string readIcon(const std::string& name) {
  std::ifstream in(std::string(TAVRIN_ICON_DIR) + "/" + name, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(IcoDirectory, TheBuiltInIconsHoldPngImagesOfTheirSizes) {
  const std::pair<const char*, std::vector<int>> icons[] = {
      {"start.ico", {16, 24, 32}}, {"none.ico", {32}}, {"focus.ico", {32}}, {"secure.ico", {32}}};
  for (const auto& [name, sizes] : icons) {
    SCOPED_TRACE(name);
    auto bytes = readIcon(name);
    auto images = platform::parseIco(bytes);
    ASSERT_TRUE(images);
    std::vector<int> got;
    for (const auto& img : *images) {
      EXPECT_EQ(img.width, img.height);
      EXPECT_EQ(bytes.substr(img.offset, 8), "\x89PNG\r\n\x1a\n");
      got.push_back(img.width);
    }
    EXPECT_EQ(got, sizes);
  }
}

TEST(IcoDirectory, RejectsMalformedBytes) {
  auto good = readIcon("none.ico");
  ASSERT_TRUE(platform::parseIco(good));
  auto with = [&](std::size_t at, std::string bytes) {
    auto s = good;
    s.replace(at, bytes.size(), bytes);
    return s;
  };
  const std::pair<const char*, std::string> cases[] = {
      {"empty", ""},
      {"short header", good.substr(0, 4)},
      {"cursor file", with(2, std::string("\2\0", 2))},
      {"no images", with(4, std::string("\0\0", 2))},
      {"directory cut short", good.substr(0, 6 + 10)},
      {"image past the end", good.substr(0, good.size() - 1)},
      {"offset past the end", with(6 + 12, std::string("\xff\xff\xff\x7f", 4))},
      {"size wraps around", with(6 + 8, std::string("\xff\xff\xff\xff", 4))},
      {"zero-sized image", with(6 + 8, std::string("\0\0\0\0", 4))},
  };
  for (const auto& [name, bytes] : cases) EXPECT_FALSE(platform::parseIco(bytes)) << name;
}

}  // namespace
