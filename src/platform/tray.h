#pragma once
// The notification-area icon with its tooltip and popup menu. The kit's loop runs on the thread
// that calls run() (the main thread), and only that thread touches the icon, the menu and the
// window: the other operations keep records or post the change to it. On Windows it is the
// Win32 kit; elsewhere a headless kit that only keeps the records stands in.
//
// Every operation but run() may be called from any thread. Items are kept as records by the
// kit (title, tooltip, enabled, check mark); Windows shows no tooltip on menu items, so an
// item's tooltip is only kept and can be read back.
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::platform {

using TrayItemId = std::size_t;

// What the system tells the kit's window of the machine: a sleep or hibernation begins, the
// machine is back from one, the wall clock was set.
enum class SystemEvent { suspended, resumed, timeChanged };

// One entry of the menu, as the kit keeps it.
struct TrayItemState {
  TrayItemId id = 0;
  bool separator = false;
  bool checkable = false;
  std::string title;
  std::string tooltip;
  bool enabled = true;
  bool checked = false;

  bool operator==(const TrayItemState&) const = default;
};

class TrayKit {
 public:
  virtual ~TrayKit() = default;

  // Runs the event loop on the calling thread until quit(), a close of the kit's window or the
  // end of the user's session. `onReady` runs once on the calling thread once the icon exists,
  // and `onExit` on the calling thread while quitting, after the icon is gone: both must be
  // short (start work elsewhere). Returns when the loop has ended.
  virtual void run(std::function<void()> onReady, std::function<void()> onExit) = 0;
  // Ends the loop; from any thread, a repeated call is harmless.
  virtual void quit() = 0;

  // The icon from the bytes of an icon file (ICO with PNG images); the tooltip of the icon.
  virtual void setIcon(std::string_view icoBytes) = 0;
  virtual void setTooltip(std::string_view text) = 0;

  // Menu entries are appended in call order.
  virtual TrayItemId addItem(std::string_view title, std::string_view tooltip) = 0;
  virtual TrayItemId addCheckItem(std::string_view title, std::string_view tooltip, bool checked) = 0;
  virtual void addSeparator() = 0;

  virtual void setTitle(TrayItemId item, std::string_view title) = 0;
  virtual void setItemTooltip(TrayItemId item, std::string_view tooltip) = 0;
  virtual void setEnabled(TrayItemId item, bool enabled) = 0;
  virtual void setChecked(TrayItemId item, bool checked) = 0;
  virtual bool checked(TrayItemId item) const = 0;
  virtual std::vector<TrayItemState> items() const = 0;

  // Where clicks on enabled items go: called on the loop's thread (the Win32 kit's window
  // thread) for each one until the loop has ended, so it must only hand the click on. Set
  // before run().
  virtual void onClick(std::function<void(TrayItemId)> handler) = 0;
  // Where the system's events go, like clicks: on the loop's thread until the loop has ended, so
  // it must only hand the event on (a suspend does not wait for it). Set before run(). A resume
  // comes once, however many notices the system sends for it. The headless kit hears none.
  virtual void onSystemEvent(std::function<void(SystemEvent)> handler) = 0;
};

// The platform's kit: Win32 on Windows, the headless one elsewhere.
std::unique_ptr<TrayKit> newSystemTray();

}  // namespace tavrin::platform