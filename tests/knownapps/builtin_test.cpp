// The built-in catalogue: the ids, order and counts the agent and the mobile clients rely on,
// and the rows that decide what the process monitor may spare.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "focus/domains.h"
#include "knownapps/knownapps.h"
#include "resources/known_apps.h"
#include "support/support.h"

using namespace tavrin;

namespace {

using knownapps::AppEntry;

// Rows, and the ids within them, stand in the document's own order: the first test flattens this
// table into (id, category) pairs and compares them with the decoded apps position by position,
// 176 in all. The "ai" row must stay last, because a later test takes Categories.back() as the
// list of AI tools. Moving an app in the document means moving it here too.
const std::vector<std::pair<std::string, std::vector<std::string>>> Categories = {
    {"communication",
     {"slack", "teams", "zoom", "google-meet", "webex", "ringcentral", "gotomeeting", "mattermost", "rocketchat",
      "discord", "whatsapp-business", "skype"}},
    {"email", {"gmail", "outlook", "spark", "superhuman", "front", "protonmail", "thunderbird"}},
    {"scheduling", {"google-calendar", "calendly", "fantastical", "cron", "reclaim"}},
    {"productivity",
     {"notion", "asana", "trello", "jira", "confluence", "monday", "clickup", "linear", "basecamp", "todoist",
      "things3", "omnifocus", "airtable", "smartsheet", "evernote", "onenote", "obsidian", "coda", "wrike"}},
    {"office",
     {"ms-word", "ms-excel", "ms-powerpoint", "google-docs", "google-sheets", "google-slides", "apple-iwork"}},
    {"design",
     {"figma", "miro", "lucidchart", "canva", "adobe-photoshop", "adobe-illustrator", "adobe-indesign", "adobe-acrobat",
      "adobe-premiere", "adobe-lightroom", "sketch", "affinity", "whimsical", "pitch"}},
    {"video", {"loom", "davinci-resolve", "final-cut", "obs-studio", "descript"}},
    {"support", {"zendesk", "intercom", "freshdesk", "helpscout", "drift", "gainsight"}},
    {"developer",
     {"github", "gitlab", "bitbucket", "vscode", "jetbrains", "xcode", "android-studio", "postman", "insomnia",
      "docker", "tableplus", "sentry", "datadog", "pagerduty", "vercel", "netlify"}},
    {"cloud", {"aws-console", "gcp-console", "azure-portal", "cloudflare", "digitalocean"}},
    {"storage", {"onedrive", "gdrive", "dropbox", "box", "sharepoint"}},
    {"crm",
     {"salesforce", "hubspot", "pipedrive", "zoho-crm", "apollo", "outreach", "salesloft", "gong",
      "linkedin-sales-navigator", "zoominfo"}},
    {"marketing", {"mailchimp", "activecampaign", "klaviyo", "sendgrid", "hootsuite", "buffer", "semrush", "ahrefs"}},
    {"analytics", {"google-analytics", "mixpanel", "amplitude", "hotjar", "tableau", "powerbi", "looker"}},
    {"finance",
     {"quickbooks", "xero", "stripe", "freshbooks", "netsuite", "bill", "ramp", "brex", "mercury", "expensify",
      "concur"}},
    {"hr", {"workday", "bamboohr", "gusto", "rippling", "deel", "adp", "lattice", "greenhouse", "carta"}},
    {"legal", {"docusign", "pandadoc", "hellosign", "adobe-sign"}},
    {"ecommerce", {"shopify", "square", "woocommerce"}},
    {"security", {"1password", "bitwarden", "lastpass", "okta", "duo", "ms-authenticator", "google-authenticator"}},
    {"network", {"tailscale", "cisco-anyconnect", "globalprotect"}},
    {"forms", {"typeform", "surveymonkey", "jotform"}},
    {"ai",
     {"chatgpt", "claude", "gemini", "copilot", "perplexity", "deepseek", "grok", "mistral", "meta-ai", "bing-chat"}},
};

// The process monitor's fixed lists.
const std::vector<std::string> BrowserExes = {"chrome.exe", "msedge.exe", "firefox.exe",
                                              "brave.exe",  "opera.exe",  "vivaldi.exe"};
// Order and letter case count, since this is compared as a vector with the document's list and the
// agent's own. "Code.exe" is also the executable of the "vscode" entry, so allowing that app
// spares a name on this list.
const std::vector<std::string> AIAppExes = {"ChatGPT.exe",    "Claude.exe",   "Copilot.exe",    "Microsoft.Copilot.exe",
                                            "ms-copilot.exe", "DeepSeek.exe", "Perplexity.exe", "Code.exe",
                                            "Cursor.exe",     "Windsurf.exe", "JetBrains.exe"};

// Decodes the document and passes it through a catalogue, so that callers see the entries as
// List() gives them and not just as parse() does. A document that does not parse gives an empty
// vector, which the callers' size, equality and lookup checks then report. The entries are
// returned by value because the catalogue ends with this function.
std::vector<AppEntry> builtIn() {
  auto doc = knownapps::parse(resources::known_apps());
  if (!doc) return {};
  // Must stand before applyParsed, which logs a load line.
  testsupport::LogCapture quiet;
  knownapps::Catalogue c({.builtIn = resources::known_apps()});
  c.applyParsed(doc->Version, doc->Apps, "bundled");
  return *c.List();
}

TEST(BuiltInCatalogue, VersionIdsCategoriesAndOrder) {
  auto doc = knownapps::parse(resources::known_apps());
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->Version, "2026-04-08-v2");
  std::vector<std::pair<std::string, std::string>> want, got;
  for (const auto& [cat, ids] : Categories)
    for (const auto& id : ids) want.emplace_back(id, cat);
  for (const auto& a : doc->Apps) got.emplace_back(a.ID, a.Category);
  // Compares order as well as content, so two apps that swap places fail here although the ids and
  // the count are unchanged.
  EXPECT_EQ(got, want);
  EXPECT_EQ(got.size(), 176u);
  // The comparison above would accept an id repeated in both the document and the table; the set
  // catches that.
  std::set<std::string> unique;
  for (const auto& a : doc->Apps) {
    EXPECT_TRUE(unique.insert(a.ID).second) << a.ID;
    EXPECT_FALSE(a.Name.empty()) << a.ID;
    // Ids are matched with regard to case when an allow list is resolved, so keeping them to
    // lower-case letters, digits and hyphens leaves one spelling for each.
    for (char ch : a.ID) EXPECT_TRUE((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-') << a.ID;
  }
}

// Every field of every entry against a plain reading of the document with the JSON library.
TEST(BuiltInCatalogue, DecodesToTheDocumentsEntries) {
  const auto doc = nlohmann::json::parse(resources::known_apps());
  // at() throws on a missing member, so an entry without one of these lists fails the test. The
  // decoder under test is more lenient and would give an empty list.
  auto texts = [](const nlohmann::json& app, const char* platform, const char* key) {
    return app.at("platforms").at(platform).at(key).get<std::vector<std::string>>();
  };
  // "aiTool" is the one member read with a default, since the document leaves it out for apps that
  // are not AI tools. Entries are compared as whole structs, so one differing field in one app is
  // enough to fail.
  std::vector<AppEntry> want;
  for (const auto& app : doc.at("apps"))
    want.push_back({app.at("id"), app.at("name"), app.at("category"), app.value("aiTool", false),
                    texts(app, "windows", "exes"), texts(app, "macos", "bundleIds"), texts(app, "web", "domains")});
  auto got = knownapps::parse(resources::known_apps());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Version, doc.at("version").get<std::string>());
  EXPECT_EQ(builtIn(), want);
}

// The decoder does not read the "ios" and "android" objects, so a mistake there would go unseen by
// the tests that use parse(). This one therefore reads the raw JSON.
TEST(BuiltInCatalogue, EveryAppHasAllFivePlatformObjects) {
  auto doc = nlohmann::json::parse(resources::known_apps());
  const std::map<std::string, std::string> inner = {
      {"ios", "bundleIds"}, {"android", "packages"}, {"windows", "exes"}, {"macos", "bundleIds"}, {"web", "domains"}};
  for (const auto& app : doc.at("apps")) {
    const auto& platforms = app.at("platforms");
    // Five members here, together with the five names found below, leave no room for a platform
    // under another name.
    EXPECT_EQ(platforms.size(), 5u) << app.at("id");
    for (const auto& [outer, key] : inner) {
      // These two checks must end the test on failure: operator[] on a const JSON object has no
      // defined result for a missing key.
      ASSERT_TRUE(platforms.contains(outer)) << app.at("id") << " " << outer;
      ASSERT_TRUE(platforms[outer].contains(key)) << app.at("id") << " " << outer;
      EXPECT_TRUE(platforms[outer][key].is_array()) << app.at("id") << " " << outer;
    }
  }
}

TEST(BuiltInCatalogue, PlatformCounts) {
  auto apps = builtIn();
  ASSERT_EQ(apps.size(), 176u);
  size_t withExes = 0, exes = 0, withMac = 0, withWeb = 0;
  std::set<std::string> names;
  for (const auto& a : apps) {
    // Each comparison adds 0 or 1, so these three count apps, while `exes` below counts names.
    withExes += !a.WindowsExes.empty();
    withMac += !a.MacBundles.empty();
    withWeb += !a.Domains.empty();
    for (const auto& exe : a.WindowsExes) {
      ++exes;
      // One set serves all apps, so a name listed twice fails whether the two places are in one
      // entry or in two. An executable can then be traced back to a single app.
      EXPECT_TRUE(names.insert(exe).second) << exe << " belongs to two apps";
      EXPECT_TRUE(exe.size() > 4 && exe.ends_with(".exe")) << exe;
    }
  }
  // 72 apps share out 94 names. As no name repeats, 94 is also the number of distinct executables.
  EXPECT_EQ(withExes, 72u);
  EXPECT_EQ(exes, 94u);
  EXPECT_EQ(withMac, 78u);
  EXPECT_EQ(withWeb, 160u);
}

TEST(BuiltInCatalogue, TheRowsThatDecideWhatTheMonitorSpares) {
  struct Row {
    std::string id, name, category;
    bool aiTool;
    std::vector<std::string> exes;
  };
  // An empty list is a statement too: allowing "perplexity" or "deepseek" spares no process,
  // although Perplexity.exe and DeepSeek.exe are on the monitor's list of AI apps. Adding an
  // executable to such a row changes what an allow list lets run.
  const std::vector<Row> rows = {
      {"chatgpt", "ChatGPT", "ai", true, {"ChatGPT.exe"}},
      {"claude", "Claude", "ai", true, {"Claude.exe"}},
      {"gemini", "Google Gemini", "ai", true, {}},
      {"copilot", "Microsoft Copilot", "ai", true, {"Copilot.exe"}},
      {"perplexity", "Perplexity", "ai", true, {}},
      {"deepseek", "DeepSeek", "ai", true, {}},
      {"grok", "Grok", "ai", true, {}},
      {"mistral", "Mistral Le Chat", "ai", true, {}},
      {"meta-ai", "Meta AI", "ai", true, {}},
      {"bing-chat", "Bing Chat", "ai", true, {}},
      {"vscode", "Visual Studio Code", "developer", false, {"Code.exe"}},
  };
  auto apps = builtIn();
  std::map<std::string, AppEntry> byId;
  for (const auto& a : apps) byId[a.ID] = a;
  for (const auto& r : rows) {
    // Checked first because operator[] below would otherwise insert an empty entry and report four
    // misleading differences.
    ASSERT_TRUE(byId.contains(r.id)) << r.id;
    const auto& a = byId[r.id];
    EXPECT_EQ(a.Name, r.name) << r.id;
    EXPECT_EQ(a.Category, r.category) << r.id;
    EXPECT_EQ(a.AITool, r.aiTool) << r.id;
    EXPECT_EQ(a.WindowsExes, r.exes) << r.id;
  }
  // The ten AI tools are exactly the apps marked so; "aiTool" is absent elsewhere, not false.
  std::vector<std::string> aiTools;
  for (const auto& a : apps)
    if (a.AITool) aiTools.push_back(a.ID);
  EXPECT_EQ(aiTools, Categories.back().second);
  // The raw document is needed here, since a decoded entry holds false both for an absent "aiTool"
  // and for one written as false.
  auto doc = nlohmann::json::parse(resources::known_apps());
  for (const auto& app : doc.at("apps")) {
    if (app.at("category") != "ai") {
      EXPECT_FALSE(app.contains("aiTool")) << app.at("id");
    }
  }
}

TEST(BuiltInCatalogue, NoAllowListSparesABrowserOrAnUnlistedAIApp) {
  testsupport::LogCapture quiet;
  knownapps::Catalogue c({.builtIn = resources::known_apps()});
  c.loadAtStart();
  std::vector<std::string> everyId;
  // Allowing every id at once gives the widest set an allow list can reach, so a name missing from
  // it is spared by no smaller list either.
  for (const auto& a : *c.List()) everyId.push_back(a.ID);
  auto spared = c.ResolveWindowsExes(everyId);
  for (const auto& b : BrowserExes) EXPECT_FALSE(spared.contains(b)) << b;
  std::set<std::string> sparedAI;
  for (const auto& exe : AIAppExes)
    if (spared.contains(exe)) sparedAI.insert(exe);
  // Four of the eleven names may be spared; Cursor.exe, Windsurf.exe and the other five may not.
  // The equality also shows that the set was filled, which the browser loop alone would not
  // notice.
  EXPECT_EQ(sparedAI, (std::set<std::string>{"ChatGPT.exe", "Claude.exe", "Copilot.exe", "Code.exe"}));
}

// The built-in copy brings the agent's built-in block lists, so that a cache written before it
// and a document without lists change nothing.
TEST(BuiltInCatalogue, BlockListsAreTheAgentsBuiltInOnes) {
  auto doc = knownapps::parse(resources::known_apps());
  ASSERT_TRUE(doc);
  const auto& l = doc->Lists;
  const auto want = focus::BlockLists::builtIn();
  EXPECT_EQ(l.Version, "2026-12-17-v1");
  EXPECT_EQ(l.Social, want.social);
  EXPECT_EQ(l.AITools, want.aiTools);
  EXPECT_EQ(l.SearchEngines, want.searchEngines);
  EXPECT_EQ(l.BrowserExes, want.browserExes);
  EXPECT_EQ(l.AIAppExes, want.aiAppExes);
  // Ties the lists at the top of this file to the ones in the document, so that the allow-list
  // test above checks the names actually in force.
  EXPECT_EQ(l.BrowserExes, BrowserExes);
  EXPECT_EQ(l.AIAppExes, AIAppExes);
}

TEST(BuiltInCatalogue, JetBrainsListsTheIndividualIDEs) {
  auto apps = builtIn();
  auto it = std::find_if(apps.begin(), apps.end(), [](const AppEntry& a) { return a.ID == "jetbrains"; });
  ASSERT_NE(it, apps.end());
  std::set<std::string> exes(it->WindowsExes.begin(), it->WindowsExes.end());
  // "JetBrains.exe" is on the monitor's list of AI apps, so naming it in this entry would let the
  // "jetbrains" id spare it. The IDEs below are a required part of the entry, not its full list.
  EXPECT_FALSE(exes.contains("JetBrains.exe"));
  for (const char* ide : {"idea64.exe", "pycharm64.exe", "webstorm64.exe", "rider64.exe", "goland64.exe"})
    EXPECT_TRUE(exes.contains(ide)) << ide;
}

}  // namespace
