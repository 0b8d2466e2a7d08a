/*
 * Keeps the menu entries in a vector and passes clicks and system events to the registered
 * handlers. An entry's id is its position plus one, which lets lookups index the vector directly.
 * Delivery checks the state and takes a share of the handler under mu_, then calls it with the
 * lock released; endClicks() shuts off both kinds of delivery for good. A separate parser reads
 * the image directory of an ICO file and checks its bounds.
 */
#include "platform/tray_records.h"

namespace tavrin::platform {

TrayItemId TrayRecords::addItem(std::string_view title, std::string_view tooltip) {
  std::lock_guard lock(mu_);
  // Ids start at 1: the Win32 kit uses them as menu commands, where 0 means "none chosen".
  TrayItemId id = items_.size() + 1;
  items_.push_back({.id = id, .title = std::string(title), .tooltip = std::string(tooltip)});
  return id;
}

TrayItemId TrayRecords::addCheckItem(std::string_view title, std::string_view tooltip, bool checked) {
  std::lock_guard lock(mu_);
  TrayItemId id = items_.size() + 1;
  items_.push_back(
      {.id = id, .checkable = true, .title = std::string(title), .tooltip = std::string(tooltip), .checked = checked});
  return id;
}

void TrayRecords::addSeparator() {
  std::lock_guard lock(mu_);
  // A separator uses up an id too, or later ids would no longer match their positions: item,
  // separator, item get 1, 2 and 3.
  items_.push_back({.id = items_.size() + 1, .separator = true, .enabled = false});
}

// The caller must hold mu_ for as long as it uses the pointer, since an append may move the
// entries.
TrayItemState* TrayRecords::findLocked(TrayItemId item) {
  if (item == 0 || item > items_.size()) return nullptr;
  return &items_[item - 1];
}

const TrayItemState* TrayRecords::findLocked(TrayItemId item) const {
  if (item == 0 || item > items_.size()) return nullptr;
  return &items_[item - 1];
}

void TrayRecords::setTitle(TrayItemId item, std::string_view title) {
  std::lock_guard lock(mu_);
  // Unknown ids and separators are silently ignored, here and in the setters below.
  if (auto* it = findLocked(item); it && !it->separator) it->title = title;
}

void TrayRecords::setItemTooltip(TrayItemId item, std::string_view tooltip) {
  std::lock_guard lock(mu_);
  if (auto* it = findLocked(item); it && !it->separator) it->tooltip = tooltip;
}

void TrayRecords::setEnabled(TrayItemId item, bool enabled) {
  std::lock_guard lock(mu_);
  if (auto* it = findLocked(item); it && !it->separator) it->enabled = enabled;
}

void TrayRecords::setChecked(TrayItemId item, bool checked) {
  std::lock_guard lock(mu_);
  if (auto* it = findLocked(item); it && !it->separator) it->checked = checked;
}

bool TrayRecords::checked(TrayItemId item) const {
  std::lock_guard lock(mu_);
  auto* it = findLocked(item);
  return it && it->checked;
}

std::vector<TrayItemState> TrayRecords::items() const {
  std::lock_guard lock(mu_);
  return items_;
}

void TrayRecords::onClick(std::function<void(TrayItemId)> handler) {
  std::lock_guard lock(mu_);
  // A delivery already under way keeps the previous function alive through its own shared pointer.
  handler_ = std::make_shared<const std::function<void(TrayItemId)>>(std::move(handler));
}

bool TrayRecords::deliver(TrayItemId item) {
  std::shared_ptr<const std::function<void(TrayItemId)>> handler;
  {
    std::lock_guard lock(mu_);
    auto* it = findLocked(item);
    // An empty std::function counts as no handler, because calling it would throw.
    if (ended_ || !it || it->separator || !it->enabled || !handler_ || !*handler_) return false;
    handler = handler_;
  }
  // Outside the lock: the handler may read or change the records.
  (*handler)(item);
  return true;
}

void TrayRecords::onSystemEvent(std::function<void(SystemEvent)> handler) {
  std::lock_guard lock(mu_);
  systemHandler_ = std::make_shared<const std::function<void(SystemEvent)>>(std::move(handler));
}

bool TrayRecords::deliverSystemEvent(SystemEvent event) {
  std::shared_ptr<const std::function<void(SystemEvent)>> handler;
  {
    std::lock_guard lock(mu_);
    if (ended_ || !systemHandler_ || !*systemHandler_) return false;
    handler = systemHandler_;
  }
  (*handler)(event);
  return true;
}

void TrayRecords::endClicks() {
  std::lock_guard lock(mu_);
  // A handler call that passed its check before this point may still be running afterwards.
  ended_ = true;
  cv_.notify_all();
}

bool TrayRecords::clicksEnded() const {
  std::lock_guard lock(mu_);
  return ended_;
}

namespace {
// Does no bounds check, so callers must ensure at + 1 is inside. The casts keep bytes from 0x80 up
// from turning negative; bytes 34 12 (hex) give 0x1234.
std::uint32_t le16(std::string_view b, std::size_t at) {
  return static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8;
}
std::uint32_t le32(std::string_view b, std::size_t at) { return le16(b, at) | le16(b, at + 2) << 16; }
}  // namespace

// One bad entry rejects the whole file; no partial list is returned.
std::optional<std::vector<IcoImage>> parseIco(std::string_view bytes) {
  constexpr std::size_t headerSize = 6, entrySize = 16;
  if (bytes.size() < headerSize || le16(bytes, 0) != 0 || le16(bytes, 2) != 1) return std::nullopt;
  std::size_t count = le16(bytes, 4);
  // Two images, for example, need at least 6 + 2 * 16 = 38 bytes.
  if (count == 0 || bytes.size() < headerSize + count * entrySize) return std::nullopt;
  std::vector<IcoImage> out;
  for (std::size_t i = 0; i < count; ++i) {
    std::size_t e = headerSize + i * entrySize;
    IcoImage img;
    // 0 in the one-byte width or height stands for 256.
    img.width = static_cast<unsigned char>(bytes[e]) ? static_cast<unsigned char>(bytes[e]) : 256;
    img.height = static_cast<unsigned char>(bytes[e + 1]) ? static_cast<unsigned char>(bytes[e + 1]) : 256;
    img.bitCount = static_cast<int>(le16(bytes, e + 6));
    img.size = le32(bytes, e + 8);
    img.offset = le32(bytes, e + 12);
    // Comparing with the bytes left after the offset avoids a sum that could wrap, and testing the
    // offset first keeps the subtraction from going below zero. In a 100-byte file at offset 90,
    // size 10 passes and 11 fails.
    if (img.size == 0 || img.offset > bytes.size() || img.size > bytes.size() - img.offset) return std::nullopt;
    out.push_back(img);
  }
  return out;
}

}  // namespace tavrin::platform
