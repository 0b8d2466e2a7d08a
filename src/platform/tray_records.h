#pragma once
// What every tray kit keeps the same way: the menu's item records and the hand-over of clicks
// to the handler. The kits derive from it and add the icon and the event loop.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/tray.h"

namespace tavrin::platform {

class TrayRecords : public TrayKit {
 public:
  TrayItemId addItem(std::string_view title, std::string_view tooltip) override;
  TrayItemId addCheckItem(std::string_view title, std::string_view tooltip, bool checked) override;
  void addSeparator() override;

  void setTitle(TrayItemId item, std::string_view title) override;
  void setItemTooltip(TrayItemId item, std::string_view tooltip) override;
  void setEnabled(TrayItemId item, bool enabled) override;
  void setChecked(TrayItemId item, bool checked) override;
  bool checked(TrayItemId item) const override;
  std::vector<TrayItemState> items() const override;

  void onClick(std::function<void(TrayItemId)> handler) override;
  void onSystemEvent(std::function<void(SystemEvent)> handler) override;

 protected:
  // Hands a click to the handler (outside the lock); false when the item is unknown, a
  // separator or disabled, no handler is set, or the loop has ended.
  bool deliver(TrayItemId item);
  // Hands a system event to its handler (outside the lock); false when none is set or the loop
  // has ended.
  bool deliverSystemEvent(SystemEvent event);
  // No more clicks, nor system events.
  void endClicks();
  bool clicksEnded() const;

  // Guards the records, the clicks and the derived kit's own shared fields.
  mutable std::mutex mu_;
  // Wakes whoever waits on the derived kit's loop.
  std::condition_variable cv_;

 private:
  TrayItemState* findLocked(TrayItemId item);
  const TrayItemState* findLocked(TrayItemId item) const;

  std::vector<TrayItemState> items_;
  std::shared_ptr<const std::function<void(TrayItemId)>> handler_;
  std::shared_ptr<const std::function<void(SystemEvent)>> systemHandler_;
  bool ended_ = false;
};

// One image of an icon file: its nominal size and where its bytes lie in the file.
struct IcoImage {
  int width = 0;
  int height = 0;
  int bitCount = 0;
  std::size_t offset = 0;
  std::size_t size = 0;
};

// The directory of an icon file (ICO); nullopt when the bytes are not a well-formed one
// (every image must lie inside the bytes).
std::optional<std::vector<IcoImage>> parseIco(std::string_view bytes);

}  // namespace tavrin::platform