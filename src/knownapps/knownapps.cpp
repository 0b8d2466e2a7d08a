#include "knownapps/knownapps.h"

#include <system_error>

#include "common/log.h"
#include "platform/datafolder.h"
#include "platform/file.h"

namespace tavrin::knownapps {

std::string catalogueUrl(const std::string& baseUrl) { return baseUrl + std::string(CataloguePath); }

common::Result<platform::Path> diskCachePath() {
  // Checked at each use, right before the read or the write: in a linked folder there is no cache.
  auto dir = platform::DataFolder::open(platform::DataKind::Roaming, true);
  if (!dir) return common::fail(dir.error());
  return dir->path() / "known-apps.json";
}

Catalogue::Catalogue(Options opts)
    : opts_(std::move(opts)), installed_(Installed{.apps = std::make_shared<const std::vector<AppEntry>>()}) {}

Catalogue::~Catalogue() { Stop(); }

void Catalogue::Start() {
  std::lock_guard lock(taskMu_);
  if (started_) return;
  started_ = true;
  loadAtStart();
  task_ = std::jthread([this, stop = stop_.token()] { refreshAfterDelay(stop); });
}

void Catalogue::Stop() {
  std::jthread task;
  {
    std::lock_guard lock(taskMu_);
    started_ = true;  // a stopped catalogue never starts its task again
    task = std::move(task_);
  }
  stop_.requestStop();
  if (task.joinable()) task.join();
}

void Catalogue::refreshAfterDelay(common::StopToken stop) {
  if (!stop.waitFor(opts_.refreshDelay)) return;
  Refresh();
}

AppList Catalogue::List() const { return installed_.lockShared()->apps; }

std::string Catalogue::Version() const { return installed_.lockShared()->version; }

BlockLists Catalogue::Lists() const { return installed_.lockShared()->lists; }

void Catalogue::loadAtStart() {
  if (auto cached = loadFromDiskCache()) {
    applyParsed(cached->Version, cached->Apps, "disk cache", std::move(cached->Lists));
    return;
  }
  if (auto builtIn = parse(opts_.builtIn)) {
    applyParsed(builtIn->Version, builtIn->Apps, "bundled", std::move(builtIn->Lists));
    return;
  }
  common::Log("knownapps: no source available");
}

std::optional<knownAppsFile> Catalogue::loadFromDiskCache() const {
  if (!opts_.cachePath) return std::nullopt;
  auto path = opts_.cachePath();
  if (!path) return std::nullopt;
  // What a crash of an earlier run's write left; the refresh that writes it starts after this.
  platform::removeLeftoverTemporaries(*path);
  // Too big to be a catalogue: not even read.
  if (auto stamp = platform::fileStamp(*path); stamp && stamp->size > MaxDocumentBytes) return std::nullopt;
  auto bytes = platform::readFile(*path);
  if (!bytes) return std::nullopt;
  return parse(*bytes);
}

void Catalogue::applyParsed(std::string version, const std::vector<appRecord>& apps, std::string_view source,
                            BlockLists lists) {
  auto list = std::make_shared<std::vector<AppEntry>>();
  list->reserve(apps.size());
  for (const auto& a : apps)
    list->push_back({a.ID, a.Name, a.Category, a.AITool, a.WindowsExes, a.MacBundles, a.Domains});
  const size_t count = list->size();
  {
    auto installed = installed_.lock();
    installed->apps = std::move(list);
    installed->version = version;
    installed->lists = std::move(lists);
  }
  common::Log("knownapps: loaded " + std::to_string(count) + " apps (version=" + version +
              ", source=" + std::string(source) + ")");
}

namespace {

// Replaced in one step, so a reader never sees half a document. Failures are silent: the
// catalogue in memory is what matters for this run.
void writeCache(const platform::Path& path, std::string_view bytes) { (void)platform::replaceFile(path, bytes); }

}  // namespace

void Catalogue::Refresh() {
  if (!opts_.newClient) return;
  auto client = opts_.newClient(opts_.refreshTimeout);
  platform::HttpRequest req;
  req.method = "GET";
  req.url = opts_.url;
  auto resp = client->send(req);
  if (!resp) {
    common::Log("knownapps: refresh network error, keeping current data: " + resp.error().message());
    return;
  }
  if (resp->status != 200) {
    common::Log("knownapps: refresh HTTP " + std::to_string(resp->status) + ", keeping current data");
    return;
  }
  // The body could not be read whole (the limit passed, the connection broke): nothing to parse.
  if (resp->bodyError) {
    common::Log("knownapps: refresh read error: " + resp->bodyError->message());
    return;
  }
  auto doc = parse(resp->body);
  if (!doc) {
    common::Log("knownapps: refresh parse failed, keeping current data");
    return;
  }
  if (opts_.cachePath) {
    if (auto path = opts_.cachePath()) writeCache(*path, resp->body);
  }
  applyParsed(doc->Version, doc->Apps, "network refresh", std::move(doc->Lists));
}

std::set<std::string> Catalogue::ResolveWindowsExes(const std::vector<std::string>& ids) const {
  const std::set<std::string> wanted(ids.begin(), ids.end());
  std::set<std::string> exes;
  // The list is read without the lock: an installed list never changes.
  auto list = List();
  for (const auto& app : *list)
    if (wanted.contains(app.ID)) exes.insert(app.WindowsExes.begin(), app.WindowsExes.end());
  return exes;
}

std::vector<std::string> Catalogue::ResolveDesktopProcessList(const std::vector<std::string>& ids) const {
  auto exes = ResolveWindowsExes(ids);
  return {exes.begin(), exes.end()};
}

}  // namespace tavrin::knownapps