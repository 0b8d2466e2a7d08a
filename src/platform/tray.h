#pragma once
// The notification-area icon with its tooltip and popup menu. On Windows the Win32 kit runs on
// the thread that calls run() (the main thread); elsewhere, and in tests, a recording double
// with the same interface stands in (platform/tray_double.h).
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

#include "common/stop.h"

namespace tavrin::platform {

using TrayItemId = std::size_t;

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

  // Runs the event loop on the calling thread until quit() or the end of the user's session.
  // `onReady` runs on a task of its own once the icon exists; `onExit` runs on the calling
  // thread while quitting, after the icon is gone. Returns when the loop has ended.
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

  // Waits for the next click on an enabled item and returns it; nullopt once `stop` is
  // requested or the loop has ended. A click is delivered only while someone waits here:
  // clicks made while nobody waits are dropped, not queued.
  virtual std::optional<TrayItemId> waitClick(common::StopToken stop) = 0;
};

// The platform's kit: Win32 on Windows, the recording double elsewhere.
std::unique_ptr<TrayKit> newSystemTray();

}  // namespace tavrin::platform