/*
 * Runs a table of posted bodies through localweb::readPost, which fills a struct's text fields
 * from a JSON object or gives back the error reply to send. Each row names either the two texts
 * expected or the status of the refusal, and one loop checks both kinds.
 */
#include <gtest/gtest.h>

#include <string>

#include "localweb/body.h"

using namespace tavrin;

namespace {

struct Pair {
  std::string first, second;
};

TEST(PostedBody, ReadsTheNamedTextsOrRefusesAsThePagesExpect) {
  struct Case {
    const char* name;
    const char* method;
    const char* body;
    int status;  // 0: read
    // Compared only when status is 0; refused rows leave it empty.
    Pair want;
  } cases[] = {
      {"both", "POST", R"({"a":"x","b":"y"})", 0, {"x", "y"}},
      {"others ignored", "POST", R"({"b":"y","c":5,"a":"x"})", 0, {"x", "y"}},
      {"missing and null read empty", "POST", R"({"b":null})", 0, {"", ""}},
      {"text kept as sent", "POST", R"({"a":"\u00e9 \"q\"","b":""})", 0, {"é \"q\"", ""}},
      {"not JSON", "POST", "a=x&b=y", 400, {}},
      {"empty", "POST", "", 400, {}},
      {"an array", "POST", R"(["x","y"])", 400, {}},
      {"a text", "POST", R"("x")", 400, {}},
      {"a number field", "POST", R"({"a":"x","b":1})", 400, {}},
      {"an object field", "POST", R"({"a":{"v":"x"}})", 400, {}},
      {"a GET", "GET", R"({"a":"x","b":"y"})", 405, {}},
  };
  for (const auto& c : cases) {
    localweb::ServerRequest req{.method = c.method, .target = "/api/x?t=tok", .body = c.body};
    // Keys are matched by name, not position: {"b":"y","c":5,"a":"x"} still puts "x" in first, and
    // the number in the unlisted "c" does no harm.
    auto got = localweb::readPost<Pair>(req, {{"a", &Pair::first}, {"b", &Pair::second}});
    if (c.status == 0) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().body;
      EXPECT_EQ(got->first, c.want.first) << c.name;
      EXPECT_EQ(got->second, c.want.second) << c.name;
      continue;
    }
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().status, c.status) << c.name;
    EXPECT_EQ(got.error().contentType, "text/plain; charset=utf-8") << c.name;
    EXPECT_EQ(got.error().body, c.status == 405 ? "method not allowed\n" : "bad request\n") << c.name;
  }
}

}  // namespace
