// Decoding the catalogue document. The same document feeds the mobile clients, so members this
// agent does not read are skipped whatever they hold.
#include <algorithm>
#include <numeric>

#include <nlohmann/json.hpp>

#include "common/text.h"
#include "knownapps/knownapps.h"

namespace tavrin::knownapps {
namespace {

// Document order matters when two keys differ only in case: the later one wins.
using json = nlohmann::ordered_json;
using Members = json::object_t::Container;

// Builds the same tree as json::parse, within the bounds of DocumentBounds (it stops at the first
// value past one, so no more than a bounded tree is ever built), and appends each member instead
// of looking its key up:
// ordered_json finds a key by scanning the object, so building a large object that way is
// quadratic. Repeated keys are merged when their object closes, to the same outcome as
// json::parse: the member stays in its first place and takes the last value.
class TreeBuilder {
 public:
  explicit TreeBuilder(std::uint64_t& comparisons) : comparisons_(comparisons) {}

  json take() { return std::move(root_); }

  bool null() { return value(nullptr); }
  bool boolean(bool v) { return value(v); }
  bool number_integer(json::number_integer_t v) { return value(v); }
  bool number_unsigned(json::number_unsigned_t v) { return value(v); }
  bool number_float(json::number_float_t v, const json::string_t&) { return value(v); }
  bool string(json::string_t& v) { return v.size() <= DocumentBounds.stringBytes && value(v); }
  bool binary(json::binary_t& v) { return value(v); }

  bool start_object(std::size_t) {
    if (!room() || open_.size() >= DocumentBounds.depth) return false;
    open_.push_back(place(json::object()));
    items_.push_back(0);
    return true;
  }
  bool key(json::string_t& k) {
    if (k.size() > DocumentBounds.stringBytes || !roomInOpen()) return false;
    auto& members = static_cast<Members&>(open_.back()->get_ref<json::object_t&>());
    members.emplace_back(k, nullptr);
    member_ = &members.back().second;
    return true;
  }
  bool end_object() {
    mergeRepeatedKeys(open_.back()->get_ref<json::object_t&>());
    open_.pop_back();
    items_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    if (!room() || open_.size() >= DocumentBounds.depth) return false;
    open_.push_back(place(json::array()));
    items_.push_back(0);
    return true;
  }
  bool end_array() {
    open_.pop_back();
    items_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const json::exception&) { return false; }

 private:
  bool value(json v) {
    if (!room()) return false;
    place(std::move(v));
    return true;
  }

  // Counts one more value in the document, and one more item in the open array (an object's
  // members are counted by their keys); false past a bound.
  bool room() {
    if (++values_ > DocumentBounds.values) return false;
    return open_.empty() || !open_.back()->is_array() || roomInOpen();
  }
  bool roomInOpen() {
    // The document and its own members' values (the app list) may hold more than what is inside them.
    const std::size_t most = open_.size() <= 2 ? DocumentBounds.outerItems : DocumentBounds.innerItems;
    return ++items_.back() <= most;
  }

  // Puts a value where the document is at: the root, the next array item or the last key's value.
  json* place(json v) {
    if (open_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    json& top = *open_.back();
    if (top.is_array()) {
      top.get_ref<json::array_t&>().push_back(std::move(v));
      return &top.back();
    }
    *member_ = std::move(v);
    return member_;
  }

  // Sorting the places by key finds every repeated key in O(n log n).
  void mergeRepeatedKeys(Members& m) {
    if (m.size() < 2) return;
    std::vector<std::size_t> order(m.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      ++comparisons_;
      const int c = m[a].first.compare(m[b].first);
      return c != 0 ? c < 0 : a < b;
    });
    std::vector<bool> merged(m.size(), false);
    bool any = false;
    std::size_t first = order[0];
    for (std::size_t i = 1; i < order.size(); ++i) {
      ++comparisons_;
      if (m[order[i]].first != m[first].first) {
        first = order[i];
        continue;
      }
      // Equal keys come in document order, so the last assignment leaves the last value.
      m[first].second = std::move(m[order[i]].second);
      merged[order[i]] = true;
      any = true;
    }
    if (!any) return;
    Members kept;
    kept.reserve(m.size());
    for (std::size_t i = 0; i < m.size(); ++i)
      if (!merged[i]) kept.emplace_back(std::move(m[i]));
    m.swap(kept);
  }

  std::uint64_t& comparisons_;
  json root_;
  std::vector<json*> open_;         // the arrays and objects not yet closed, innermost last
  std::vector<std::size_t> items_;  // the items or members of each, so far
  json* member_ = nullptr;          // the value of the open object's last key
  std::size_t values_ = 0;          // in the whole document, so far
};

// Reads the tree once, member by member; each reader accepts its type or null (left empty) and
// refuses anything else.
class Reader {
 public:
  explicit Reader(std::uint64_t& comparisons) : comparisons_(comparisons) {}

  bool document(const json& doc, knownAppsFile& file) {
    return readObject(doc, [&](std::string_view key, const json& value) {
      if (sameKey(key, "version")) return readText(value, file.Version);
      if (sameKey(key, "apps")) return readApps(value, file.Apps);
      if (sameKey(key, "blockLists")) return readBlockLists(value, file.Lists);
      return true;
    });
  }

 private:
  bool sameKey(std::string_view a, std::string_view b) {
    ++comparisons_;
    return common::equalFold(a, b);
  }

  static bool readText(const json& v, std::string& out) {
    if (v.is_null()) return true;
    if (!v.is_string()) return false;
    out = v.get<std::string>();
    return true;
  }

  static bool readFlag(const json& v, bool& out) {
    if (v.is_null()) return true;
    if (!v.is_boolean()) return false;
    out = v.get<bool>();
    return true;
  }

  static bool readTexts(const json& v, std::vector<std::string>& out) {
    out.clear();
    if (v.is_null()) return true;
    if (!v.is_array()) return false;
    for (const auto& item : v) {
      std::string s;
      if (!readText(item, s)) return false;
      out.push_back(std::move(s));
    }
    return true;
  }

  // Calls `member(key, value)` for each member of an object; null is an object without members.
  template <class F>
  static bool readObject(const json& v, F member) {
    if (v.is_null()) return true;
    if (!v.is_object()) return false;
    for (auto it = v.begin(); it != v.end(); ++it)
      if (!member(std::string_view(it.key()), it.value())) return false;
    return true;
  }

  // {"<outer>": {"<inner>": [texts]}} for one platform.
  bool readPlatformList(const json& v, std::string_view inner, std::vector<std::string>& out) {
    return readObject(
        v, [&](std::string_view key, const json& value) { return !sameKey(key, inner) || readTexts(value, out); });
  }

  bool readPlatforms(const json& v, appRecord& app) {
    return readObject(v, [&](std::string_view key, const json& value) {
      if (sameKey(key, "windows")) return readPlatformList(value, "exes", app.WindowsExes);
      if (sameKey(key, "macos")) return readPlatformList(value, "bundleIds", app.MacBundles);
      if (sameKey(key, "web")) return readPlatformList(value, "domains", app.Domains);
      return true;
    });
  }

  bool readApp(const json& v, appRecord& app) {
    return readObject(v, [&](std::string_view key, const json& value) {
      if (sameKey(key, "id")) return readText(value, app.ID);
      if (sameKey(key, "name")) return readText(value, app.Name);
      if (sameKey(key, "category")) return readText(value, app.Category);
      if (sameKey(key, "aiTool")) return readFlag(value, app.AITool);
      if (sameKey(key, "platforms")) return readPlatforms(value, app);
      return true;
    });
  }

  bool readApps(const json& v, std::vector<appRecord>& out) {
    out.clear();
    if (v.is_null()) return true;
    if (!v.is_array()) return false;
    for (const auto& item : v) {
      appRecord app;
      if (!readApp(item, app)) return false;
      out.push_back(std::move(app));
    }
    return true;
  }

  bool readBlockLists(const json& v, BlockLists& out) {
    return readObject(v, [&](std::string_view key, const json& value) {
      if (sameKey(key, "version")) return readText(value, out.Version);
      if (sameKey(key, "date")) return readText(value, out.Date);
      if (sameKey(key, "social")) return readChecked(value, out.Social, isHostName);
      if (sameKey(key, "aiTools")) return readChecked(value, out.AITools, isHostName);
      if (sameKey(key, "searchEngines")) return readChecked(value, out.SearchEngines, isHostName);
      if (sameKey(key, "browserExes")) return readChecked(value, out.BrowserExes, isExeName);
      if (sameKey(key, "aiAppExes")) return readChecked(value, out.AIAppExes, isExeName);
      return true;
    });
  }

  static bool readChecked(const json& v, std::vector<std::string>& out, bool (*valid)(std::string_view)) {
    return readTexts(v, out) && std::ranges::all_of(out, valid);
  }

  // A name that becomes a hosts line and a URL block-list entry: two or more labels of ASCII
  // letters, digits and inner hyphens. Nothing else may pass, since a blank or line end would add
  // a line of the document's choosing to the hosts file, and "*" or "com" would block the web.
  static bool isHostName(std::string_view name) {
    if (name.empty() || name.size() > 253) return false;
    std::size_t labels = 0;
    for (std::size_t at = 0; at <= name.size();) {
      std::size_t end = name.find('.', at);
      if (end == std::string_view::npos) end = name.size();
      const auto label = name.substr(at, end - at);
      if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
      for (char c : label)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')) return false;
      ++labels;
      at = end + 1;
    }
    return labels >= 2;
  }

  // An image name the monitor hands to taskkill: a file name ending in ".exe", without a folder,
  // drive, wildcard, quote or control character.
  static bool isExeName(std::string_view name) {
    if (name.size() <= 4 || name.size() > 260 || !common::equalFold(name.substr(name.size() - 4), ".exe")) return false;
    return std::ranges::none_of(name, [](unsigned char c) {
      return c < 0x20 || c == 0x7f ||
             std::string_view("\\/:*?\"<>|").find(static_cast<char>(c)) != std::string_view::npos;
    });
  }

  std::uint64_t& comparisons_;
};

}  // namespace

std::optional<knownAppsFile> parse(std::string_view bytes, DecodeCost* cost) {
  // The cache is writable without rights and read by the elevated agent at start.
  if (bytes.size() > MaxDocumentBytes) return std::nullopt;
  DecodeCost local;
  auto& comparisons = (cost ? *cost : local).keyComparisons;
  json doc;
  try {
    TreeBuilder builder(comparisons);
    if (!json::sax_parse(bytes, &builder)) return std::nullopt;
    doc = builder.take();
  } catch (const json::exception&) {
    return std::nullopt;
  }
  knownAppsFile file;
  if (!Reader(comparisons).document(doc, file)) return std::nullopt;
  return file;
}

}  // namespace tavrin::knownapps