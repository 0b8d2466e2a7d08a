// Browser policies in a registry kept in memory: what each browser gets, free places around
// the employer's values, and a removal that takes away only what the agent recorded.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "focus/domains.h"
#include "focus/manager.h"
#include "focus/policies.h"
#include "focus_support.h"
#include "support/memory_registry.h"

using namespace tavrin;

namespace {

using testsupport::MemoryRegistry;
using Dump = std::set<std::string>;

const std::string Chrome = "software\\policies\\google\\chrome";
const std::string ChromeList = Chrome + "\\urlblocklist";
const std::string Firefox = "software\\policies\\mozilla\\firefox";

// The policy values only, without the agent's record.
Dump policies(const MemoryRegistry& r) {
  Dump out;
  for (const auto& v : r.dump())
    if (v.starts_with("software\\policies\\")) out.insert(v);
  return out;
}

Dump below(const MemoryRegistry& r, const std::string& key) {
  Dump out;
  for (const auto& v : policies(r))
    if (v.starts_with(key + "\\") && v.find('\\', key.size() + 1) == std::string::npos) out.insert(v);
  return out;
}

void set(MemoryRegistry& r, const std::string& key, const std::string& name, const platform::RegistryData& data) {
  ASSERT_TRUE(r.createKey(key));
  ASSERT_TRUE(r.setValue(key, name, data));
}

TEST(BrowserPolicies, WhatEachBrowserGets) {
  MemoryRegistry r;
  ASSERT_TRUE(focus::WriteBrowserPolicies(r, {"example.com", "www.example.org"}, {"find.example"}));
  const std::string edge = "software\\policies\\microsoft\\edge", brave = "software\\policies\\bravesoftware\\brave";
  // The Chromium lists: names with their subdomains, then the exact hosts in the leading-dot form.
  auto chromiumList = [](const std::string& key) {
    return Dump{key + "\\1=example.com", key + "\\2=www.example.org", key + "\\3=.find.example"};
  };
  struct Case {
    std::string key;
    Dump values;
  } cases[] = {
      {Chrome, {Chrome + "\\DnsOverHttpsMode=off", Chrome + "\\GeminiSettings=1"}},
      {ChromeList, chromiumList(ChromeList)},
      {edge, {edge + "\\DnsOverHttpsMode=off", edge + "\\HubsSidebarEnabled=0"}},
      {edge + "\\urlblocklist", chromiumList(edge + "\\urlblocklist")},
      {brave, {brave + "\\DnsOverHttpsMode=off", brave + "\\BraveAIChatEnabled=0"}},
      {brave + "\\urlblocklist", chromiumList(brave + "\\urlblocklist")},
      {Firefox, {}},
      {Firefox + "\\dnsoverhttps", {Firefox + "\\dnsoverhttps\\Enabled=0", Firefox + "\\dnsoverhttps\\Locked=1"}},
      {Firefox + "\\websitefilter\\block",
       {Firefox + "\\websitefilter\\block\\1=*://example.com/*",
        Firefox + "\\websitefilter\\block\\2=*://*.example.com/*",
        Firefox + "\\websitefilter\\block\\3=*://www.example.org/*",
        Firefox + "\\websitefilter\\block\\4=*://*.www.example.org/*",
        Firefox + "\\websitefilter\\block\\5=*://find.example/*"}},
  };
  size_t all = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(below(r, c.key), c.values) << c.key;
    all += c.values.size();
  }
  EXPECT_EQ(policies(r).size(), all) << "nothing elsewhere";
  // The numbers are REG_DWORD, the rest REG_SZ.
  EXPECT_EQ(*r.value(Firefox + "\\DNSOverHTTPS", "Locked").value(), platform::RegistryData(std::uint32_t{1}));
  EXPECT_EQ(*r.value(Chrome, "GeminiSettings").value(), platform::RegistryData(std::uint32_t{1}));
  EXPECT_EQ(*r.value(edge, "HubsSidebarEnabled").value(), platform::RegistryData(std::uint32_t{0}));
  EXPECT_EQ(*r.value(brave, "BraveAIChatEnabled").value(), platform::RegistryData(std::uint32_t{0}));
  EXPECT_EQ(*r.value(Chrome, "DnsOverHttpsMode").value(), platform::RegistryData(std::string("off")));
}

// Secure mode's search engines block the search pages only: every entry that names them is an
// exact host, so mail, documents, meetings and sign-in under the same domains stay open, while
// the AI sites under them stay blocked with their subdomains.
TEST(BrowserPolicies, SearchEnginesBlockTheirOwnHostsOnly) {
  MemoryRegistry r;
  const auto lists = focus::BlockLists::builtIn();
  auto blocked = lists.social;
  blocked.insert(blocked.end(), lists.aiTools.begin(), lists.aiTools.end());
  ASSERT_TRUE(focus::WriteBrowserPolicies(r, blocked, lists.searchEngines));
  Dump chrome, firefox;
  for (const auto& v : below(r, ChromeList)) chrome.insert(v.substr(v.find('=') + 1));
  for (const auto& v : below(r, Firefox + "\\websitefilter\\block")) firefox.insert(v.substr(v.find('=') + 1));
  for (const auto& name : lists.searchEngines) {
    EXPECT_TRUE(chrome.contains("." + name)) << name;
    EXPECT_FALSE(chrome.contains(name)) << name;
    EXPECT_TRUE(firefox.contains("*://" + name + "/*")) << name;
    EXPECT_FALSE(firefox.contains("*://*." + name + "/*")) << name;
  }
  for (const char* name : {"gemini.google.com", "facebook.com"}) {
    EXPECT_TRUE(chrome.contains(name)) << name;
    EXPECT_TRUE(firefox.contains(std::string("*://*.") + name + "/*")) << name;
  }
  // Nothing that would match mail.google.com.
  for (const auto& e : chrome) EXPECT_FALSE(e == "google.com" || e == "mail.google.com") << e;
}

TEST(BrowserPolicies, ListEntriesTakeTheLowestFreeNumbers) {
  struct Case {
    std::vector<std::string> employer;  // value names in Chrome's list before the mode
    Dump ours;                          // the numbers the two blocked names get
  } cases[] = {
      {{}, {"1", "2"}},
      {{"1"}, {"2", "3"}},
      {{"2"}, {"1", "3"}},
      {{"1", "3", "4"}, {"2", "5"}},
      {{"Foo", "01"}, {"1", "2"}},
  };
  for (const auto& c : cases) {
    MemoryRegistry r;
    for (const auto& n : c.employer) set(r, ChromeList, n, std::string("employer.example"));
    ASSERT_TRUE(focus::WriteBrowserPolicies(r, {"a.example", "b.example"}));
    Dump ours;
    const auto names = r.valueNames(ChromeList).value();
    for (const auto& n : names)
      if (std::find(c.employer.begin(), c.employer.end(), n) == c.employer.end()) ours.insert(n);
    EXPECT_EQ(ours, c.ours) << testing::PrintToString(c.employer);
    for (const auto& n : c.employer)
      EXPECT_EQ(*r.value(ChromeList, n).value(), platform::RegistryData(std::string("employer.example")));
  }
}

TEST(BrowserPolicies, RemovalLeavesTheRegistryAsTheEmployerHadIt) {
  struct Case {
    const char* what;
    std::function<void(MemoryRegistry&)> before;
  } cases[] = {
      {"nothing there", [](MemoryRegistry&) {}},
      {"the policies root alone", [](MemoryRegistry& r) { ASSERT_TRUE(r.createKey("SOFTWARE\\Policies")); }},
      {"an employer's list entry",
       [](MemoryRegistry& r) {
         set(r, "SOFTWARE\\Policies\\Google\\Chrome\\URLBlocklist", "1", std::string("a.com"));
       }},
      {"an employer's DoH setting and other policies",
       [](MemoryRegistry& r) {
         set(r, "SOFTWARE\\Policies\\Microsoft\\Edge", "DnsOverHttpsMode", std::string("automatic"));
         set(r, "SOFTWARE\\Policies\\Mozilla\\Firefox\\DNSOverHTTPS", "Enabled", std::uint32_t{1});
         set(r, "SOFTWARE\\Policies\\Mozilla\\Firefox", "DisableAppUpdate", std::uint32_t{1});
       }},
      {"an empty list key of the employer's",
       [](MemoryRegistry& r) { ASSERT_TRUE(r.createKey("SOFTWARE\\Policies\\BraveSoftware\\Brave\\URLBlocklist")); }},
  };
  for (const auto& c : cases) {
    MemoryRegistry r;
    ASSERT_TRUE(r.createKey("SOFTWARE\\Tavrin"));  // as the installer leaves it
    c.before(r);
    const Dump values = r.dump();
    const Dump keys = r.keys();
    ASSERT_TRUE(focus::WriteBrowserPolicies(r, focus::SecureDomains())) << c.what;
    // The employer's values are never changed while the mode is on.
    for (const auto& v : values) EXPECT_TRUE(r.dump().contains(v)) << c.what << ": " << v;
    ASSERT_TRUE(focus::RemoveBrowserPolicies(r)) << c.what;
    EXPECT_EQ(r.dump(), values) << c.what;
    EXPECT_EQ(r.keys(), keys) << c.what;
    EXPECT_FALSE(r.hasKey(focus::RecordKey)) << c.what;
  }
}

TEST(BrowserPolicies, WhatTheEmployerSetsDuringTheModeStays) {
  MemoryRegistry r;
  ASSERT_TRUE(focus::WriteBrowserPolicies(r, {"a.example", "b.example"}));
  // A new entry, one of ours replaced, and a fixed value of ours set to the employer's own.
  set(r, ChromeList, "7", std::string("mine.example"));
  set(r, ChromeList, "2", std::string("replaced.example"));
  set(r, Firefox + "\\DNSOverHTTPS", "Locked", std::uint32_t{0});
  set(r, "SOFTWARE\\Policies\\Microsoft\\Edge", "DnsOverHttpsMode", std::string("off"));  // the same data: ours
  ASSERT_TRUE(focus::RemoveBrowserPolicies(r));
  EXPECT_EQ(policies(r), (Dump{ChromeList + "\\7=mine.example", ChromeList + "\\2=replaced.example",
                               Firefox + "\\dnsoverhttps\\Locked=0"}));
  EXPECT_TRUE(r.hasKey(ChromeList));
  EXPECT_FALSE(r.hasKey("SOFTWARE\\Policies\\Microsoft"));
  EXPECT_FALSE(r.hasKey(focus::RecordKey));
}

TEST(BrowserPolicies, AValueTheEmployerHadIsNeitherOverwrittenNorRecorded) {
  MemoryRegistry r;
  set(r, "SOFTWARE\\Policies\\Google\\Chrome", "dnsoverhttpsmode", std::string("secure"));
  testsupport::LogCapture log;
  ASSERT_TRUE(focus::WriteBrowserPolicies(r, {"a.example"}));
  EXPECT_EQ(below(r, Chrome), (Dump{Chrome + "\\dnsoverhttpsmode=secure", Chrome + "\\GeminiSettings=1"}));
  EXPECT_EQ(below(r, "software\\policies\\microsoft\\edge"),
            (Dump{"software\\policies\\microsoft\\edge\\DnsOverHttpsMode=off",
                  "software\\policies\\microsoft\\edge\\HubsSidebarEnabled=0"}));
  auto m = log.messages();
  EXPECT_NE(std::find(m.begin(), m.end(),
                      "Browser policy SOFTWARE\\Policies\\Google\\Chrome\\DnsOverHttpsMode already set; left as it is"),
            m.end());
  ASSERT_TRUE(focus::RemoveBrowserPolicies(r));
  EXPECT_EQ(policies(r), Dump{Chrome + "\\dnsoverhttpsmode=secure"});
}

TEST(BrowserPolicies, ARefusedBrowserKeyLeavesTheOthersWrittenAndRemovable) {
  MemoryRegistry r;
  r.refuseBelow("SOFTWARE\\Policies\\Google");
  auto written = focus::WriteBrowserPolicies(r, {"a.example"});
  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error().message().starts_with("Chrome: ")) << written.error().message();
  EXPECT_EQ(written.error().root().code(), std::error_code(5, std::system_category()));
  EXPECT_EQ(below(r, "software\\policies\\microsoft\\edge\\urlblocklist").size(), 1u);
  EXPECT_EQ(below(r, Firefox + "\\websitefilter\\block").size(), 2u);
  r.refuseBelow("");
  ASSERT_TRUE(focus::RemoveBrowserPolicies(r));
  EXPECT_EQ(r.dump(), Dump{});
}

TEST(BrowserPolicies, ARemovalThatFailsKeepsItsRecordForTheNextOne) {
  MemoryRegistry r;
  ASSERT_TRUE(focus::WriteBrowserPolicies(r, {"a.example"}));
  r.refuseBelow("SOFTWARE\\Policies\\Mozilla");
  EXPECT_FALSE(focus::RemoveBrowserPolicies(r));
  EXPECT_EQ(below(r, Chrome), Dump{});
  EXPECT_EQ(below(r, Firefox + "\\websitefilter\\block").size(), 2u);
  r.refuseBelow("");
  ASSERT_TRUE(focus::RemoveBrowserPolicies(r));
  EXPECT_EQ(r.dump(), Dump{});
  EXPECT_FALSE(r.hasKey("SOFTWARE\\Policies"));
}

TEST(BrowserPolicies, ARecordNamingAnotherKeyIsNotActedOn) {
  MemoryRegistry r;
  set(r, "SOFTWARE\\Other", "1", std::string("x"));
  set(r, std::string(focus::RecordKey) + "\\Values", "SOFTWARE\\Other\\1", std::string("x"));
  set(r, std::string(focus::RecordKey) + "\\Keys", "SOFTWARE\\Other", std::string());
  ASSERT_TRUE(r.createKey("SOFTWARE\\Empty"));
  set(r, std::string(focus::RecordKey) + "\\Keys", "SOFTWARE\\Empty", std::string());
  ASSERT_TRUE(focus::RemoveBrowserPolicies(r));
  EXPECT_EQ(r.dump(), Dump{"software\\other\\1=x"});
  EXPECT_TRUE(r.hasKey("SOFTWARE\\Empty"));
  EXPECT_FALSE(r.hasKey(focus::RecordKey));
}

// What the mode wrote and recorded is put back where it went missing or was changed, also
// after a sweep took the record with it; an entry is missing only when no number holds it, and
// what the employer had before the mode is never taken over.
TEST(BrowserPolicies, KeepPutsBackWhatWentMissingOrChanged) {
  const std::string edge = "SOFTWARE\\Policies\\Microsoft\\Edge";
  struct Case {
    const char* what;
    std::function<void(MemoryRegistry&)> change;
    size_t back;
    Dump employers;  // what the change left that the agent did not record, beside the employer's value
  } cases[] = {
      {"nothing changed", [](MemoryRegistry&) {}, 0},
      {"a fixed value deleted", [&](MemoryRegistry& r) { ASSERT_TRUE(r.deleteValue(edge, "HubsSidebarEnabled")); }, 1},
      {"a fixed value changed", [](MemoryRegistry& r) { set(r, Chrome, "GeminiSettings", std::uint32_t{0}); }, 1},
      {"a list entry deleted", [](MemoryRegistry& r) { ASSERT_TRUE(r.deleteValue(ChromeList, "2")); }, 1},
      {"a list entry renumbered",
       [](MemoryRegistry& r) {
         ASSERT_TRUE(r.deleteValue(ChromeList, "2"));
         set(r, ChromeList, "9", std::string(".b.example"));
       },
       0,
       {ChromeList + "\\9=.b.example"}},
      {"a list entry's number taken by another name",
       [](MemoryRegistry& r) { set(r, ChromeList, "2", std::string("other.example")); },
       1,
       {ChromeList + "\\2=other.example"}},
      {"everything swept, the record too", [](MemoryRegistry& r) { ASSERT_TRUE(focus::RemoveBrowserPolicies(r)); },
       // Per Chromium browser two fixed values and two entries, less Chrome's DNS setting, which is
       // the employer's; Firefox two values, three entries.
       3 * 4 - 1 + 5},
  };
  for (const auto& c : cases) {
    MemoryRegistry r;
    set(r, Chrome, "DnsOverHttpsMode", std::string("secure"));  // the employer's
    focus::WrittenPolicies written;
    ASSERT_TRUE(focus::WriteBrowserPolicies(r, {"a.example"}, {"b.example"}, &written)) << c.what;
    const Dump whole = policies(r);
    c.change(r);
    auto back = focus::KeepBrowserPolicies(r, written);
    ASSERT_TRUE(back) << c.what;
    EXPECT_EQ(*back, c.back) << c.what;
    Dump entries;
    for (const auto& v : below(r, ChromeList)) entries.insert(v.substr(v.find('=') + 1));
    EXPECT_TRUE(entries.contains("a.example") && entries.contains(".b.example")) << c.what;
    EXPECT_TRUE(policies(r).contains(Chrome + "\\GeminiSettings=1")) << c.what;
    EXPECT_TRUE(policies(r).contains(Chrome + "\\DnsOverHttpsMode=secure")) << c.what;
    if (c.employers.empty()) {
      EXPECT_EQ(policies(r), whole) << c.what;
    }
    EXPECT_EQ(*focus::KeepBrowserPolicies(r, written), 0u) << c.what << ": the next pass finds it all";
    // What was put back is recorded again and goes with the mode.
    ASSERT_TRUE(focus::RemoveBrowserPolicies(r)) << c.what;
    Dump left = c.employers;
    left.insert(Chrome + "\\DnsOverHttpsMode=secure");
    EXPECT_EQ(policies(r), left) << c.what;
  }
}

TEST(BrowserPolicies, AKeepThatFailsTriesTheRestAndReportsIt) {
  MemoryRegistry r;
  focus::WrittenPolicies written;
  ASSERT_TRUE(focus::WriteBrowserPolicies(r, {"a.example"}, {}, &written));
  ASSERT_TRUE(focus::RemoveBrowserPolicies(r));
  r.refuseBelow("SOFTWARE\\Policies\\Google");
  auto back = focus::KeepBrowserPolicies(r, written);
  ASSERT_FALSE(back);
  EXPECT_EQ(back.error().root().code(), std::error_code(5, std::system_category()));
  EXPECT_EQ(below(r, "software\\policies\\microsoft\\edge\\urlblocklist").size(), 1u);
  EXPECT_EQ(below(r, Firefox + "\\websitefilter\\block").size(), 2u);
}

// A monitor pass puts back the policies that went away meanwhile and says so; once the mode has
// ended, nothing comes back.
TEST(ManagerPolicies, APassPutsBackWhatWentAway) {
  testsupport::TempDir dir;
  testsupport::writeAll(dir / "hosts", "127.0.0.1 localhost\n");
  focustest::OverlayHoldingRunner runner(
      [](const platform::Command& c) -> common::Result<int> { return c.program == "taskkill" ? 128 : 0; });
  testsupport::RecordingProcessList processes;
  testsupport::ImageTable images;
  MemoryRegistry r;
  testsupport::LogCapture log;
  auto m = std::make_unique<focus::Manager>(runner, processes, images, focus::HostsEnv{dir / "hosts", &runner},
                                            std::chrono::milliseconds(20), r, focus::BlockLists::builtIn);
  // The policies with the list entries' numbers left out: a pass that runs while the sweep is
  // under way may put an entry back under another number.
  auto unnumbered = [&] {
    std::multiset<std::string> out;
    for (auto v : policies(r)) {
      const auto eq = v.find('='), cut = v.rfind('\\', eq);
      const std::string key = v.substr(0, cut);
      if (key.ends_with("urlblocklist") || key.ends_with("block")) v = key + "\\#" + v.substr(eq);
      out.insert(v);
    }
    return out;
  };
  ASSERT_TRUE(m->Activate("secure", {}, {}));
  const auto whole = unnumbered();
  // Another agent's start-up sweep, as before the machine-wide count.
  ASSERT_TRUE(focus::RemoveBrowserPolicies(r));
  EXPECT_TRUE(focustest::eventually([&] { return unnumbered() == whole; }));
  EXPECT_TRUE(focustest::eventually([&] {
    auto msgs = log.messages();
    // One pass or two, as a pass may run while the sweep is under way.
    return std::ranges::any_of(msgs, [&](const std::string& l) {
      return l.starts_with("Browser policies: ") && l.ends_with(" values written back");
    });
  }));
  ASSERT_TRUE(m->Deactivate());
  EXPECT_TRUE(policies(r).empty());
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(policies(r).empty()) << "nothing back after the mode";
  EXPECT_FALSE(r.hasKey(focus::RecordKey));
}

// The manager writes the names it blocks at activation and removes them at deactivation; a
// registry that refuses writes costs the policies, not the mode.
TEST(ManagerPolicies, WrittenWithTheModeAndRemovedAfterIt) {
  struct Case {
    const char* mode;
    std::vector<std::string> allowed;
    bool refused;
  } cases[] = {
      {"focus", {}, false},
      {"secure", {"google.com"}, false},
      {"secure", {}, true},
  };
  for (const auto& c : cases) {
    testsupport::TempDir dir;
    testsupport::writeAll(dir / "hosts", "127.0.0.1 localhost\n");
    focustest::OverlayHoldingRunner runner;
    testsupport::RecordingProcessList processes;
    testsupport::ImageTable images;
    MemoryRegistry r;
    set(r, ChromeList, "1", std::string("employer.example"));
    if (c.refused) r.refuseBelow("SOFTWARE\\Policies");
    testsupport::LogCapture log;
    focus::Manager m(runner, processes, images, focus::HostsEnv{dir / "hosts", &runner}, std::chrono::hours(1), r,
                     focus::BlockLists::builtIn);
    ASSERT_TRUE(m.Activate(c.mode, c.allowed, {}));
    EXPECT_EQ(m.ActiveMode(), c.mode);
    const auto lists = focus::BlockLists::builtIn();
    auto blocked = focus::filterDomains(lists.social, c.allowed);
    for (const auto& d : focus::filterDomains(lists.aiTools, c.allowed)) blocked.push_back(d);
    const size_t withSubdomains = blocked.size();
    if (c.mode == std::string("secure"))
      for (const auto& d : focus::filterDomains(lists.searchEngines, c.allowed)) blocked.push_back(d);
    auto msgs = log.messages();
    const bool warned = std::ranges::any_of(
        msgs, [](const std::string& s) { return s.starts_with("Warning: failed to write browser policies: "); });
    EXPECT_EQ(warned, c.refused) << c.mode;
    if (!c.refused) {
      EXPECT_EQ(below(r, ChromeList).size(), blocked.size() + 1) << c.mode;
      EXPECT_EQ(below(r, Firefox + "\\websitefilter\\block").size(), blocked.size() + withSubdomains) << c.mode;
      const bool exact = blocked.size() > withSubdomains;
      EXPECT_TRUE(r.dump().contains(ChromeList + "\\" + std::to_string(blocked.size() + 1) + "=" + (exact ? "." : "") +
                                    blocked.back()))
          << c.mode;
      EXPECT_EQ(*r.value(Chrome, "GeminiSettings").value(), platform::RegistryData(std::uint32_t{1}));
    }
    r.refuseBelow("");
    ASSERT_TRUE(m.Deactivate());
    EXPECT_EQ(policies(r), Dump{ChromeList + "\\1=employer.example"}) << c.mode;
  }
}

}  // namespace
