// The tray kits' contract over the recording double and, elsewhere than Windows, the headless kit;
// the click hand-over the kits share, through the double.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "support/tray_contract.h"
#include "support/tray_double.h"

using namespace tavrin;

namespace {

using namespace std::chrono_literals;
using platform::TrayItemId;
using platform::TrayItemState;
using testsupport::RecordingTray;

struct RecordingKit {
  static std::unique_ptr<platform::TrayKit> make() { return std::make_unique<RecordingTray>(); }
};
#ifndef _WIN32
// The Win32 kit's contract is tested in tray_win_test, which has a display.
struct HeadlessKit {
  static std::unique_ptr<platform::TrayKit> make() { return platform::newSystemTray(); }
};
using KitMakers = ::testing::Types<RecordingKit, HeadlessKit>;
#else
using KitMakers = ::testing::Types<RecordingKit>;
#endif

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
    // The handler is set before the loop starts, so no click can come in without one.
    tray.onClick([this](TrayItemId id) {
      std::lock_guard lock(mu);
      clicks.push_back(id);
    });
    loop = std::thread([this] { tray.run({}, {}); });
    // Tests click as soon as the constructor returns, and a click counts only while the loop runs.
    // An ASSERT cannot stand here, as it returns from the function and a constructor does not
    // allow that.
    EXPECT_TRUE(tray.waitForRunning(Patience));
  }
  ~RunningTray() {
    // Has to come before the join, which would otherwise wait for a loop nobody ends; a
    // std::thread destroyed unjoined would terminate the program.
    tray.quit();
    loop.join();
  }
  // Returns a copy made under the lock, so the caller can compare it while the loop thread still
  // runs.
  std::vector<TrayItemId> got() {
    std::lock_guard lock(mu);
    return clicks;
  }
};

TEST(RecordingTray, RecordsIconAndTooltip) {
  RecordingTray tray;
  EXPECT_EQ(tray.iconSets(), 0);
  // The length is given because the bytes start with a NUL: built from the bare literal, the
  // string would be empty.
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
    // A function rather than an id, since the item can be added only once the case's own tray
    // exists.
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
         // The separator's id is read back from the item list, where the newest item is last.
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
    // Read without waiting, so this also requires that click() returns only after the handler has
    // run.
    EXPECT_EQ(t.got(), expected);
  }
}

TEST(RecordingTray, EndOfSessionEndsTheLoopWithoutAQuit) {
  RecordingTray tray;
  std::atomic<int> exits{0};
  std::thread loop([&] { tray.run({}, [&] { ++exits; }); });
  ASSERT_TRUE(tray.waitForRunning(Patience));
  tray.endSession();
  // No quit is sent here: the join comes back only if endSession alone ends the loop.
  loop.join();
  EXPECT_EQ(exits, 1);
  EXPECT_FALSE(tray.quitRequested());
}

TEST(RecordingTray, RepeatedOrEarlyQuitIsHarmless) {
  RecordingTray tray;
  tray.quit();
  tray.quit();
  int readies = 0, exits = 0;
  // Runs on the test's own thread and returns only because of the quits above; an early quit still
  // gets one ready and one exit callback.
  tray.run([&] { ++readies; }, [&] { ++exits; });
  EXPECT_EQ(readies, 1);
  EXPECT_EQ(exits, 1);
  EXPECT_TRUE(tray.quitRequested());
  EXPECT_FALSE(tray.running());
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
  // Quits from the ready callback, so run returns. The item is still enabled and the handler still
  // set, which leaves the ended loop as the reason for refusing the click.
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
  // The events are fired from the ready callback, when the loop already counts as running.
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

// A file that cannot be opened gives an empty string, which parseIco rejects, so the tests fail at
// their parse assertion.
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
      // The offset counts from the start of the file; the eight bytes found there must be the PNG
      // signature.
      EXPECT_EQ(bytes.substr(img.offset, 8), "\x89PNG\r\n\x1a\n");
      got.push_back(img.width);
    }
    EXPECT_EQ(got, sizes);
  }
}

TEST(IcoDirectory, RejectsMalformedBytes) {
  auto good = readIcon("none.ico");
  // The untouched file has to parse, or the rejections below would prove nothing.
  ASSERT_TRUE(platform::parseIco(good));
  // Overwrites bytes in place and keeps the length, so each such case breaks one field only. The
  // header takes 6 bytes and a directory entry 16, with the image's size at 8 and its offset at 12
  // within the entry.
  auto with = [&](std::size_t at, std::string bytes) {
    auto s = good;
    s.replace(at, bytes.size(), bytes);
    return s;
  };
  // Numbers are little-endian: ff ff ff 7f is 0x7fffffff, far past the end. A size of 0xffffffff
  // added to the offset in 32 bits would give offset - 1, which looks as if it lay inside the
  // file. The cut directory keeps 10 of its entry's 16 bytes.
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

// In the suite's namespace, as the macro requires.
namespace tavrin::testsupport {
INSTANTIATE_TYPED_TEST_SUITE_P(Kits, TrayKitContract, KitMakers);
}  // namespace tavrin::testsupport
