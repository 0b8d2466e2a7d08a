/*
 * Checks a tray kit in two roles, as a list of menu records and as a blocking loop. The fixture
 * builds a new kit for each test, so a quit() or a finished run() cannot carry over into the next
 * one. The record test never enters the loop, while the two loop tests differ in when quit()
 * arrives: from a second thread once run() has begun, or before run() is called.
 */
#pragma once
// What every tray kit does the same way, through platform::TrayKit alone: the menu's records and
// the loop's life (run on the calling thread, quit from anywhere, once). Each test program
// instantiates it for the kits it can run:
//   INSTANTIATE_TYPED_TEST_SUITE_P(Name, TrayKitContract, ::testing::Types<Maker...>);
// where a Maker has `static std::unique_ptr<platform::TrayKit> make()`.
#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "platform/tray.h"

namespace tavrin::testsupport {

template <class Maker>
class TrayKitContract : public ::testing::Test {
 protected:
  std::unique_ptr<platform::TrayKit> kit = Maker::make();
};

TYPED_TEST_SUITE_P(TrayKitContract);

TYPED_TEST_P(TrayKitContract, KeepsTheMenuRecordsInOrder) {
  using platform::TrayItemId;
  using platform::TrayItemState;
  auto& tray = *this->kit;
  auto status = tray.addItem("Clocked Out", "Current status");
  tray.addSeparator();
  auto autoStart = tray.addCheckItem("Start on Login", "Auto-start when you log in", true);
  auto quit = tray.addItem("Quit", "Exit Tavrin");
  // The ids must differ because the setters below find their record by id alone.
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
  // The separator takes a place of its own, so three items and one separator make four records.
  ASSERT_EQ(items.size(), 4u);
  // Whole records are compared, so a setter that also changed another field would show; fields not
  // named here must hold their defaults.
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
  // An unknown id reads as unchecked.
  EXPECT_FALSE(tray.checked(TrayItemId{9999}));
}

TYPED_TEST_P(TrayKitContract, RunsReadyAndExitOnTheCallersThreadAndQuitsFromAnother) {
  auto& tray = *this->kit;
  std::thread::id readyThread, exitThread;
  const auto caller = std::this_thread::get_id();
  int readies = 0, exits = 0;
  // Declared outside the callbacks because it is started in onReady and joined after run()
  // returns; destroying a std::thread that is still joinable would terminate the program.
  std::thread quitter;
  tray.run(
      [&] {
        readyThread = std::this_thread::get_id();
        ++readies;
        quitter = std::thread([&] {
          // Two quits must still give one exit, and the first may arrive while onReady is still
          // running.
          tray.quit();
          tray.quit();
        });
      },
      [&] {
        exitThread = std::this_thread::get_id();
        ++exits;
      });
  quitter.join();
  EXPECT_EQ(readies, 1);
  EXPECT_EQ(exits, 1);
  EXPECT_EQ(readyThread, caller);
  EXPECT_EQ(exitThread, caller);
}

TYPED_TEST_P(TrayKitContract, AQuitBeforeRunEndsTheLoopAtOnce) {
  auto& tray = *this->kit;
  tray.quit();
  tray.quit();
  int exits = 0;
  // A kit that forgot the early quit would block here. The ready callback is empty, which run()
  // must accept.
  tray.run({}, [&] { ++exits; });
  EXPECT_EQ(exits, 1);
}

// A new TYPED_TEST_P has to be named here as well, or it is not part of the suite.
REGISTER_TYPED_TEST_SUITE_P(TrayKitContract, KeepsTheMenuRecordsInOrder,
                            RunsReadyAndExitOnTheCallersThreadAndQuitsFromAnother, AQuitBeforeRunEndsTheLoopAtOnce);

}  // namespace tavrin::testsupport
