// The Win32 tray kit under a real window system (Wine on Xvfb in the tests): run() owns the
// calling thread, here the main thread as in the product.
#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "platform/tray.h"

using namespace tavrin;

namespace {

using namespace std::chrono_literals;
using platform::TrayItemId;
using platform::TrayItemState;

constexpr auto Patience = 30s;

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
  std::future<std::optional<TrayItemId>> waiter;
  std::thread quitter;
  HWND owner = nullptr;
  bool shownAtReady = false;
  kit->run(
      [&] {
        readyThread = std::this_thread::get_id();
        owner = trayWindow();
        shownAtReady = owner && iconShown(owner);
        // Icon and tooltip from another thread while the loop runs, garbage bytes included.
        kit->setTooltip("Tavrin Desktop Agent");
        kit->setIcon(startIcon());
        kit->setIcon("not an icon");
        kit->setIcon(startIcon());
        kit->setTitle(status, "Focus Mode Active");
        kit->setChecked(autoStart, false);
        waiter = std::async(std::launch::async, [&] { return kit->waitClick({}); });
        quitter = std::thread([&] {
          std::this_thread::sleep_for(200ms);
          kit->quit();
          kit->quit();
        });
        readyDone = true;
      },
      [&] { exitThread = std::this_thread::get_id(); });

  EXPECT_TRUE(readyDone) << "onReady runs once the icon exists, and is joined before run returns";
  EXPECT_TRUE(shownAtReady);
  EXPECT_FALSE(iconShown(owner)) << "quit removes the icon";
  EXPECT_NE(readyThread, main);
  EXPECT_EQ(exitThread, main);
  quitter.join();
  ASSERT_TRUE(waiter.valid());
  ASSERT_EQ(waiter.wait_for(Patience), std::future_status::ready);
  EXPECT_EQ(waiter.get(), std::nullopt) << "a dispatcher still waiting is released when the loop ends";
  EXPECT_EQ(kit->waitClick({}), std::nullopt);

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

TEST(Win32Tray, QuitBeforeRunEndsTheLoopAtOnce) {
  auto kit = platform::newSystemTray();
  kit->quit();
  int exits = 0;
  kit->run({}, [&] { ++exits; });
  EXPECT_EQ(exits, 1);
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
