#pragma once
// What every tray kit keeps the same way: the menu's item records and the hand-over of clicks
// to a waiting dispatcher. The kits derive from it and add the icon and the event loop.
#include <condition_variable>
#include <cstdint>
#include <deque>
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

  std::optional<TrayItemId> waitClick(common::StopToken stop) override;

 protected:
  // Hands a click to one waiting dispatcher; false (dropped) when nobody waits, the item is
  // unknown, a separator or disabled, or the loop has ended.
  bool deliver(TrayItemId item);
  // How many dispatchers wait for a click and have not been handed one yet.
  int waiters() const;
  // No more clicks: current and later waits return nullopt.
  void endClicks();
  bool clicksEnded() const;

  // Guards the records, the clicks and the derived kit's own shared fields.
  mutable std::mutex mu_;
  // Wakes click waiters and whoever waits for them.
  std::condition_variable cv_;

 private:
  TrayItemState* findLocked(TrayItemId item);
  const TrayItemState* findLocked(TrayItemId item) const;

  std::vector<TrayItemState> items_;
  int waiters_ = 0;                // waiting, not yet handed a click
  std::deque<TrayItemId> handed_;  // clicks handed to waiters, not yet taken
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