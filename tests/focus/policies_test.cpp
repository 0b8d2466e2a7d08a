// Browser policies in a registry kept in memory: what each browser gets, free places around
// the employer's values, and a removal that takes away only what the agent recorded.
#include <gtest/gtest.h>

#include <set>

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
  ASSERT_TRUE(focus::WriteBrowserPolicies(r, {"example.com", "www.example.org"}));
  struct Case {
    std::string key;
    Dump values;
  } cases[] = {
      {Chrome, {Chrome + "\\DnsOverHttpsMode=off"}},
      {ChromeList, {ChromeList + "\\1=example.com", ChromeList + "\\2=www.example.org"}},
      {"software\\policies\\microsoft\\edge", {"software\\policies\\microsoft\\edge\\DnsOverHttpsMode=off"}},
      {"software\\policies\\microsoft\\edge\\urlblocklist",
       {"software\\policies\\microsoft\\edge\\urlblocklist\\1=example.com",
        "software\\policies\\microsoft\\edge\\urlblocklist\\2=www.example.org"}},
      {"software\\policies\\bravesoftware\\brave", {"software\\policies\\bravesoftware\\brave\\DnsOverHttpsMode=off"}},
      {"software\\policies\\bravesoftware\\brave\\urlblocklist",
       {"software\\policies\\bravesoftware\\brave\\urlblocklist\\1=example.com",
        "software\\policies\\bravesoftware\\brave\\urlblocklist\\2=www.example.org"}},
      {Firefox, {}},
      {Firefox + "\\dnsoverhttps", {Firefox + "\\dnsoverhttps\\Enabled=0", Firefox + "\\dnsoverhttps\\Locked=1"}},
      {Firefox + "\\websitefilter\\block",
       {Firefox + "\\websitefilter\\block\\1=*://example.com/*",
        Firefox + "\\websitefilter\\block\\2=*://*.example.com/*",
        Firefox + "\\websitefilter\\block\\3=*://www.example.org/*",
        Firefox + "\\websitefilter\\block\\4=*://*.www.example.org/*"}},
  };
  size_t all = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(below(r, c.key), c.values) << c.key;
    all += c.values.size();
  }
  EXPECT_EQ(policies(r).size(), all) << "nothing elsewhere";
  // The two numbers are REG_DWORD, the rest REG_SZ.
  EXPECT_EQ(*r.value(Firefox + "\\DNSOverHTTPS", "Locked").value(), platform::RegistryData(std::uint32_t{1}));
  EXPECT_EQ(*r.value(Chrome, "DnsOverHttpsMode").value(), platform::RegistryData(std::string("off")));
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
  EXPECT_EQ(below(r, Chrome), Dump{Chrome + "\\dnsoverhttpsmode=secure"});
  EXPECT_EQ(below(r, "software\\policies\\microsoft\\edge"),
            Dump{"software\\policies\\microsoft\\edge\\DnsOverHttpsMode=off"});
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
    MemoryRegistry r;
    set(r, ChromeList, "1", std::string("employer.example"));
    if (c.refused) r.refuseBelow("SOFTWARE\\Policies");
    testsupport::LogCapture log;
    focus::Manager m(runner, focus::HostsEnv{dir / "hosts", &runner}, std::chrono::hours(1), r);
    ASSERT_TRUE(m.Activate(c.mode, c.allowed, {}));
    EXPECT_EQ(m.ActiveMode(), c.mode);
    auto blocked = focus::filterDomains(c.mode == std::string("focus") ? focus::FocusDomains() : focus::SecureDomains(),
                                        c.allowed);
    auto msgs = log.messages();
    const bool warned = std::ranges::any_of(
        msgs, [](const std::string& s) { return s.starts_with("Warning: failed to write browser policies: "); });
    EXPECT_EQ(warned, c.refused) << c.mode;
    if (!c.refused) {
      EXPECT_EQ(below(r, ChromeList).size(), blocked.size() + 1) << c.mode;
      EXPECT_EQ(below(r, Firefox + "\\websitefilter\\block").size(), 2 * blocked.size()) << c.mode;
      EXPECT_TRUE(r.dump().contains(ChromeList + "\\" + std::to_string(blocked.size() + 1) + "=" + blocked.back()));
    }
    r.refuseBelow("");
    ASSERT_TRUE(m.Deactivate());
    EXPECT_EQ(policies(r), Dump{ChromeList + "\\1=employer.example"}) << c.mode;
  }
}

}  // namespace
