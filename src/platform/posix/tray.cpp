#include "platform/tray.h"
#include "platform/tray_records.h"

namespace tavrin::platform {
namespace {

// There is no notification area to reach here: the kit keeps the menu's records, runs onReady
// at once and waits for quit().
class HeadlessTray : public TrayRecords {
 public:
  void run(std::function<void()> onReady, std::function<void()> onExit) override {
    {
      std::lock_guard lock(mu_);
      if (started_) return;
      started_ = true;
    }
    if (onReady) onReady();
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return quit_; });
    }
    endClicks();
    if (onExit) onExit();
  }
  void quit() override {
    std::lock_guard lock(mu_);
    quit_ = true;
    cv_.notify_all();
  }
  void setIcon(std::string_view) override {}
  void setTooltip(std::string_view) override {}

 private:
  // Guarded by TrayRecords::mu_.
  bool started_ = false;
  bool quit_ = false;
};

}  // namespace

std::unique_ptr<TrayKit> newSystemTray() { return std::make_unique<HeadlessTray>(); }

}  // namespace tavrin::platform
