// The refresh through the platform's real HTTP client against a server on 127.0.0.1.
#include <gtest/gtest.h>

#include <thread>

#include "knownapps/knownapps.h"
#include "platform/env.h"
#include "support/backend_double.h"
#include "support/support.h"

using namespace tavrin;

namespace {

using knownapps::Catalogue;
using knownapps::Options;
using testsupport::BackendDouble;
using testsupport::CannedResponse;
using testsupport::LogCapture;
using testsupport::readAll;
using testsupport::RecordedRequest;
using testsupport::ScopedEnv;
using testsupport::TempDir;

// The only app is slack, so a loaded copy shows as a list of size 1 with version served-1. Tests
// also compare the cache file with this exact text and cut it to 20 characters to get an
// incomplete document.
const std::string Doc =
    R"({"version":"served-1","apps":[{"id":"slack","platforms":{"windows":{"exes":["slack.exe"]}}}]})";

// The product's options with the cache moved into a temporary folder.
Options systemOptions(const TempDir& dir) {
  // Callers set TAVRIN_BASE_URL before calling this, so the test server's address is in place
  // before the options and the catalogue are built.
  auto o = Options::system();
  // The lambda owns its copy of the path, but the folder itself lives only as long as the caller's
  // TempDir.
  o.cachePath = [path = dir / "known-apps.json"] { return common::Result<std::filesystem::path>(path); };
  return o;
}

// The location may be a bare path such as "/r1"; the client then resolves it against the server it
// asked.
CannedResponse redirectTo(const std::string& location) {
  CannedResponse r{302, ""};
  r.contentType = "text/plain";
  r.headers = {{"Location", location}};
  return r;
}

// The base and "/known-apps.json" are joined as they stand, and the client must send the doubled
// slash unchanged, which the recorded target proves.
TEST(LoopbackRefresh, BaseUrlEndingInASlashGivesADoubleSlash) {
  BackendDouble server;
  server.setHandler([](const RecordedRequest&) { return std::optional(CannedResponse::json(200, Doc)); });
  ScopedEnv base("TAVRIN_BASE_URL", server.baseUrl() + "/");
  TempDir dir;
  Catalogue cat(systemOptions(dir));
  EXPECT_EQ(cat.url(), server.baseUrl() + "//known-apps.json");
  // Capture starts once the catalogue is built, so the exact comparison below covers the refresh.
  LogCapture log;
  cat.Refresh();
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "//known-apps.json");
  EXPECT_EQ(log.messages(),
            std::vector<std::string>{"knownapps: loaded 1 apps (version=served-1, source=network refresh)"});
  // The cache holds the served bytes themselves, not JSON written out again.
  EXPECT_EQ(readAll(dir / "known-apps.json"), Doc);
}

TEST(LoopbackRefresh, RedirectFollowedThenStatusOtherThan200) {
  BackendDouble server;
  server.route("GET", "/known-apps.json", redirectTo("/moved/known-apps.json"));
  // The 404 carries a document that would load, so the empty list below shows that the status
  // alone rules it out.
  server.route("GET", "/moved/known-apps.json", CannedResponse::json(404, Doc));
  ScopedEnv base("TAVRIN_BASE_URL", server.baseUrl());
  TempDir dir;
  Catalogue cat(systemOptions(dir));
  LogCapture log;
  cat.Refresh();
  // One request for the original path and one for the target: the logged 404 is the status of the
  // last hop.
  EXPECT_EQ(server.requests().size(), 2u);
  EXPECT_EQ(log.messages(), std::vector<std::string>{"knownapps: refresh HTTP 404, keeping current data"});
  EXPECT_TRUE(cat.List()->empty());
  EXPECT_FALSE(std::filesystem::exists(dir / "known-apps.json"));
}

// One network-error line naming the cause; no cache written.
void expectNetworkError(Options opts, const TempDir& dir) {
  const std::string prefix = "knownapps: refresh network error, keeping current data: ";
  Catalogue cat(std::move(opts));
  LogCapture log;
  cat.Refresh();
  auto lines = log.messages();
  // A fatal assertion here leaves only this helper, guarding lines[0]; the calling test still runs
  // its remaining lines.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with(prefix)) << lines[0];
  // The wording of the cause belongs to the platform, so only its presence is checked.
  EXPECT_GT(lines[0].size(), prefix.size()) << "the cause is given";
  EXPECT_FALSE(std::filesystem::exists(dir / "known-apps.json"));
}

TEST(LoopbackRefresh, ConnectionRefused) {
  TempDir dir;
  // Nothing listens on a port that a stopped server held.
  BackendDouble gone;
  gone.stop();
  // The address is read after the stop, so baseUrl() must still give the port the server had.
  ScopedEnv base("TAVRIN_BASE_URL", gone.baseUrl());
  expectNetworkError(systemOptions(dir), dir);
}

TEST(LoopbackRefresh, NoAnswerWithinTheLimit) {
  TempDir dir;
  BackendDouble server;
  server.setHandler([](const RecordedRequest&) { return std::optional(CannedResponse::hang()); });
  ScopedEnv base("TAVRIN_BASE_URL", server.baseUrl());
  auto opts = systemOptions(dir);
  opts.refreshTimeout = std::chrono::milliseconds(300);  // the product waits 10 s
  expectNetworkError(opts, dir);
  server.stop();
}

TEST(LoopbackRefresh, TooManyRedirects) {
  TempDir dir;
  // Redirects without end: the client gives up after ten.
  BackendDouble server;
  // The count travels in the path, so the handler keeps no state: "/known-apps.json" gives n = 0
  // and leads to "/r1", then "/r1" gives n = 1 and leads to "/r2".
  server.setHandler([](const RecordedRequest& r) {
    int n = r.path() == "/known-apps.json" ? 0 : std::stoi(r.path().substr(2));
    return std::optional(redirectTo("/r" + std::to_string(n + 1)));
  });
  ScopedEnv base("TAVRIN_BASE_URL", server.baseUrl());
  expectNetworkError(systemOptions(dir), dir);
  // Eleven is the first request plus ten followed redirects; it is an upper bound, so a client
  // that stops sooner passes too.
  EXPECT_LE(server.requests().size(), 11u);
}

// The status arrived but the body did not come whole: one read-error line naming the cause;
// the catalogue and the cache stay as they were, and nothing of what was read is parsed.
TEST(LoopbackRefresh, BodyThatCannotBeReadWholeIsAReadError) {
  struct Case {
    const char* name;
    CannedResponse answer;
  } cases[] = {
      {"stalled until the limit", CannedResponse::stall(Doc.substr(0, 20))},
      {"cut by the server closing the connection", CannedResponse::cut(200, Doc.substr(0, 20))},
      // What was read is a whole document: still not taken, the head announced more.
      {"cut after a whole document", CannedResponse::cut(200, Doc)},
  };
  // Each case gets its own folder, server and catalogue, so no cache file or request carries over
  // to the next.
  for (const auto& c : cases) {
    TempDir dir;
    BackendDouble server;
    server.route("GET", "/known-apps.json", c.answer);
    ScopedEnv base("TAVRIN_BASE_URL", server.baseUrl());
    auto opts = systemOptions(dir);
    opts.refreshTimeout = std::chrono::milliseconds(300);  // the product waits 10 s
    Catalogue cat(std::move(opts));
    LogCapture log;
    auto start = std::chrono::steady_clock::now();
    cat.Refresh();
    // The bound is far above the 300 ms limit: it catches a refresh that hangs without failing on
    // a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30)) << c.name;
    const std::string prefix = "knownapps: refresh read error: ";
    auto lines = log.messages();
    ASSERT_EQ(lines.size(), 1u) << c.name;
    EXPECT_TRUE(lines[0].starts_with(prefix + "GET " + server.baseUrl() + "/known-apps.json: ")) << lines[0];
    EXPECT_TRUE(cat.List()->empty()) << c.name;
    EXPECT_FALSE(std::filesystem::exists(dir / "known-apps.json")) << c.name;
    // No half-written temporary file may stay behind either.
    EXPECT_FALSE(std::filesystem::exists(dir / "known-apps.json.tmp")) << c.name;
    server.stop();
  }
}

TEST(LoopbackRefresh, StatusOtherThan200WithABodyCutShortIsAnHttpError) {
  TempDir dir;
  BackendDouble server;
  // The same kind of cut under a 200 is a read error; here the status decides first, and the
  // missing rest of the body goes unreported.
  server.route("GET", "/known-apps.json", CannedResponse::cut(503, "unavail"));
  ScopedEnv base("TAVRIN_BASE_URL", server.baseUrl());
  Catalogue cat(systemOptions(dir));
  LogCapture log;
  cat.Refresh();
  EXPECT_EQ(log.messages(), std::vector<std::string>{"knownapps: refresh HTTP 503, keeping current data"});
  EXPECT_FALSE(std::filesystem::exists(dir / "known-apps.json"));
}

// The package-level operations: the start load, then one refresh from TAVRIN_BASE_URL about
// two seconds later, cached under APPDATA.
TEST(ProcessCatalogue, StartsFromTheBuiltInCopyAndRefreshesOnce) {
  BackendDouble server;
  server.route("GET", "/known-apps.json", CannedResponse::json(200, Doc));
  TempDir dir;
  ScopedEnv base("TAVRIN_BASE_URL", server.baseUrl());
  ScopedEnv appdata("APPDATA", platform::fromPath(dir.path()));
  // Capture begins before Start because the line of the start load is expected too.
  LogCapture log;
  knownapps::Start();
  // This count and the version in the log line below belong to the bundled list and change with
  // it.
  EXPECT_EQ(knownapps::List()->size(), 176u);
  EXPECT_TRUE(std::filesystem::is_directory(dir / "Tavrin"));
  ASSERT_TRUE(server.waitForRequests(1, std::chrono::seconds(30)));
  // A request seen by the server is not yet a loaded list, so this polls for up to 3000 × 10 ms =
  // 30 s until the single served app replaces the 176.
  for (int i = 0; i < 3000 && knownapps::List()->size() != 1; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  knownapps::Stop();
  // The served list knows only slack, so chatgpt adds nothing to the result.
  EXPECT_EQ(knownapps::ResolveDesktopProcessList({"slack", "chatgpt"}), std::vector<std::string>{"slack.exe"});
  EXPECT_EQ(readAll(dir / "Tavrin" / "known-apps.json"), Doc);
  EXPECT_EQ(log.messages(),
            (std::vector<std::string>{"knownapps: loaded 176 apps (version=2026-04-08-v2, source=bundled)",
                                      "knownapps: loaded 1 apps (version=served-1, source=network refresh)"}));
  EXPECT_EQ(server.requests().size(), 1u);
}

}  // namespace
