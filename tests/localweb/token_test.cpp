/*
 * Checks how page tokens are made and how Require guards a handler with one. Token creation runs
 * through newTokenFrom with a chosen byte source, and NewToken is checked for its form and for not
 * repeating. The guard tests call the wrapped handler directly with hand-built requests, so no
 * server or socket takes part. A request passes when the first t in its query is the exact token
 * and, on a route given an origin, its first Origin header is absent, empty or equal to that
 * origin.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "localweb/token.h"
#include "localweb/token_internal.h"

using namespace tavrin;

namespace {

using localweb::ServerRequest;
using localweb::ServerResponse;

TEST(Token, ThirtyTwoLowerHexFromSixteenRandomBytes) {
  auto fixed = localweb::newTokenFrom([](std::span<unsigned char> out) -> common::Result<void> {
    // The values are picked to expose formatting slips: 0x01 and 0x0f need their leading zero,
    // 0x80 and above must not be sign-extended, and the pair 0x5a, 0xa5 shows swapped halves.
    const unsigned char bytes[16] = {0x00, 0x01, 0x7f, 0x80, 0xab, 0xcd, 0xef, 0xff,
                                     0x10, 0x20, 0x30, 0x40, 0x5a, 0xa5, 0x0f, 0xf0};
    EXPECT_EQ(out.size(), 16u);
    std::memcpy(out.data(), bytes, 16);
    return {};
  });
  EXPECT_EQ(fixed, "00017f80abcdefff102030405aa50ff0") << "high four bits first";

  // A set drops duplicates, so four entries after four calls means that no two tokens were equal.
  std::set<std::string> seen;
  for (int i = 0; i < 4; ++i) {
    auto t = localweb::NewToken();
    EXPECT_EQ(t.size(), 32u);
    EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos) << t;
    seen.insert(t);
  }
  EXPECT_EQ(seen.size(), 4u) << "fresh tokens differ";
}

#if GTEST_HAS_DEATH_TEST
// The call ends the process, so it runs in a child. Exit code 2 and the source's own error text at
// the end of the message are both part of the check.
TEST(TokenDeathTest, StopsWhenTheRandomSourceFails) {
  EXPECT_EXIT(localweb::newTokenFrom(
                  [](std::span<unsigned char>) -> common::Result<void> { return common::fail("device gone"); }),
              ::testing::ExitedWithCode(2), "localweb: OS RNG unavailable: device gone");
}
#endif

TEST(Token, Origin) { EXPECT_EQ(localweb::Origin("17328"), "http://127.0.0.1:17328"); }

// The first pair that decodes and is named t wins; a missing t and an empty one both give "". Plus
// becomes a space and names are decoded too, so %74 counts as t. A pair with a broken escape or a
// semicolon is passed over, which is why "t=%4" alone yields nothing.
TEST(Token, FirstQueryValueFollowsTheFormRules) {
  struct Case {
    const char* query;
    const char* want;
  } cases[] = {
      {"t=abc", "abc"}, {"x=1&t=abc&t=zzz", "abc"}, {"t=a+b%2Fc", "a b/c"}, {"%74=abc", "abc"}, {"t", ""},
      {"", ""},         {"tt=abc&T=abc", ""},       {"t=%zz&t=ok", "ok"},  // a malformed pair is skipped
      {"t=%4", ""},     {"t=a;b&t=ok", "ok"},       {"&&t=abc", "abc"},
  };
  for (const auto& c : cases) EXPECT_EQ(localweb::firstQueryValue(c.query, "t"), c.want) << c.query;
}

// Covers the results only, including unequal lengths and empty input; timing isn't measured.
TEST(Token, ConstantTimeEqual) {
  EXPECT_TRUE(localweb::constantTimeEqual("abc", "abc"));
  EXPECT_TRUE(localweb::constantTimeEqual("", ""));
  EXPECT_FALSE(localweb::constantTimeEqual("abc", "abd"));
  EXPECT_FALSE(localweb::constantTimeEqual("abc", "abcd"));
  EXPECT_FALSE(localweb::constantTimeEqual("abc", "ABC"));
}

class Guard : public ::testing::Test {
 protected:
  static constexpr const char* Token = "0123456789abcdef0123456789abcdef";
  static constexpr const char* Origin = "http://127.0.0.1:17328";

  // Runs a request through Require and says whether the wrapped handler saw it.
  bool admitted(const std::string& routeOrigin, const std::string& target,
                std::optional<std::string> originHeader = std::nullopt) {
    int calls = 0;
    // An empty routeOrigin stands for a page route, where the Origin header isn't checked.
    auto h = localweb::Require(Token, routeOrigin, [&](const ServerRequest& r) {
      ++calls;
      EXPECT_EQ(r.target, target) << "handed over unchanged";
      return ServerResponse{200, "", "inner"};
    });
    ServerRequest req{.method = "POST", .target = target};
    req.headers.emplace_back("Host", "127.0.0.1:17328");
    if (originHeader) req.headers.emplace_back("Origin", *originHeader);
    auto res = h(req);
    // The call count decides, not the status. A refused request must also get the exact 403
    // answer, so a handler that is skipped with some other reply fails here.
    if (calls == 0) {
      EXPECT_EQ(res.status, 403);
      EXPECT_EQ(res.contentType, "text/plain; charset=utf-8");
      EXPECT_EQ(res.body, "forbidden\n");
      return false;
    }
    EXPECT_EQ(res.body, "inner");
    return true;
  }
};

TEST_F(Guard, RefusesRequestsWithoutTheExactToken) {
  const std::string t = Token;
  std::string upper = t;
  // toupper is undefined for negative values, hence the step through unsigned char.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    const char* name;
    std::string target;
  } cases[] = {
      {"no query", "/api/login"},
      {"no t", "/api/login?x=" + t},
      {"empty t", "/api/login?t="},
      {"31 characters", "/api/login?t=" + t.substr(0, 31)},
      {"33 characters", "/api/login?t=" + t + "0"},
      {"upper case", "/api/login?t=" + upper},
      {"right token second", "/api/login?t=wrong&t=" + t},
      {"other name", "/api/login?token=" + t},
  };
  // No Origin header is sent, so the refusal on both kinds of route is due to the token alone.
  for (const auto& c : cases) {
    EXPECT_FALSE(admitted("", c.target)) << c.name;
    EXPECT_FALSE(admitted(Origin, c.target)) << c.name;
  }
}

TEST_F(Guard, AdmitsTheTokenAndIgnoresASecondT) {
  const std::string t = Token;
  EXPECT_TRUE(admitted("", "/login?t=" + t));
  // Mirrors the refused "right token second": only the position of the right value differs.
  EXPECT_TRUE(admitted("", "/login?t=" + t + "&t=wrong"));
  EXPECT_TRUE(admitted("", "/login?x=1&t=" + t));
}

TEST_F(Guard, OriginRuleOnJsonRoutes) {
  const std::string target = std::string("/api/login?t=") + Token;
  struct Case {
    std::optional<std::string> header;
    bool json, page;  // admitted on a JSON route (origin checked) and on a page route
  } cases[] = {
      {std::nullopt, true, true},
      {"", true, true},
      {"http://127.0.0.1:17328", true, true},
      {"http://localhost:17328", false, true},
      {"null", false, true},
      {"https://evil.example", false, true},
      {"http://127.0.0.1:17329", false, true},
      {"http://127.0.0.1:17328/", false, true},
      {"HTTP://127.0.0.1:17328", false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(admitted(Origin, target, c.header), c.json) << c.header.value_or("(absent)");
    EXPECT_EQ(admitted("", target, c.header), c.page) << c.header.value_or("(absent)");
  }
}

TEST_F(Guard, OnlyTheFirstOriginHeaderCounts) {
  int calls = 0;
  auto h = localweb::Require(Token, Origin, [&](const ServerRequest&) {
    ++calls;
    return ServerResponse{};
  });
  // The wrong origin comes first under a lower-case name and the right one second. Refusal shows
  // that the name is matched without regard to case and that a later good value doesn't help.
  ServerRequest req{.method = "POST",
                    .target = std::string("/x?t=") + Token,
                    .headers = {{"origin", "http://evil.example"}, {"Origin", Origin}}};
  EXPECT_EQ(h(req).status, 403);
  EXPECT_EQ(calls, 0);
}

}  // namespace
