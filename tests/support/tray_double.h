#pragma once
// A tray kit without a desktop: it records what the program shows and lets tests click items,
// play the system's events and end the loop, as the Win32 kit's window would.
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/tray_records.h"

namespace tavrin::testsupport {

using platform::TrayItemId;

class RecordingTray : public platform::TrayRecords {
 public:
  RecordingTray() = default;
  RecordingTray(const RecordingTray&) = delete;
  RecordingTray& operator=(const RecordingTray&) = delete;
  ~RecordingTray() override = default;

  // Runs onReady on the calling thread, blocks until quit(), close() or endSession(), then
  // runs onExit on the calling thread and returns. Runs once.
  void run(std::function<void()> onReady, std::function<void()> onExit) override;
  void quit() override;

  void setIcon(std::string_view icoBytes) override;
  void setTooltip(std::string_view text) override;

  // Test side.
  // A click on an item: true when it went to the click handler, false when the item cannot
  // be chosen (unknown, a separator, disabled) or the loop has ended.
  bool click(TrayItemId item);
  // What the system would tell the window; true when it went to the handler.
  bool fire(platform::SystemEvent event);
  // Waits until run() is inside its loop (onReady has returned); false after `timeout`.
  bool waitForRunning(std::chrono::milliseconds timeout);
  // The user's session ends: the loop ends as on quit(), but quitRequested() stays false.
  void endSession();
  bool quitRequested() const;
  bool running() const;
  std::string icon() const;                // the bytes last set
  std::vector<std::string> icons() const;  // every icon set, in order
  int iconSets() const;                    // how many times an icon was set
  std::string tooltip() const;

 private:
  // Fields below are guarded by TrayRecords::mu_.
  std::vector<std::string> icons_;
  std::string tooltip_;
  bool started_ = false;
  bool running_ = false;
  bool quit_ = false;
  bool sessionEnded_ = false;
};

}  // namespace tavrin::testsupport
