#pragma once
// A tray kit without a desktop: it records what the program shows and lets tests click items
// and end the loop. The POSIX build uses it as its system tray.
#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "platform/tray_records.h"

namespace tavrin::platform {

class RecordingTray : public TrayRecords {
 public:
  RecordingTray() = default;
  RecordingTray(const RecordingTray&) = delete;
  RecordingTray& operator=(const RecordingTray&) = delete;
  ~RecordingTray() override = default;

  // Starts onReady on a thread of its own, blocks until quit() or endSession(), then runs
  // onExit on the calling thread, joins the ready thread and returns. Runs once.
  void run(std::function<void()> onReady, std::function<void()> onExit) override;
  void quit() override;

  void setIcon(std::string_view icoBytes) override;
  void setTooltip(std::string_view text) override;

  // Test side.
  // A click on an item: true when a waiting dispatcher got it, false when it was dropped.
  bool click(TrayItemId item);
  // Waits until some thread waits in waitClick; false after `timeout`.
  bool waitForWaiter(std::chrono::milliseconds timeout);
  // Waits until run() is inside its loop (onReady started); false after `timeout`.
  bool waitForRunning(std::chrono::milliseconds timeout);
  // The user's session ends: the loop ends as on quit(), but quitRequested() stays false.
  void endSession();
  bool quitRequested() const;
  bool running() const;
  std::string icon() const;  // the bytes last set
  int iconSets() const;      // how many times an icon was set
  std::string tooltip() const;

 private:
  // Fields below are guarded by TrayRecords::mu_.
  std::string icon_;
  int iconSets_ = 0;
  std::string tooltip_;
  bool started_ = false;
  bool running_ = false;
  bool quit_ = false;
  bool sessionEnded_ = false;
};

}  // namespace tavrin::platform