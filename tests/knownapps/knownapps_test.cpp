/*
 * Follows a known-apps document from its text to the executable names an allow list resolves to.
 * The decoding tests call parse() directly and settle what is accepted, what is refused whole and
 * how much work a large document may cause. The others build a Catalogue from a Fixture, which
 * supplies a temporary cache file and a fake HTTP client shared by every client the catalogue
 * makes. There the order of calls matters: loadAtStart() takes the cache or else the built-in
 * copy, Refresh() replaces the list and the cache from the network, and Start() does the first at
 * once and the second after a delay. Log lines are compared exactly, so captures usually begin
 * only after the set-up.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "knownapps/knownapps.h"
#include "platform/env.h"
#include "resources/known_apps.h"
#include "support/fake_http.h"
#include "support/support.h"

using namespace tavrin;

namespace {

using knownapps::Catalogue;
using knownapps::Options;
using testsupport::LogCapture;
using testsupport::readAll;
using testsupport::ScopedEnv;
using testsupport::TempDir;
using testsupport::writeAll;

// ---- decoding ----

TEST(Parse, ValidAndInvalidDocuments) {
  // Two rules run through these rows. A null or absent member counts as empty, and even a null app
  // still counts as one entry. A wrong type in a member the decoder reads refuses the whole
  // document, though it stands in the last app or under a key in another case. Members it does not
  // read may hold any type.
  struct Case {
    const char* name;
    std::string doc;
    bool valid;
    size_t apps = 0;
  } cases[] = {
      {"empty object", "{}", true},
      {"JSON null", "null", true},
      {"no apps key", R"({"version":"v"})", true},
      {"apps null", R"({"apps":null})", true},
      {"empty apps", R"({"apps":[]})", true},
      {"unread members of any type",
       R"({"description":5,"extra":[1,{"a":null}],"apps":[{"platforms":{"ios":7,"android":{"packages":3}}}]})", true,
       1},
      {"null app", R"({"apps":[null]})", true, 1},
      {"nulls inside an app",
       R"({"apps":[{"id":null,"aiTool":null,"platforms":{"windows":null,"web":{"domains":null}}}]})", true, 1},
      {"not JSON", "not json", false},
      {"empty text", "", false},
      {"trailing text", "{} x", false},
      {"two values", "{}{}", false},
      {"top-level array", "[]", false},
      {"top-level number", "5", false},
      {"version a number", R"({"version":1})", false},
      {"apps an object", R"({"apps":{}})", false},
      {"app a text", R"({"apps":["slack"]})", false},
      {"id a number", R"({"apps":[{"id":3}]})", false},
      {"aiTool a text", R"({"apps":[{"aiTool":"true"}]})", false},
      {"platforms an array", R"({"apps":[{"platforms":[]}]})", false},
      {"windows an array", R"({"apps":[{"platforms":{"windows":["a.exe"]}}]})", false},
      {"exes a text", R"({"apps":[{"platforms":{"windows":{"exes":"a.exe"}}}]})", false},
      {"an exe a number", R"({"apps":[{"platforms":{"windows":{"exes":["a.exe",1]}}}]})", false},
      {"bundle ids an object", R"({"apps":[{"platforms":{"macos":{"bundleIds":{}}}}]})", false},
      {"domains a boolean", R"({"apps":[{"platforms":{"web":{"domains":true}}}]})", false},
      {"wrong type in the last of many apps", R"({"apps":[{"id":"a"},{"id":"b"},{"id":false}]})", false},
      {"wrong type under other-case key", R"({"APPS":[{"Id":7}]})", false},
  };
  for (const auto& c : cases) {
    auto doc = knownapps::parse(c.doc);
    EXPECT_EQ(doc.has_value(), c.valid) << c.name;
    if (doc) {
      // `apps` defaults to 0, so a valid row that names no count expects an empty list.
      EXPECT_EQ(doc->Apps.size(), c.apps) << c.name;
    }
  }
}

TEST(Parse, KeysMatchWithoutRegardToCase) {
  // Folding applies at each level: the document, the app, the platforms object and the lists in
  // it. Values keep their case, as "A.exe" shows.
  auto doc = knownapps::parse(R"({"VERSION":"v9","Apps":[{"ID":"a","NAME":"A","Category":"c","AITOOL":true,
      "Platforms":{"Windows":{"EXES":["A.exe","b.exe"]},"MacOS":{"BUNDLEIDS":["com.a"]},"WEB":{"Domains":["a.com"]}}},
      {"id":"b"}]})");
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->Version, "v9");
  ASSERT_EQ(doc->Apps.size(), 2u);
  const auto& a = doc->Apps[0];
  EXPECT_EQ(a.ID, "a");
  EXPECT_EQ(a.Name, "A");
  EXPECT_EQ(a.Category, "c");
  EXPECT_TRUE(a.AITool);
  EXPECT_EQ(a.WindowsExes, (std::vector<std::string>{"A.exe", "b.exe"}));
  EXPECT_EQ(a.MacBundles, (std::vector<std::string>{"com.a"}));
  EXPECT_EQ(a.Domains, (std::vector<std::string>{"a.com"}));
  const auto& b = doc->Apps[1];
  EXPECT_EQ(b.ID, "b");
  EXPECT_FALSE(b.AITool);  // absent means false
  EXPECT_TRUE(b.WindowsExes.empty());
}

// "blockLists": read with the same rules as the rest, and every name checked, since the names
// become hosts lines and browser policies and the executables taskkill arguments.
TEST(Parse, BlockLists) {
  // Wraps a "blockLists" value in a document that is otherwise valid, so that a refusal can come
  // only from that value.
  auto lists = [](const std::string& inner) { return R"({"apps":[],"blockLists":)" + inner + "}"; };
  // One bad name refuses the document and not just its list. The 64-letter label is one past the
  // 63 that DNS allows, and "com" fails because a name needs more than one label. "Bot.EXE" is
  // accepted and kept as written, so the extension is matched without regard to case. For refused
  // rows `want` is not looked at.
  struct Case {
    const char* name;
    std::string doc;
    bool valid;
    knownapps::BlockLists want;
  } cases[] = {
      {"none", R"({"apps":[]})", true, {}},
      {"null", lists("null"), true, {}},
      {"all members, keys in any case",
       lists(R"({"Version":"l1","DATE":"2026-12-17","social":["a.com","www.a.com"],"AITOOLS":["chat.b-c.ai"],
                 "searchEngines":["find.example"],"browserExes":["web.exe"],"aiAppExes":["Bot.EXE"],"other":[1]})"),
       true,
       {.Version = "l1",
        .Date = "2026-12-17",
        .Social = {"a.com", "www.a.com"},
        .AITools = {"chat.b-c.ai"},
        .SearchEngines = {"find.example"},
        .BrowserExes = {"web.exe"},
        .AIAppExes = {"Bot.EXE"}}},
      {"empty and null lists", lists(R"({"social":[],"aiTools":null})"), true, {}},
      {"not an object", lists(R"(["a.com"])"), false, {}},
      {"a list of numbers", lists(R"({"social":[1]})"), false, {}},
      {"a name that is not text", lists(R"({"social":"a.com"})"), false, {}},
      {"a line end in a name",
       lists(R"({"social":["a.com
1.2.3.4 bank.example"]})"),
       false,
       {}},
      {"a blank in a name", lists(R"({"aiTools":["a.com #"]})"), false, {}},
      {"a top-level domain alone", lists(R"({"searchEngines":["com"]})"), false, {}},
      {"a wildcard", lists(R"({"social":["*"]})"), false, {}},
      {"an empty label", lists(R"({"social":["a..com"]})"), false, {}},
      {"a trailing dot", lists(R"({"social":["a.com."]})"), false, {}},
      {"a leading hyphen", lists(R"({"social":["-a.com"]})"), false, {}},
      {"a non-ASCII letter", lists(R"({"social":["ä.com"]})"), false, {}},
      {"a label of 64", lists(R"({"social":[")" + std::string(64, 'a') + R"(.com"]})"), false, {}},
      {"an executable with a folder", lists(R"({"browserExes":["C:\x\chrome.exe"]})"), false, {}},
      {"an executable that is not one", lists(R"({"aiAppExes":["chrome"]})"), false, {}},
      {"an executable with a quote", lists(R"({"aiAppExes":["a".exe"]})"), false, {}},
      {"an executable named only .exe", lists(R"({"aiAppExes":[".exe"]})"), false, {}},
  };
  for (const auto& c : cases) {
    auto doc = knownapps::parse(c.doc);
    EXPECT_EQ(doc.has_value(), c.valid) << c.name;
    if (doc) {
      // Compares the whole struct, so lists a document does not name must come out empty.
      EXPECT_EQ(doc->Lists, c.want) << c.name;
    }
  }
}

TEST(Parse, IosAndAndroidAreNotTakenForWindows) {
  // "bundleIds" is a key the decoder reads under "macos", and here it stands under "ios" and
  // "windows" instead. A decoder that matched the inner key without its platform would fill
  // MacBundles with "i" or "w".
  auto doc = knownapps::parse(
      R"({"apps":[{"id":"x","platforms":{"ios":{"bundleIds":["i"]},"android":{"packages":["p"]},"windows":{"bundleIds":["w"]}}}]})");
  ASSERT_TRUE(doc);
  EXPECT_TRUE(doc->Apps[0].WindowsExes.empty());
  EXPECT_TRUE(doc->Apps[0].MacBundles.empty());
}

// Two members with the very same key: the first place, the last value, as the JSON library's
// own decoding gives; keys that differ in case are still read in document order.
TEST(Parse, RepeatedKeys) {
  // Repeats of the exact key are merged first, then the members are read in order. In
  // {"id":"x","ID":"y","id":"z"} the two "id" members become one in first place with the value
  // "z"; "ID" is read after it, so "y" stands. With "ID" in front, the merged "id" is read last
  // and gives "z". Merging comes before the type check, which is why an early 5 is forgiven and a
  // late one is not.
  struct Case {
    const char* name;
    std::string doc;
    bool valid;
    std::string id;
    std::vector<std::string> exes;
  } cases[] = {
      {"later value wins", R"({"apps":[{"id":"a","id":"b"}]})", true, "b"},
      {"an earlier value of the wrong type is replaced", R"({"apps":[{"id":5,"id":"b"}]})", true, "b"},
      {"a later value of the wrong type", R"({"apps":[{"id":"b","id":5}]})", false},
      {"the repeated key keeps its first place", R"({"apps":[{"id":"x","ID":"y","id":"z"}]})", true, "y"},
      {"other case first", R"({"apps":[{"ID":"y","id":"x","id":"z"}]})", true, "z"},
      {"later null empties", R"({"apps":[{"id":"a","platforms":{"windows":{"exes":["a.exe"],"EXES":null}}}]})", true,
       "a"},
      {"repeated platform",
       R"({"apps":[{"id":"a","platforms":{"windows":{"exes":["a.exe"]},"Windows":{"exes":["b.exe"]},"windows":{"exes":["c.exe"]}}}]})",
       true,
       "a",
       {"b.exe"}},
      {"repeated apps", R"({"apps":[{"id":"gone"}],"APPS":[{"id":"q"}],"apps":[{"id":"a"}]})", true, "q"},
  };
  for (const auto& c : cases) {
    auto doc = knownapps::parse(c.doc);
    // Must end the test on a mismatch, because the lines below read the decoded document and its
    // first app.
    ASSERT_EQ(doc.has_value(), c.valid) << c.name;
    if (!doc) continue;
    ASSERT_EQ(doc->Apps.size(), 1u) << c.name;
    EXPECT_EQ(doc->Apps[0].ID, c.id) << c.name;
    EXPECT_EQ(doc->Apps[0].WindowsExes, c.exes) << c.name;
  }
}

// A valid document padded with spaces to `size` bytes.
std::string padded(const std::string& doc, size_t size) { return doc + std::string(size - doc.size(), ' '); }

TEST(Parse, DocumentSizeBound) {
  // Trailing spaces are valid JSON, so between the two calls only the size differs. padded()
  // subtracts unsigned sizes and must not be asked for fewer bytes than the document has.
  const std::string doc = R"({"apps":[{"id":"a"}]})";
  EXPECT_TRUE(knownapps::parse(padded(doc, knownapps::MaxDocumentBytes)));
  EXPECT_FALSE(knownapps::parse(padded(doc, knownapps::MaxDocumentBytes + 1)));
}

// `n` unread members "k0", "k1", ..., then `last`, as an object.
std::string manyMembers(size_t n, std::string_view last) {
  // Gives n + 1 members: n = 2 with "id":"a" as `last` makes {"k0":0,"k1":0,"id":"a"}. `last` must
  // not be empty, as each numbered member leaves a comma behind it. Placing the key that matters
  // at the end makes a front-to-back search as long as it can be.
  std::string s = "{";
  for (size_t i = 0; i < n; ++i) s += "\"k" + std::to_string(i) + "\":0,";
  return s.append(last) + "}";
}

// Objects as large as the bounds let them be. The key comparisons stay within n log n; a decoder
// that looks each key up in the object makes ~n^2/2 of them.
TEST(Parse, LargeObjectsTakeNLogNKeyComparisons) {
  const auto& bounds = knownapps::DocumentBounds;
  // One less than each bound, because manyMembers() adds `last` to the count it is given; the
  // object then holds exactly as many members as the bound permits.
  const size_t outer = bounds.outerItems - 1, inner = bounds.innerItems - 1;
  // Each app below has `inner` members and is a value itself, which makes innerItems values.
  // Taking two apps off the quotient leaves room for the document object and the list of apps.
  const size_t apps = bounds.values / bounds.innerItems - 2;
  std::string manyApps = R"({"apps":[)";
  for (size_t i = 0; i < apps; ++i)
    manyApps += (i ? "," : "") + manyMembers(inner - 1, R"("id":"a)" + std::to_string(i) + R"(")");
  manyApps += "]}";
  std::string oneKey = R"({"apps":[{)";
  // Equals innerItems again. The last of the repeats wins, so the expected id is repeats - 1.
  const size_t repeats = inner + 1;
  for (size_t i = 0; i < repeats; ++i) oneKey += (i ? ",\"id\":\"" : "\"id\":\"") + std::to_string(i) + "\"";
  oneKey += "}]}";
  struct Case {
    const char* name;
    std::string doc;
    // Counted by hand for each row, as the limit is worked out from it. For "platforms" that is
    // inner + 1 members in the large object, one in "windows", two in the app and one in the
    // document: inner + 5.
    size_t members;  // in all objects
    size_t apps;
    std::string id;
    std::vector<std::string> exes;
  } cases[] = {
      {"the document", manyMembers(outer, R"("apps":[{"id":"a"}])"), outer + 2, 1, "a"},
      {"one app", R"({"apps":[)" + manyMembers(inner, R"("id":"a")") + "]}", inner + 2, 1, "a"},
      {"platforms",
       R"({"apps":[{"id":"a","platforms":)" + manyMembers(inner, R"("windows":{"exes":["a.exe"]})") + "}]}",
       inner + 5,
       1,
       "a",
       {"a.exe"}},
      {"one platform",
       R"({"apps":[{"id":"a","platforms":{"windows":)" + manyMembers(inner, R"("exes":["a.exe"])") + "}}]}",
       inner + 5,
       1,
       "a",
       {"a.exe"}},
      {"many apps of many members", manyApps, apps * inner + 1, apps, "a0"},
      {"one key repeated", oneKey, repeats + 1, 1, std::to_string(repeats - 1)},
  };
  for (const auto& c : cases) {
    // Keeps a refusal for size from being mistaken for a failure of the decoder on large objects.
    ASSERT_LE(c.doc.size(), knownapps::MaxDocumentBytes) << c.name;
    knownapps::DecodeCost cost;
    auto doc = knownapps::parse(c.doc, &cost);
    ASSERT_TRUE(doc) << c.name;
    ASSERT_EQ(doc->Apps.size(), c.apps) << c.name;
    EXPECT_EQ(doc->Apps[0].ID, c.id) << c.name;
    EXPECT_EQ(doc->Apps[0].WindowsExes, c.exes) << c.name;
    const double m = static_cast<double>(c.members);
    // For an object of about 1,000 members the limit is near 4 * 1,000 * 10 = 40,000 comparisons,
    // where looking up each key in turn takes about 500,000. The factor of 4 leaves room for a
    // sort's constant, not for a quadratic search.
    EXPECT_LE(static_cast<double>(cost.keyComparisons), 4 * m * std::log2(m)) << c.name;
  }
}

// ---- fixtures ----

const char* kUrl = "https://catalogue.example.invalid/known-apps.json";
// Both apps name a.exe, so resolving "a" and "b" together must give two names and not three.
const std::string TwoApps = R"({"version":"net-1","apps":[{"id":"a","platforms":{"windows":{"exes":["a.exe"]}}},)"
                            R"({"id":"b","platforms":{"windows":{"exes":["a.exe","b.exe"]}}}]})";

// The cache path is built from `dir`, so `dir` has to be declared first. No cache file exists
// until a test writes one, and the folder goes away with the fixture.
struct Fixture {
  TempDir dir;
  std::filesystem::path cache = dir / "known-apps.json";
  // Answers every request with one document, "{}" unless a test sets another.
  std::shared_ptr<testsupport::FakeHttp> http = [] {
    auto h = std::make_shared<testsupport::FakeHttp>();
    h->setFallback(platform::HttpResponse{200, "{}"});
    return h;
  }();

  // Each call gives a fresh set of options over the same cache path and the same fake, so two
  // catalogues made one after the other act like two starts of the agent.
  Options options(std::string_view builtIn = resources::known_apps()) {
    Options o;
    o.url = kUrl;
    // Captures the shared pointer by value, so the fake lives as long as any copy of the options.
    // A test may still change its answer after the catalogue is built.
    o.newClient = [http = http](std::chrono::milliseconds timeout) {
      return testsupport::FakeHttp::clientOf(http, timeout);
    };
    o.cachePath = [path = cache]() -> common::Result<std::filesystem::path> { return path; };
    o.builtIn = builtIn;
    return o;
  }
};

std::vector<std::string> ids(const Catalogue& c) {
  std::vector<std::string> out;
  for (const auto& a : *c.List()) out.push_back(a.ID);
  return out;
}

// ---- start load ----

// Each bound, reached and passed by one: what passes is refused whole, as a corrupt document is.
TEST(Parse, DocumentBoundsReachedAndPassed) {
  const auto& b = knownapps::DocumentBounds;
  auto list = [](size_t n, const std::string& item) {
    std::string s = "[";
    for (size_t i = 0; i < n; ++i) s += (i ? "," : "") + item;
    return s + "]";
  };
  // The document, its list and the app are the first three levels, so levels - 3 arrays follow:
  // five levels end in [[0]]. The member "x" is one the decoder does not read, which shows that
  // the depth is bounded there too.
  auto nested = [](size_t levels) {  // the document, "apps", then arrays within the first app
    std::string s = R"({"apps":[{"id":"a","x":)";
    for (size_t i = 3; i < levels; ++i) s += "[";
    s += "0";
    for (size_t i = 3; i < levels; ++i) s += "]";
    return s + "}]}";
  };
  auto exes = [&](size_t n) {
    return R"({"apps":[{"id":"a","platforms":{"windows":{"exes":)" + list(n, R"("a.exe")") + "}}}]}";
  };
  auto apps = [&](size_t n) { return R"({"apps":)" + list(n, "{}") + "}"; };
  auto text = [](size_t n) { return R"({"apps":[{"id":")" + std::string(n, 'a') + R"("}]})"; };
  auto key = [](size_t n) { return R"({"apps":[{"id":"a",")" + std::string(n, 'k') + R"(":1}]})"; };
  // The document and its list of apps, then apps of 999 names each: 1,003 values apiece (the app,
  // its three containers, the names).
  auto values = [&](size_t total) {
    const size_t perApp = 1 + 1 + 1 + 1 + (b.innerItems - 1);
    std::string doc = R"({"apps":[)";
    // Starts at 2 for the document object and the list of apps.
    size_t used = 2;
    // Adds whole apps while they fit. After one app 1,005 values are used; for a total of 1,010
    // the loop stops there and five remain, which become the "pad" list itself and four numbers.
    for (size_t i = 0; used + perApp <= total; ++i, used += perApp)
      doc += (i ? "," : "") + std::string(R"({"platforms":{"windows":{"exes":)") + list(b.innerItems - 1, R"("a")") +
             "}}}";
    doc += "]";
    // The rest as one list of numbers at the top.
    if (used < total) doc += R"(,"pad":)" + list(total - used - 1, "0");
    return doc + "}";
  };
  struct Case {
    const char* name;
    // `past` goes one step beyond `within`, so the two results show exactly where the bound lies.
    std::string within, past;
  } cases[] = {
      {"nesting depth", nested(b.depth), nested(b.depth + 1)},
      {"apps", apps(b.outerItems), apps(b.outerItems + 1)},
      {"names in one list", exes(b.innerItems), exes(b.innerItems + 1)},
      {"text length", text(b.stringBytes), text(b.stringBytes + 1)},
      {"key length", key(b.stringBytes), key(b.stringBytes + 1)},
      {"values in the document", values(b.values), values(b.values + 1)},
  };
  for (const auto& c : cases) {
    // If the larger text broke the byte limit, its refusal would say nothing about the bound named
    // in the row.
    ASSERT_LE(c.past.size(), knownapps::MaxDocumentBytes) << c.name;
    EXPECT_TRUE(knownapps::parse(c.within)) << c.name;
    EXPECT_FALSE(knownapps::parse(c.past)) << c.name;
  }
  // A cache past a bound is not loaded: the built-in copy is.
  Fixture f;
  // Valid JSON with one app too many, so the cache is refused for its bound alone.
  writeAll(f.cache, apps(b.outerItems + 1));
  Catalogue cat(f.options());
  cat.loadAtStart();
  EXPECT_EQ(cat.List()->size(), 176u);
}

TEST(StartLoad, SourcesInOrder) {
  // The same line is expected whether the cache is missing, unreadable as a document, too large or
  // without a folder, since the start load logs the source it took and not the reasons for passing
  // over another.
  const std::string bundledLine = "knownapps: loaded 176 apps (version=2026-04-08-v2, source=bundled)";
  struct Case {
    const char* name;
    std::optional<std::string> cache;  // nullopt: no file
    bool cachePathFails;
    std::string_view builtIn;
    std::string line;
    size_t apps;
  } cases[] = {
      {"no cache: built-in copy", std::nullopt, false, resources::known_apps(), bundledLine, 176},
      {"cache", TwoApps, false, resources::known_apps(), "knownapps: loaded 2 apps (version=net-1, source=disk cache)",
       2},
      {"empty object cached", "{}", false, resources::known_apps(),
       "knownapps: loaded 0 apps (version=, source=disk cache)", 0},
      {"cache not JSON", "<html>", false, resources::known_apps(), bundledLine, 176},
      {"cache of wrong type", R"({"apps":[{"id":1}]})", false, resources::known_apps(), bundledLine, 176},
      {"cache over the size bound", padded(TwoApps, knownapps::MaxDocumentBytes + 1), false, resources::known_apps(),
       bundledLine, 176},
      {"cache at the size bound", padded(TwoApps, knownapps::MaxDocumentBytes), false, resources::known_apps(),
       "knownapps: loaded 2 apps (version=net-1, source=disk cache)", 2},
      {"no cache folder", TwoApps, true, resources::known_apps(), bundledLine, 176},
      {"nothing usable", "<html>", false, "also not json", "knownapps: no source available", 0},
  };
  for (const auto& c : cases) {
    Fixture f;
    if (c.cache) writeAll(f.cache, *c.cache);
    auto opts = f.options(c.builtIn);
    // The cache file is still there with valid content in this row; only the path lookup fails,
    // and that alone sends the load to the built-in copy.
    if (c.cachePathFails)
      opts.cachePath = [] { return common::Result<std::filesystem::path>(common::fail("no folder")); };
    // Opened after the set-up and before the load, and compared as a whole list, so one extra line
    // from the load fails the row.
    LogCapture log;
    Catalogue cat(opts);
    cat.loadAtStart();
    EXPECT_EQ(log.messages(), std::vector<std::string>{c.line}) << c.name;
    EXPECT_EQ(cat.List()->size(), c.apps) << c.name;
    EXPECT_EQ(f.http->count(), 0u) << c.name << ": the start load never goes to the network";
  }
}

// Building a catalogue loads nothing, not even the built-in copy. Until loadAtStart() runs, List()
// still gives a list to look at and a known id resolves to no names.
TEST(StartLoad, EmptyUntilLoaded) {
  Fixture f;
  Catalogue cat(f.options());
  EXPECT_TRUE(cat.List()->empty());
  EXPECT_TRUE(cat.ResolveWindowsExes({"chatgpt"}).empty());
}

TEST(DiskCachePath, UnderAppDataTavrin) {
  TempDir dir;
  {
    // The "Roaming" folder does not exist yet, so this also shows that diskCachePath() makes the
    // missing folders on the way and does not merely join names.
    ScopedEnv appdata("APPDATA", platform::fromPath(dir / "Roaming"));
    auto p = knownapps::diskCachePath();
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(std::filesystem::path(*p), dir / "Roaming" / "Tavrin" / "known-apps.json");
    EXPECT_TRUE(std::filesystem::is_directory(dir / "Roaming" / "Tavrin"));
  }
  {
    // An empty variable is a failure, not a path relative to the working folder.
    ScopedEnv appdata("APPDATA", "");
    EXPECT_FALSE(knownapps::diskCachePath());
  }
  {
    // A file where the folder should be.
    writeAll(dir / "blocked", "x");
    // No folder can be made beneath a regular file, so the call must report the failure to the
    // caller, who then does without a cache.
    ScopedEnv appdata("APPDATA", platform::fromPath(dir / "blocked"));
    EXPECT_FALSE(knownapps::diskCachePath());
  }
}

#ifndef _WIN32
// The employee's link as the Tavrin folder, leading to a folder with a cache of their choosing and a
// crash's leftover: the start load takes the built-in copy, the refresh writes nothing there and
// the sweep removes nothing there.
TEST(StartLoad, NoCacheInALinkedFolder) {
  TempDir home, elsewhere;
  const auto roaming = home / "AppData" / "Roaming";
  std::filesystem::create_directories(roaming);
  ScopedEnv homeEnv("HOME", home.path().string()), appdata("APPDATA", roaming.string());
  std::filesystem::create_directory_symlink(elsewhere.path(), roaming / "Tavrin");
  writeAll(elsewhere / "known-apps.json", TwoApps);
  writeAll(elsewhere / "known-apps.json.0123456789abcdef.tmp", "someone's");
  Fixture f;
  auto opts = f.options();
  opts.cachePath = knownapps::diskCachePath;
  // Three versions are in play so that the source can be read from Version(): net-1 in the linked
  // folder, net-2 from the network and the built-in one.
  f.http->setFallback(platform::HttpResponse{200, R"({"version":"net-2","apps":[]})"});
  Catalogue cat(opts);
  cat.loadAtStart();
  EXPECT_EQ(cat.Version(), "2026-04-08-v2");
  cat.Refresh();
  // Refusing the folder costs only the cache; the document from the network is installed in memory
  // all the same.
  EXPECT_EQ(cat.Version(), "net-2");
  EXPECT_EQ(readAll(elsewhere / "known-apps.json"), TwoApps);
  EXPECT_TRUE(std::filesystem::exists(elsewhere / "known-apps.json.0123456789abcdef.tmp"));
  // The two files planted above are all there is, so no temporary file was left there under
  // another name either.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(elsewhere.path()), {}), 2);
}
#endif

TEST(StartLoad, ThroughTheRealCachePathAfterARefresh) {
  TempDir dir;
  ScopedEnv appdata("APPDATA", platform::fromPath(dir.path()));
  Fixture f;
  auto opts = f.options();
  opts.cachePath = knownapps::diskCachePath;
  f.http->setFallback(platform::HttpResponse{200, TwoApps});
  {
    // The block ends the first catalogue before the second is built, as between two runs of the
    // agent. What the second one knows can only come from the file.
    Catalogue first(opts);
    first.loadAtStart();
    EXPECT_TRUE(std::filesystem::is_directory(dir / "Tavrin")) << "the start load makes the folder";
    first.Refresh();
  }
  EXPECT_EQ(readAll(dir / "Tavrin" / "known-apps.json"), TwoApps);
  // Begins after the first catalogue is done, so the one expected line is the second's.
  LogCapture log;
  Catalogue second(opts);
  second.loadAtStart();
  EXPECT_EQ(log.messages(), std::vector<std::string>{"knownapps: loaded 2 apps (version=net-1, source=disk cache)"});
}

// ---- refresh ----

TEST(Refresh, OneGetForTheUrlWithTheTenSecondLimit) {
  Fixture f;
  Catalogue cat(f.options());
  // No load came before this call: a refresh does not depend on the start load having run.
  cat.Refresh();
  const auto requests = f.http->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].url, kUrl);
  EXPECT_TRUE(requests[0].headers.empty());
  EXPECT_FALSE(requests[0].hasBody);
  // The limit is recorded when the catalogue asks for a client. The fixture sets no timeout, so
  // the ten seconds are the catalogue's own choice.
  EXPECT_EQ(f.http->limits(), std::vector<std::chrono::milliseconds>{std::chrono::seconds(10)});
}

TEST(Refresh, FailuresKeepTheCatalogueAndTheCache) {
  const std::string oldCache = R"({"version":"old","apps":[]})";
  // The 404 row carries a document that would parse, so the status alone must stop it, and 204
  // shows that not every 2xx status is taken. The cut after 40 bytes falls inside the key
  // "platforms" of the first app.
  struct Case {
    const char* name;
    common::Result<platform::HttpResponse> answer;
    std::string line;
  } cases[] = {
      {"transport error", common::fail("connection refused"),
       "knownapps: refresh network error, keeping current data: connection refused"},
      {"not found", platform::HttpResponse{404, TwoApps}, "knownapps: refresh HTTP 404, keeping current data"},
      {"server error", platform::HttpResponse{500, ""}, "knownapps: refresh HTTP 500, keeping current data"},
      {"no content", platform::HttpResponse{204, ""}, "knownapps: refresh HTTP 204, keeping current data"},
      {"not JSON", platform::HttpResponse{200, "<html>oops</html>"},
       "knownapps: refresh parse failed, keeping current data"},
      {"cut short", platform::HttpResponse{200, TwoApps.substr(0, 40)},
       "knownapps: refresh parse failed, keeping current data"},
      {"wrong type", platform::HttpResponse{200, R"({"version":"v","apps":[{"aiTool":1}]})"},
       "knownapps: refresh parse failed, keeping current data"},
      {"over the size bound", platform::HttpResponse{200, padded(TwoApps, knownapps::MaxDocumentBytes + 1)},
       "knownapps: refresh parse failed, keeping current data"},
  };
  for (const auto& c : cases) {
    Fixture f;
    writeAll(f.cache, oldCache);
    // A neighbour of the cache that a failed refresh must leave alone. The path is copied before
    // += because that operator changes its left side.
    writeAll(std::filesystem::path(f.cache) += ".tmp", "left over");
    f.http->setFallback(c.answer);
    Catalogue cat(f.options());
    // Gives the memory a different version from the cache file, so the checks below can tell
    // whether either was replaced by the other.
    cat.applyParsed("mem", {{.ID = "kept"}}, "test");
    auto before = cat.List();
    LogCapture log;
    cat.Refresh();
    EXPECT_EQ(log.messages(), std::vector<std::string>{c.line}) << c.name;
    // Compares the pointers List() hands out: the very same list must still be installed, not an
    // equal copy.
    EXPECT_EQ(cat.List(), before) << c.name;
    EXPECT_EQ(cat.Version(), "mem") << c.name;
    EXPECT_EQ(readAll(f.cache), oldCache) << c.name;
    EXPECT_EQ(readAll(std::filesystem::path(f.cache) += ".tmp"), "left over") << c.name;
  }
}

TEST(Refresh, ValidDocumentIsCachedByteForByteAndInstalled) {
  // Odd spacing and an unread member: the cache holds the body as received, not a re-encoding.
  const std::string body = "{ \"Version\" : \"net-1\", \"x\": 1,\n \"apps\": [{\"id\":\"a\"}] }";
  Fixture f;
  // Not a document, so the start load falls back to the built-in copy. That is where the 176 apps
  // in `old` come from, and the refresh must then overwrite this file.
  writeAll(f.cache, "old");
  f.http->setFallback(platform::HttpResponse{200, body});
  Catalogue cat(f.options());
  cat.loadAtStart();
  auto old = cat.List();
  LogCapture log;
  cat.Refresh();
  EXPECT_EQ(log.messages(),
            std::vector<std::string>{"knownapps: loaded 1 apps (version=net-1, source=network refresh)"});
  // Keeping the bytes as received means the next start decodes exactly what this refresh decoded.
  EXPECT_EQ(readAll(f.cache), body);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(f.cache) += ".tmp"));
  EXPECT_EQ(ids(cat), std::vector<std::string>{"a"});
  EXPECT_EQ(old->size(), 176u) << "a list already handed out stays as it was";
}

// The lists come and go with the document that brings them, and a refresh installs them.
TEST(Refresh, BlockListsComeWithTheDocument) {
  const std::string body = R"({"version":"net-2","apps":[],"blockLists":{"version":"l2","aiTools":["new.example"]}})";
  Fixture f;
  f.http->setFallback(platform::HttpResponse{200, body});
  Catalogue cat(f.options());
  LogCapture quiet;
  cat.loadAtStart();
  EXPECT_EQ(cat.Lists().Version, "2026-12-17-v1") << "the built-in copy's";
  cat.Refresh();
  // The lists are replaced as one unit. The new document names only AI tools, so the social,
  // search and executable lists become empty and do not keep the built-in values.
  EXPECT_EQ(cat.Lists(), (knownapps::BlockLists{.Version = "l2", .AITools = {"new.example"}}));
  EXPECT_EQ(readAll(f.cache), body);
}

TEST(Refresh, ALinkPlantedBesideTheCacheLeadsNowhere) {
  // The cache's folder is the user's: a link at the cache's name, or at the name an earlier
  // build wrote it through, must not carry the document to the file it leads to.
  for (auto kind : {testsupport::LinkKind::Symbolic, testsupport::LinkKind::Hard}) {
    for (const char* name : {"known-apps.json.tmp", "known-apps.json"}) {
      Fixture f;
      const auto outside = f.dir / "elsewhere.txt";
      writeAll(outside, "not the agent's");
      // Some systems or accounts cannot make a given kind of link, so that combination is passed
      // over and the others still run.
      if (!testsupport::plantLink(kind, f.dir / name, outside)) {
        std::printf("no %s on this system: not tried\n", testsupport::nameOf(kind));
        continue;
      }
      f.http->setFallback(platform::HttpResponse{200, TwoApps});
      Catalogue cat(f.options());
      cat.Refresh();
      EXPECT_EQ(readAll(outside), "not the agent's") << testsupport::nameOf(kind) << " at " << name;
      // Taken with the line above, this shows that the cache's name no longer leads to the outside
      // file: both are read back and their contents differ.
      EXPECT_EQ(readAll(f.cache), TwoApps) << testsupport::nameOf(kind) << " at " << name;
    }
  }
}

TEST(StartLoad, RemovesTheLeftoversOfAnEarlierReplaceOnly) {
  Fixture f;
  writeAll(f.cache, TwoApps);
  // The sweep goes by the shape of the name, the cache's name followed by sixteen hex digits and
  // ".tmp". The backup beside it shares the beginning but not the rest and must survive.
  writeAll(f.dir / "known-apps.json.00112233445566ff.tmp", "half written");
  writeAll(f.dir / "known-apps.json.backup", "the user's");
  Catalogue cat(f.options());
  cat.loadAtStart();
  EXPECT_FALSE(std::filesystem::exists(f.dir / "known-apps.json.00112233445566ff.tmp"));
  EXPECT_EQ(readAll(f.dir / "known-apps.json.backup"), "the user's");
  EXPECT_EQ(ids(cat), (std::vector<std::string>{"a", "b"}));
}

TEST(Refresh, EmptyObjectEmptiesTheCatalogueAndIsCached) {
  Fixture f;
  // "{}" is a valid document with no apps, so it counts as an answer and not as a failure. A
  // server that sends it clears the catalogue, and the cache carries that over to later starts.
  f.http->setFallback(platform::HttpResponse{200, "{}"});
  Catalogue cat(f.options());
  cat.loadAtStart();
  LogCapture log;
  cat.Refresh();
  EXPECT_EQ(log.messages(), std::vector<std::string>{"knownapps: loaded 0 apps (version=, source=network refresh)"});
  EXPECT_TRUE(cat.List()->empty());
  EXPECT_EQ(readAll(f.cache), "{}");
  Catalogue next(f.options());
  next.loadAtStart();
  EXPECT_TRUE(next.List()->empty()) << "later starts load the empty catalogue from the cache";
}

TEST(Refresh, CacheWriteFailureIsSilent) {
  Fixture f;
  f.http->setFallback(platform::HttpResponse{200, TwoApps});
  auto opts = f.options();
  // The lookup succeeds here but names a folder that does not exist, so it is the write that
  // fails. This differs from the rows above in which the lookup itself returns an error.
  opts.cachePath = [&] { return common::Result<std::filesystem::path>(f.dir / "missing" / "known-apps.json"); };
  Catalogue cat(opts);
  LogCapture log;
  cat.Refresh();
  // The load line is the only one, so the failed write leaves no trace in the log. The list is
  // installed regardless.
  EXPECT_EQ(log.messages(),
            std::vector<std::string>{"knownapps: loaded 2 apps (version=net-1, source=network refresh)"});
  EXPECT_EQ(ids(cat), (std::vector<std::string>{"a", "b"}));
  // The cache write must not make folders; that is left to diskCachePath().
  EXPECT_FALSE(std::filesystem::exists(f.dir / "missing"));
}

// ---- resolving ----

TEST(Resolve, WholeIdsCaseSensitiveEachNameOnce) {
  Fixture f;
  Catalogue cat(f.options());
  cat.loadAtStart();
  // Replaces the whole built-in list with three small entries. The rows that use it must therefore
  // come last in the table, as the ones before them need "chatgpt", "vscode" and "slack".
  auto addFixture = [&] {
    cat.applyParsed(
        "t", {{.ID = "a", .WindowsExes = {"a.exe"}}, {.ID = "b", .WindowsExes = {"a.exe", "b.exe"}}, {.ID = "none"}},
        "test");
  };
  using Set = std::set<std::string>;
  struct Case {
    const char* name;
    bool fixture;
    std::vector<std::string> ids;
    Set want;
  } cases[] = {
      {"two ids", false, {"chatgpt", "vscode"}, Set{"ChatGPT.exe", "Code.exe"}},
      {"case differs", false, {"ChatGPT"}, Set{}},
      {"unknown id", false, {"chrome"}, Set{}},
      {"an exe name is not an id", false, {"Code.exe", "ChatGPT.exe"}, Set{}},
      {"part of an id", false, {"chat"}, Set{}},
      {"id twice", false, {"chatgpt", "chatgpt"}, Set{"ChatGPT.exe"}},
      {"no exes", false, {"gemini", "slack"}, Set{"slack.exe"}},
      {"nothing", false, {}, Set{}},
      {"two ids sharing a name", true, {"a", "b"}, Set{"a.exe", "b.exe"}},
      {"entry without exes", true, {"none"}, Set{}},
  };
  for (const auto& c : cases) {
    if (c.fixture) addFixture();
    EXPECT_EQ(cat.ResolveWindowsExes(c.ids), c.want) << c.name;
    // The list form promises no order, so it is compared as a set. The size check then finds
    // repeats the set would hide: "a" and "b" both name a.exe, and the list must hold two names,
    // not three.
    auto list = cat.ResolveDesktopProcessList(c.ids);
    EXPECT_EQ(Set(list.begin(), list.end()), c.want) << c.name;
    EXPECT_EQ(list.size(), c.want.size()) << c.name << ": each name once";
  }
}

// ---- the refresh task ----

bool waitFor(const std::function<bool()>& cond) {
  // Allows at least 20 seconds, 2,000 waits of 10 ms, but returns as soon as the condition holds.
  // The check after the loop covers the last wait.
  for (int i = 0; i < 2000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

TEST(RefreshTask, RunsOnceAfterTheDelay) {
  Fixture f;
  f.http->setFallback(platform::HttpResponse{200, TwoApps});
  auto opts = f.options();
  opts.refreshDelay = std::chrono::milliseconds(20);
  // Declared before the catalogue and so destroyed after it, which keeps the capture open for
  // lines written by the refresh task.
  LogCapture log;
  Catalogue cat(opts);
  cat.Start();
  cat.Start();  // a second start does nothing
  ASSERT_TRUE(waitFor([&] { return cat.Version() == "net-1"; }));
  // Comes before the request count and the log are read, and relies on Stop() waiting for the task
  // to end. One request and two lines then also show that the second Start() began no second task
  // or load.
  cat.Stop();
  EXPECT_EQ(f.http->count(), 1u);
  EXPECT_EQ(log.messages(),
            (std::vector<std::string>{"knownapps: loaded 176 apps (version=2026-04-08-v2, source=bundled)",
                                      "knownapps: loaded 2 apps (version=net-1, source=network refresh)"}));
}

TEST(RefreshTask, StopEndsTheWaitWithoutARequest) {
  Fixture f;
  auto opts = f.options();
  // Long enough that the refresh cannot fall due during the test. If Stop() or the destructor
  // waited out the delay, the test would hang instead of passing.
  opts.refreshDelay = std::chrono::hours(1);
  {
    Catalogue cat(opts);
    cat.Start();
    cat.Stop();
    // Start() loads the catalogue even when the refresh is called off.
    EXPECT_EQ(cat.List()->size(), 176u);
  }
  {
    Catalogue cat(opts);
    cat.Start();
  }  // the destructor stops it too
  EXPECT_EQ(f.http->count(), 0u);
}

TEST(Concurrency, ReadersDuringRefreshes) {
  Fixture f;
  f.http->setFallback(platform::HttpResponse{200, TwoApps});
  LogCapture log;  // a hundred load lines
  Catalogue cat(f.options());
  cat.loadAtStart();
  std::atomic<bool> done{false};
  std::vector<std::jthread> readers;
  for (int r = 0; r < 3; ++r)
    readers.emplace_back([&] {
      while (!done) {
        // The local pointer keeps this list alive through the loop, although the main thread may
        // install another one meanwhile.
        auto list = cat.List();
        size_t n = 0;
        for (const auto& a : *list) n += a.WindowsExes.size();
        auto exes = cat.ResolveDesktopProcessList({"a", "b", "chatgpt"});
        // TwoApps gives a.exe and b.exe, the other two lists give just ChatGPT.exe. Three names
        // would mean that one call had read from two lists.
        EXPECT_LE(exes.size(), 2u);
        EXPECT_FALSE(cat.Version().empty());
        (void)n;
      }
    });
  // Two installs a round, from different sources, keep the list changing under the readers. Both
  // run on this thread, so the last round decides the final version.
  for (int i = 0; i < 50; ++i) {
    cat.Refresh();
    cat.applyParsed("again", {{.ID = "chatgpt", .WindowsExes = {"ChatGPT.exe"}}}, "test");
  }
  // Must come before clear(): destroying a jthread joins it, and the readers leave their loop only
  // when they see this flag.
  done = true;
  readers.clear();
  EXPECT_EQ(cat.Version(), "again");
}

}  // namespace
