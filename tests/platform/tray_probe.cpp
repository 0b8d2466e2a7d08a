// Runs the Win32 tray kit with the agent's menu so a script can drive it through the X display.
// Prints "ready" from onReady, "clicked: <title>" for each click the handler gets, the open
// popup menu as read back from the window system ("menu: ..." lines, then "menu: end"), and
// "exit" from onExit. Argument: the path of the icon file to show.
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "platform/tray.h"
#include "platform/win/wstr.h"

using namespace tavrin;

namespace {

std::mutex outMu;  // whole lines from several threads

void say(const std::string& line) {
  std::lock_guard lock(outMu);
  std::cout << line << std::endl;
}

// The items of an open popup menu, from the menu handle its window hands out.
void printMenu(HMENU menu) {
  int n = GetMenuItemCount(menu);
  for (int i = 0; i < n; ++i) {
    wchar_t text[256] = {};
    MENUITEMINFOW info{};
    info.cbSize = sizeof info;
    info.fMask = MIIM_FTYPE | MIIM_STATE | MIIM_STRING;
    info.dwTypeData = text;
    info.cch = static_cast<UINT>(std::size(text));
    if (!GetMenuItemInfoW(menu, static_cast<UINT>(i), TRUE, &info)) {
      say("menu: unreadable");
      continue;
    }
    if (info.fType & MFT_SEPARATOR) {
      say("menu: ---");
      continue;
    }
    std::string line = "menu: " + platform::win::narrow(text);
    if (info.fState & MFS_GRAYED) line += " [disabled]";
    if (info.fState & MFS_CHECKED) line += " [checked]";
    say(line);
  }
  say("menu: end");
}

// Watches for popup menus (window class "#32768") and prints each one once as it opens.
void watchMenus(std::stop_token stop) {
  HWND last = nullptr;
  while (!stop.stop_requested()) {
    HWND popup = FindWindowW(L"#32768", nullptr);
    if (popup && IsWindowVisible(popup) && popup != last) {
      auto menu = reinterpret_cast<HMENU>(SendMessageW(popup, MN_GETHMENU, 0, 0));
      if (menu) {
        printMenu(menu);
        last = popup;
      }
    } else if (!popup || !IsWindowVisible(popup)) {
      last = nullptr;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: tray_probe ICON.ico\n";
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::ostringstream icon;
  icon << in.rdbuf();
  if (icon.str().empty()) {
    std::cerr << "cannot read " << argv[1] << "\n";
    return 2;
  }

  auto kit = platform::newSystemTray();
  std::jthread watcher;
  kit->run(
      [&] {
        kit->setTooltip("Tavrin Desktop Agent");
        kit->setIcon(icon.str());
        auto status = kit->addItem("Clocked Out", "Current status");
        kit->setEnabled(status, false);
        kit->addSeparator();
        auto clockIn = kit->addItem("Clock In", "Open web panel to clock in via QR");
        auto clockOut = kit->addItem("Clock Out", "End current session");
        kit->setEnabled(clockOut, false);
        kit->addSeparator();
        auto brk = kit->addItem("Take a Break", "Start a break");
        kit->setEnabled(brk, false);
        kit->addSeparator();
        kit->addCheckItem("Start on Login", "Auto-start when you log in", true);
        kit->addItem("Change Password", "Update your password");
        kit->addSeparator();
        kit->addItem("Logout", "Sign out and clear credentials");
        kit->addItem("Quit", "Exit Tavrin");
        watcher = std::jthread(watchMenus);
        kit->onClick([&, status, clockIn, clockOut](platform::TrayItemId id) {
          for (const auto& it : kit->items())
            if (it.id == id) say("clicked: " + it.title);
          // As the agent does after a clock-in: the next opening must show the new states.
          if (id == clockIn) {
            kit->setTitle(status, "Clocked In");
            kit->setEnabled(clockIn, false);
            kit->setEnabled(clockOut, true);
          }
        });
        say("ready");
      },
      [&] { say("exit"); });
  watcher = {};
  return 0;
}
