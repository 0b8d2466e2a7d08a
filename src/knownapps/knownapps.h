#pragma once
// The known-apps catalogue: for each app id that a business may allow, the executables,
// bundle identifiers and web domains that belong to it. Loaded at start from the disk cache or
// the built-in copy, refreshed once from the web a little later.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/error.h"
#include "common/guarded.h"
#include "common/stop.h"
#include "platform/http_client.h"
#include "platform/path.h"

namespace tavrin::knownapps {

// One catalogue entry in memory.
struct AppEntry {
  std::string ID;
  std::string Name;
  std::string Category;
  bool AITool = false;
  std::vector<std::string> WindowsExes;
  std::vector<std::string> MacBundles;
  std::vector<std::string> Domains;

  bool operator==(const AppEntry&) const = default;
};

// The document as decoded: only the members the agent reads.
struct appRecord {
  std::string ID;
  std::string Name;
  std::string Category;
  bool AITool = false;
  std::vector<std::string> WindowsExes;  // platforms.windows.exes
  std::vector<std::string> MacBundles;   // platforms.macos.bundleIds
  std::vector<std::string> Domains;      // platforms.web.domains
};

// "blockLists": what restriction modes block, shipped with the catalogue so that it can be
// brought up to date without a new agent. Names and executables are checked when read (host
// names of letters, digits and hyphens; executable names without a path); a list that is
// missing or null is empty, and the agent then keeps its built-in one.
struct BlockLists {
  std::string Version;
  std::string Date;
  std::vector<std::string> Social;
  std::vector<std::string> AITools;
  std::vector<std::string> SearchEngines;
  std::vector<std::string> BrowserExes;
  std::vector<std::string> AIAppExes;

  bool operator==(const BlockLists&) const = default;
};

struct knownAppsFile {
  std::string Version;
  std::vector<appRecord> Apps;
  BlockLists Lists;
};

using AppList = std::shared_ptr<const std::vector<AppEntry>>;

inline constexpr std::string_view CataloguePath = "/known-apps.json";
inline constexpr std::chrono::milliseconds RefreshDelay{2000};
inline constexpr std::chrono::milliseconds RefreshTimeout{10000};

// The largest document accepted, from the cache or the web. The built-in copy is about 55 KiB
// for 176 apps; 4 MiB leaves room for a catalogue many times larger, and decoding that much
// at start takes a fraction of a second.
inline constexpr std::size_t MaxDocumentBytes = 4 * 1024 * 1024;

// What a document may hold beyond its size, checked while it is read, so that an accepted one
// decodes in a few milliseconds and a few megabytes. The built-in catalogue has 176 apps, 3,396
// values, 7 levels, at most 10 names in a list and no text over 172 bytes.
struct Bounds {
  std::size_t depth;        // levels of nested arrays and objects, the document's own included
  std::size_t outerItems;   // items of the document or of its members' values (the apps)
  std::size_t innerItems;   // items of anything inside those (an app's members, a list of names)
  std::size_t values;       // values in the whole document, containers included
  std::size_t stringBytes;  // bytes of one text or key, once decoded
};
inline constexpr Bounds DocumentBounds{
    .depth = 16, .outerItems = 10'000, .innerItems = 1'000, .values = 50'000, .stringBytes = 4'096};

// The work one decode did: every comparison of a key with another key or with a wanted name.
struct DecodeCost {
  std::uint64_t keyComparisons = 0;
};

// Decodes a catalogue document: keys match without regard to case, null or missing is empty,
// a value of the wrong type anywhere makes the whole document invalid (nullopt), and so do a
// block-list name that is not a host name or executable name (it would reach the hosts file and
// the browsers' policies), and a
// document over MaxDocumentBytes or past one of DocumentBounds. Of two members with the very same key, the later value
// takes the place of the first. Time is O(n log n) in the document's size.
std::optional<knownAppsFile> parse(std::string_view bytes, DecodeCost* cost = nullptr);

// known-apps.json in the roaming data folder (platform::DataFolder); creates the folder, and
// fails where it is linked.
common::Result<platform::Path> diskCachePath();

// The catalogue URL for a base URL: appended as is, so a base ending in "/" gives "//".
std::string catalogueUrl(const std::string& baseUrl);

// What the catalogue needs from outside; tests replace any of it.
struct Options {
  std::string url;  // the document's address
  std::function<std::unique_ptr<platform::HttpClient>(std::chrono::milliseconds)> newClient;
  std::function<common::Result<platform::Path>()> cachePath;
  std::string_view builtIn;  // the built-in document
  std::chrono::milliseconds refreshDelay = RefreshDelay;
  std::chrono::milliseconds refreshTimeout = RefreshTimeout;

  // The product's settings: URL from TAVRIN_BASE_URL or the build, the platform client,
  // the cache in the roaming data folder and the embedded copy.
  static Options system();
};

// The catalogue record: the installed list and its version under one reader-writer lock, and
// the one delayed refresh on a thread of its own.
class Catalogue {
 public:
  explicit Catalogue(Options opts);
  ~Catalogue();  // stops the refresh task, waiting for an exchange in flight
  Catalogue(const Catalogue&) = delete;
  Catalogue& operator=(const Catalogue&) = delete;

  // The start load (disk cache, else the built-in copy) and the refresh task, once.
  void Start();
  // Ends the refresh task: a pending wait ends at once, an exchange in flight is waited for.
  void Stop();

  // The installed list, shared: a later load installs a new list and leaves this one alone.
  AppList List() const;
  std::string Version() const;
  // The installed document's block lists (empty lists where it has none).
  BlockLists Lists() const;
  // Fetches the document once; a valid one is cached on disk and installed.
  void Refresh();

  std::set<std::string> ResolveWindowsExes(const std::vector<std::string>& ids) const;
  std::vector<std::string> ResolveDesktopProcessList(const std::vector<std::string>& ids) const;

  // The start load alone, without the refresh task.
  void loadAtStart();
  std::optional<knownAppsFile> loadFromDiskCache() const;
  void applyParsed(std::string version, const std::vector<appRecord>& apps, std::string_view source,
                   BlockLists lists = {});

  const std::string& url() const { return opts_.url; }

 private:
  void refreshAfterDelay(common::StopToken stop);

  const Options opts_;
  struct Installed {
    AppList apps;
    std::string version;
    BlockLists lists;
  };
  common::Guarded<Installed, std::shared_mutex> installed_;

  std::mutex taskMu_;  // guards task_ and started_
  bool started_ = false;
  common::StopSource stop_;
  std::jthread task_;
};

// The process's catalogue, made from Options::system() on first use.
Catalogue& processCatalogue();

// Package-level operations on the process's catalogue.
// Start: at process start, before anything reads the catalogue.
void Start();
void Stop();
AppList List();
void Refresh();
std::set<std::string> ResolveWindowsExes(const std::vector<std::string>& ids);
std::vector<std::string> ResolveDesktopProcessList(const std::vector<std::string>& ids);

}  // namespace tavrin::knownapps