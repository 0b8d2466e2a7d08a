// The Win32 tray kit under a real window system (Wine on Xvfb in the tests): run() owns the
// calling thread, here the main thread as in the product.
#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/tray.h"
#include "platform/win/tray_internal.h"
#include "support/tray_contract.h"

using namespace tavrin;

namespace {

using namespace std::chrono_literals;
using platform::TrayItemId;
using platform::TrayItemState;

constexpr auto Patience = 30s;

struct Win32Kit {
  static std::unique_ptr<platform::TrayKit> make() { return platform::newSystemTray(); }
};

std::string startIcon() {
  std::ifstream in(std::string(TAVRIN_ICON_DIR) + "/start.ico", std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The kit's hidden window, found from another thread of this process.
HWND trayWindow() {
  for (auto deadline = std::chrono::steady_clock::now() + Patience; std::chrono::steady_clock::now() < deadline;) {
    if (HWND h = FindWindowW(L"TavrinTrayWindow", nullptr)) return h;
    std::this_thread::sleep_for(20ms);
  }
  return nullptr;
}

// Whether the shell holds the kit's icon: modifying nothing succeeds only for an icon it has.
bool iconShown(HWND owner) {
  NOTIFYICONDATAW d{};
  d.cbSize = sizeof d;
  d.hWnd = owner;
  d.uID = 1;
  return Shell_NotifyIconW(NIM_MODIFY, &d);
}

TEST(Win32Tray, RunsOnTheCallingThreadAndQuitsFromAnother) {
  auto kit = platform::newSystemTray();
  auto status = kit->addItem("Clocked Out", "Current status");
  kit->setEnabled(status, false);
  kit->addSeparator();
  auto autoStart = kit->addCheckItem("Start on Login", "Auto-start when you log in", true);
  auto quit = kit->addItem("Quit", "Exit Tavrin");

  auto main = std::this_thread::get_id();
  std::thread::id readyThread, exitThread;
  std::atomic<bool> readyDone{false};
  std::thread other;
  HWND owner = nullptr;
  bool shownAtReady = false;
  kit->run(
      [&] {
        readyThread = std::this_thread::get_id();
        owner = trayWindow();
        shownAtReady = owner && iconShown(owner);
        // Icon and tooltip from another thread while the loop runs, garbage bytes included.
        other = std::thread([&] {
          kit->setTooltip("Tavrin Desktop Agent");
          kit->setIcon(startIcon());
          kit->setIcon("not an icon");
          kit->setIcon(startIcon());
          kit->setTitle(status, "Focus Mode Active");
          kit->setChecked(autoStart, false);
          std::this_thread::sleep_for(200ms);
          kit->quit();
          kit->quit();
        });
        readyDone = true;
      },
      [&] { exitThread = std::this_thread::get_id(); });
  other.join();

  EXPECT_TRUE(readyDone) << "onReady runs once the icon exists";
  EXPECT_TRUE(shownAtReady);
  EXPECT_FALSE(iconShown(owner)) << "quit removes the icon";
  EXPECT_EQ(readyThread, main) << "the window thread runs onReady";
  EXPECT_EQ(exitThread, main);

  auto items = kit->items();
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0],
            (TrayItemState{.id = status, .title = "Focus Mode Active", .tooltip = "Current status", .enabled = false}));
  EXPECT_TRUE(items[1].separator);
  EXPECT_EQ(items[2], (TrayItemState{.id = autoStart,
                                     .checkable = true,
                                     .title = "Start on Login",
                                     .tooltip = "Auto-start when you log in",
                                     .checked = false}));
  EXPECT_EQ(items[3].id, quit);
  EXPECT_EQ(FindWindowW(L"TavrinTrayWindow", nullptr), nullptr) << "the window goes with the loop";
}

// Whatever asks the window to close, the exit callback runs on the window thread and the loop
// ends, as on Quit.
TEST(Win32Tray, ACloseOfTheWindowIsAQuit) {
  struct Case {
    const char* name;
    UINT msg;
    WPARAM wParam;
    LPARAM lParam;
  } cases[] = {
      {"WM_CLOSE (taskkill without /F)", WM_CLOSE, 0, 0},
      {"SC_CLOSE", WM_SYSCOMMAND, SC_CLOSE, 0},
      {"Restart Manager's query", WM_QUERYENDSESSION, 0, ENDSESSION_CLOSEAPP},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto kit = platform::newSystemTray();
    auto main = std::this_thread::get_id();
    std::thread::id exitThread;
    std::atomic<int> exits{0};
    std::thread closer;
    HWND owner = nullptr;
    std::atomic<LRESULT> answer{-1};
    kit->run(
        [&] {
          owner = trayWindow();
          closer = std::thread([&, h = owner] { answer = SendMessageW(h, c.msg, c.wParam, c.lParam); });
        },
        [&] {
          exitThread = std::this_thread::get_id();
          ++exits;
        });
    closer.join();
    EXPECT_EQ(exits, 1);
    EXPECT_EQ(exitThread, main);
    EXPECT_FALSE(iconShown(owner));
    if (c.msg == WM_QUERYENDSESSION) EXPECT_EQ(answer.load(), TRUE);
  }
}

// The shell may apply an add and still report a failure (a busy shell at login), after which a
// second add fails for good: the kit takes the icon over, and onReady runs once either way.
TEST(Win32Tray, AddReportedAsFailedStillShowsTheIconOnce) {
  struct Case {
    const char* name;
    // What the double does with the first add and the first modify: apply it for real or not,
    // and report failure all the same.
    bool applyFirstAdd;
    bool failFirstModify;
    std::vector<DWORD> calls;  // up to onReady
  } cases[] = {
      {"applied but reported failed", true, false, {NIM_ADD, NIM_MODIFY, NIM_SETVERSION}},
      {"stale icon the shell will not modify", false, true, {NIM_ADD, NIM_MODIFY, NIM_DELETE, NIM_ADD, NIM_SETVERSION}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex mu;
    std::vector<DWORD> calls;
    bool failedAdd = false, failedModify = false;
    auto kit = platform::newWin32Tray([&](DWORD message, NOTIFYICONDATAW* data) {
      std::lock_guard lock(mu);
      calls.push_back(message);
      if (message == NIM_ADD && !failedAdd) {
        failedAdd = true;
        if (c.applyFirstAdd) Shell_NotifyIconW(message, data);
        return false;
      }
      if (message == NIM_MODIFY && c.failFirstModify && !failedModify) {
        failedModify = true;
        return false;
      }
      return Shell_NotifyIconW(message, data) != FALSE;
    });
    kit->setIcon(startIcon());
    int readies = 0;
    std::vector<DWORD> atReady;
    bool shown = false;
    kit->run(
        [&] {
          ++readies;
          {
            std::lock_guard lock(mu);
            atReady = calls;
          }
          HWND h = trayWindow();
          shown = h && iconShown(h);
          kit->quit();
        },
        {});
    EXPECT_EQ(readies, 1);
    EXPECT_EQ(atReady, c.calls);
    EXPECT_TRUE(shown);
  }
}

TEST(Win32Tray, EndOfSessionRunsExitWithoutHoldingItUp) {
  auto kit = platform::newSystemTray();
  auto main = std::this_thread::get_id();
  std::thread::id exitThread;
  std::atomic<int> exits{0};
  LRESULT query = 0;
  kit->run(
      [&] {
        HWND h = trayWindow();
        if (!h) {
          ADD_FAILURE() << "no tray window";
          kit->quit();
          return;
        }
        // A plain query (the session may still go on) leaves the agent running.
        query = SendMessageW(h, WM_QUERYENDSESSION, 0, 0);
        // A cancelled end of session changes nothing.
        SendMessageW(h, WM_ENDSESSION, FALSE, 0);
        EXPECT_EQ(exits, 0);
        SendMessageW(h, WM_ENDSESSION, TRUE, 0);
        // By the time WM_ENDSESSION is answered the exit callback has run.
        EXPECT_EQ(exits, 1);
      },
      [&] {
        exitThread = std::this_thread::get_id();
        ++exits;
      });
  EXPECT_EQ(query, TRUE);
  EXPECT_EQ(exits, 1);
  EXPECT_EQ(exitThread, main);
}

// The system's power and clock notices reach the handler on the window thread, one resumed for
// each resume however many notices tell of it; other power notices are not handed on.
TEST(Win32Tray, HandsOnSuspendResumeAndASetClock) {
  using platform::SystemEvent;
  auto kit = platform::newSystemTray();
  const auto main = std::this_thread::get_id();
  std::vector<SystemEvent> heard;
  bool elsewhere = false;
  kit->onSystemEvent([&](SystemEvent e) {
    heard.push_back(e);
    elsewhere = elsewhere || std::this_thread::get_id() != main;
  });
  struct Notice {
    UINT msg;
    WPARAM wParam;
  };
  const Notice notices[] = {
      {WM_POWERBROADCAST, PBT_APMSUSPEND},
      {WM_POWERBROADCAST, PBT_APMRESUMEAUTOMATIC},
      {WM_POWERBROADCAST, PBT_APMRESUMESUSPEND},  // the same resume, woken by the user
      {WM_POWERBROADCAST, PBT_APMPOWERSTATUSCHANGE},
      {WM_POWERBROADCAST, PBT_APMSUSPEND},
      {WM_POWERBROADCAST, PBT_APMRESUMESUSPEND},  // a resume told by this notice alone
      {WM_POWERBROADCAST, PBT_APMSUSPEND},
      {WM_POWERBROADCAST, PBT_APMRESUMEAUTOMATIC},  // woken by a timer: no user's notice
      {WM_TIMECHANGE, 0},
  };
  std::vector<LRESULT> answers;
  kit->run(
      [&] {
        HWND h = trayWindow();
        if (!h) {
          ADD_FAILURE() << "no tray window";
          kit->quit();
          return;
        }
        for (const auto& n : notices) answers.push_back(SendMessageW(h, n.msg, n.wParam, 0));
        kit->quit();
      },
      {});
  EXPECT_EQ(heard, (std::vector<SystemEvent>{SystemEvent::suspended, SystemEvent::resumed, SystemEvent::suspended,
                                             SystemEvent::resumed, SystemEvent::suspended, SystemEvent::resumed,
                                             SystemEvent::timeChanged}));
  EXPECT_FALSE(elsewhere) << "handed on on the window thread";
  ASSERT_EQ(answers.size(), std::size(notices));
  EXPECT_EQ(answers[0], TRUE) << "a suspend is never refused";
}

TEST(Win32Tray, ShellRestartAddsTheIconAgain) {
  auto kit = platform::newSystemTray();
  kit->setIcon(startIcon());
  std::atomic<int> readies{0};
  kit->run(
      [&] {
        ++readies;
        HWND h = trayWindow();
        if (!h) {
          ADD_FAILURE() << "no tray window";
          kit->quit();
          return;
        }
        // What the shell broadcasts after a restart; the icon comes back without a second onReady.
        SendMessageW(h, RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
        EXPECT_TRUE(iconShown(h));
        kit->quit();
      },
      {});
  EXPECT_EQ(readies, 1);
}

}  // namespace

// In the suite's namespace, as the macro requires.
namespace tavrin::testsupport {
INSTANTIATE_TYPED_TEST_SUITE_P(Win32, TrayKitContract, Win32Kit);
}  // namespace tavrin::testsupport
