/*
 * Checks the sign-in service from outside: what each call sends over HTTP, how it judges the
 * status and decodes the body, and what is left in the credential store afterwards. The fixture
 * owns a local backend double and a service pointed at it; a test queues an answer, makes the
 * call, then compares the result, the recorded requests and the stored tokens. The store is the
 * real one of the system and is shared by the tests, so the fixture empties it around each. Tables
 * of cases store known tokens before each round, because a successful refresh replaces them.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "auth/auth.h"
#include "platform/credstore.h"
#include "platform/http_client.h"
#include "support/backend_double.h"
#include "support/support.h"

#ifdef _WIN32
#include <windows.h>
#include <wincred.h>

#include "platform/win/scoped.h"
#endif

using namespace tavrin;

namespace {

using namespace std::chrono_literals;
using testsupport::BackendDouble;
using testsupport::CannedResponse;
using testsupport::RecordedRequest;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Goes out as the apikey header. The double is told the same value in enableAuth, so a service
// built with another key is answered 401.
const std::string Key = "public-key-for-tests";

// A record pointed at the backend double, with the system's credential store (the Credential
// Manager under Wine).
std::unique_ptr<auth::Service> serviceFor(const std::string& baseUrl, std::chrono::milliseconds limit,
                                          const std::string& key = Key) {
  // The limit belongs to the HTTP client, so a test chooses how long a silent backend may hold a
  // call. The store is passed by address and not owned: tokens outlive the service object.
  return std::make_unique<auth::Service>(auth::Options{
      .backend = {baseUrl, key}, .http = platform::newHttpClient(limit), .store = &platform::systemCredentialStore()});
}

// Fixture whose tests start with no tokens stored; the tests of a refresh without a token and of
// the empty reads depend on that.
class Auth : public ::testing::Test {
 protected:
  // Clearing before the test as well covers entries left by a run that ended before its TearDown.
  void SetUp() override { svc_->ClearTokens(); }
  void TearDown() override { svc_->ClearTokens(); }
  // Replaces the record; the store is the same.
  void use(std::chrono::milliseconds limit, const std::string& baseUrl, const std::string& key = Key) {
    // Tokens stored through the previous service stay readable through the new one. A test calls
    // this to shorten the limit, change the key or aim at another address.
    svc_ = serviceFor(baseUrl, limit, key);
  }
  // Must stay declared before svc_: members are initialised in order of declaration, and svc_'s
  // initialiser reads this one's address. Destruction runs the other way, so the service goes
  // before its backend.
  BackendDouble backend_;
  std::unique_ptr<auth::Service> svc_ = serviceFor(backend_.baseUrl(), 20s);
};

// The headers that matter to the service, in the order they arrived.
Headers authHeaders(const RecordedRequest& r) {
  // Headers the HTTP client adds by itself are dropped, so that the rest can be compared exactly,
  // order included. The names are matched with their case: a lower-case "content-type" would be
  // left out and the comparison would fail.
  Headers out;
  for (const auto& [k, v] : r.headers)
    if (k == "Content-Type" || k == "Authorization" || k == "apikey") out.emplace_back(k, v);
  return out;
}

// Pins method, target, headers and body of the four calls. The bare {} is enough of an answer,
// since missing keys decode as empty values.
TEST_F(Auth, EachCallSendsItsRequest) {
  backend_.setHandler([](const RecordedRequest&) { return CannedResponse::json(200, "{}"); });
  // The refresh call takes its body from the store, hence "refresh-old" in its case. Its {} answer
  // then overwrites the entries with empty tokens, so another case that needs the old ones has to
  // come before it.
  ASSERT_TRUE(svc_->StoreTokens("access-old", "refresh-old"));
  const Headers json{{"Content-Type", "application/json"}, {"apikey", Key}};
  struct Case {
    const char* name;
    std::function<bool()> call;
    // The target includes the query: the grant_type there is what tells a sign-in from a refresh.
    std::string method, target;
    Headers headers;
    // nullopt means that no body may be sent, which is checked through Content-Length too.
    std::optional<std::string> body;
  } cases[] = {
      {"sign in", [this] { return svc_->signInWithPassword("ann@example.com", "p\"w\\<&>").has_value(); }, "POST",
       "/auth/v1/token?grant_type=password", json, R"({"email":"ann@example.com","password":"p\"w\\<&>"})"},
      {"refresh", [this] { return svc_->RefreshAuth().has_value(); }, "POST", "/auth/v1/token?grant_type=refresh_token",
       json, R"({"refresh_token":"refresh-old"})"},
      {"get user",
       [this] { return svc_->GetUser("tok.en").has_value(); },
       "GET",
       "/auth/v1/user",
       {{"Authorization", "Bearer tok.en"}, {"apikey", Key}},
       std::nullopt},
      {"change password",
       [this] { return svc_->ChangePassword("tok.en", "n\xc3\xa9w").has_value(); },
       "PUT",
       "/auth/v1/user",
       {{"Content-Type", "application/json"}, {"Authorization", "Bearer tok.en"}, {"apikey", Key}},
       "{\"password\":\"n\xc3\xa9w\"}"},
  };
  for (const auto& c : cases) {
    // Without this the count of one below would include the requests of earlier cases.
    backend_.clearRequests();
    EXPECT_TRUE(c.call()) << c.name;
    auto got = backend_.requests();
    ASSERT_EQ(got.size(), 1u) << c.name;
    EXPECT_EQ(got[0].method, c.method) << c.name;
    EXPECT_EQ(got[0].target, c.target) << c.name;
    EXPECT_EQ(authHeaders(got[0]), c.headers) << c.name;
    EXPECT_EQ(got[0].body, c.body.value_or("")) << c.name;
    if (!c.body) {
      // An empty recorded body alone could also come from a wrongly announced length; a missing
      // Content-Length counts as 0.
      EXPECT_EQ(got[0].header("Content-Length").value_or("0"), "0") << c.name;
    }
  }
}

// Runs one call and returns its error text, or "ok".
std::string outcome(const auth::Service& svc, const std::string& op) {
  // The arguments are fixed, as the callers care about the answer and not about what was sent.
  if (op == "sign in") {
    auto r = svc.signInWithPassword("a@b.c", "pw");
    return r ? "ok" : r.error().message();
  }
  if (op == "refresh") {
    auto r = svc.RefreshAuth();
    return r ? "ok" : r.error().message();
  }
  if (op == "get user") {
    auto r = svc.GetUser("tok");
    return r ? "ok" : r.error().message();
  }
  // An op that matches none of the names above lands here and runs a password change, so a
  // misspelt case name would test the wrong call.
  auto r = svc.ChangePassword("tok", "new");
  return r ? "ok" : r.error().message();
}

// The path without its query. Sign-in and refresh share one path and the POST method; the two user
// calls share the other and differ by GET and PUT.
std::string pathOf(const std::string& op) {
  if (op == "sign in" || op == "refresh") return "/auth/v1/token";
  return "/auth/v1/user";
}

// 201 and 204 are in the table because a check for any 2xx status would take them as success; the
// 201 cases even carry tokens that would decode. A refresh failure quotes status and body as they
// came, so 500 with an empty body ends in "(500): " with nothing after it.
TEST_F(Auth, OnlyStatus200SucceedsWithTheExactFailureTexts) {
  const std::string tokens = R"({"access_token":"a","refresh_token":"r"})";
  struct Case {
    std::string op;
    int status;
    std::string body, error;
  } cases[] = {
      {"sign in", 400, R"({"error":"invalid_grant"})", "invalid email or password"},
      {"sign in", 401, "", "invalid email or password"},
      {"sign in", 429, "slow down", "invalid email or password"},
      {"sign in", 500, "boom", "invalid email or password"},
      {"sign in", 201, tokens, "invalid email or password"},
      {"refresh", 400, R"({"error":"invalid_grant"})", R"(refresh failed (400): {"error":"invalid_grant"})"},
      {"refresh", 500, "", "refresh failed (500): "},
      {"refresh", 204, "", "refresh failed (204): "},
      {"refresh", 201, tokens, "refresh failed (201): " + tokens},
      {"get user", 401, R"({"message":"invalid JWT"})", "get user failed: 401"},
      {"get user", 204, "", "get user failed: 204"},
      {"get user", 500, "boom", "get user failed: 500"},
      {"change password", 204, "", "failed to change password: "},
      {"change password", 422, R"({"message":"weak"})", R"(failed to change password: {"message":"weak"})"},
      {"change password", 201, "made", "failed to change password: made"},
  };
  for (const auto& c : cases) {
    // Needed in each round: with no refresh token stored, the refresh would fail before sending
    // anything and never see the queued status.
    ASSERT_TRUE(svc_->StoreTokens("access-old", "refresh-old"));
    backend_.enqueue(c.op == "get user"          ? "GET"
                     : c.op == "change password" ? "PUT"
                                                 : "POST",
                     pathOf(c.op), {c.status, c.body, "application/json"});
    EXPECT_EQ(outcome(*svc_, c.op), c.error) << c.op << " " << c.status;
    // A failed refresh leaves the store alone.
    EXPECT_EQ(svc_->GetStoredToken(), "access-old") << c.op << " " << c.status;
    EXPECT_EQ(svc_->GetStoredRefreshToken(), "refresh-old") << c.op << " " << c.status;
  }
}

TEST_F(Auth, DecodesTheAnswersOf200) {
  struct Case {
    const char* name;
    std::string body;
    bool ok;
    // In the order access token, refresh token, expiry, user ID; not read when ok is false. In the
    // full answer the ID is "u1" from the top-level user_id, not "x" from the nested user.
    auth::Tokens want;
  } tokenCases[] = {
      {"full answer, other keys ignored",
       R"({"access_token":"a1","token_type":"bearer","expires_in":3600,"refresh_token":"r1","user_id":"u1","user":{"id":"x"}})",
       true,
       {"a1", "r1", 3600, "u1"}},
      {"no access token", R"({"refresh_token":"r1"})", true, {"", "r1", 0, ""}},
      {"nulls read as missing",
       R"({"access_token":null,"refresh_token":"r1","expires_in":null})",
       true,
       {"", "r1", 0, ""}},
      {"not JSON", "<html>gateway</html>", false, {}},
      {"empty body", "", false, {}},
      {"a list", R"([{"access_token":"a"}])", false, {}},
      {"wrong type", R"({"access_token":5})", false, {}},
      {"fractional expiry", R"({"expires_in":1.5})", false, {}},
  };
  for (const auto& c : tokenCases) {
    // The round before may have replaced the entries: after "no access token" the store holds an
    // empty access token and "r1".
    ASSERT_TRUE(svc_->StoreTokens("access-old", "refresh-old"));
    // Both grants go through the same bodies. The refresh comes last, so the store checks after
    // the loop see its result.
    for (const char* grant : {"password", "refresh_token"}) {
      backend_.enqueue("POST", std::string("/auth/v1/token?grant_type=") + grant, CannedResponse::json(200, c.body));
      auto r = std::string(grant) == "password" ? svc_->signInWithPassword("a@b.c", "pw") : svc_->RefreshAuth();
      // Stops the test on a mismatch, since the branches below read the value or the error without
      // asking again.
      ASSERT_EQ(r.has_value(), c.ok) << c.name << " " << grant;
      if (c.ok) {
        EXPECT_EQ(r->AccessToken, c.want.AccessToken) << c.name;
        EXPECT_EQ(r->RefreshToken, c.want.RefreshToken) << c.name;
        EXPECT_EQ(r->ExpiresIn, c.want.ExpiresIn) << c.name;
        EXPECT_EQ(r->UserID, c.want.UserID) << c.name;
      } else {
        // Only the presence of a text is required; the wording of a decoding error is left open.
        EXPECT_FALSE(r.error().message().empty()) << c.name;
      }
    }
    // A refresh stores whatever it decoded, and nothing when decoding failed; sign-in stores nothing.
    EXPECT_EQ(svc_->GetStoredToken(), c.ok ? c.want.AccessToken : "access-old") << c.name;
    EXPECT_EQ(svc_->GetStoredRefreshToken(), c.ok ? c.want.RefreshToken : "refresh-old") << c.name;
  }

  backend_.enqueue("GET", "/auth/v1/user",
                   CannedResponse::json(200, R"({"id":"u-1","email":"ann@example.com","role":"x"})"));
  auto user = svc_->GetUser("tok");
  ASSERT_TRUE(user) << user.error().message();
  EXPECT_EQ(user->ID, "u-1");
  EXPECT_EQ(user->Email, "ann@example.com");
  backend_.enqueue("GET", "/auth/v1/user", CannedResponse::json(200, "not json"));
  EXPECT_FALSE(svc_->GetUser("tok"));
  // Nothing to decode on a password change.
  backend_.enqueue("PUT", "/auth/v1/user", {200, "not json", "text/plain"});
  EXPECT_TRUE(svc_->ChangePassword("tok", "new"));
}

// The status arrived but the body did not come whole (cut by the server closing the
// connection, or stalled until the limit): a call that decodes the body fails with the HTTP
// client's read error and stores nothing; failure texts carry what was read; a password change
// judges the status alone.
TEST_F(Auth, BodyCutShortFailsOnlyTheCallsThatNeedIt) {
  // The stalled answers end only at this limit, so it is kept short: the three of them cost about
  // 400 ms each instead of the fixture's 20 s.
  use(400ms, backend_.baseUrl());
  // Complete JSON on purpose. Cut after these bytes, the answer would still decode if the read
  // error were ignored, and a refresh would then store "a-new".
  const std::string tokens = R"({"access_token":"a-new","refresh_token":"r-new"})";
  struct Case {
    std::string op;
    CannedResponse answer;
    std::string want;  // "ok", a failure text, or "read error"
  } cases[] = {
      {"sign in", CannedResponse::cut(200, tokens), "read error"},
      {"sign in", CannedResponse::stall(tokens.substr(0, 10)), "read error"},
      {"sign in", CannedResponse::cut(400, "{"), "invalid email or password"},
      {"refresh", CannedResponse::cut(200, tokens), "read error"},
      {"refresh", CannedResponse::stall(tokens), "read error"},
      {"refresh", CannedResponse::cut(400, R"({"error":"inv)"), R"(refresh failed (400): {"error":"inv)"},
      {"get user", CannedResponse::cut(200, R"({"id":"u-1"})"), "read error"},
      {"get user", CannedResponse::cut(401, "{"), "get user failed: 401"},
      {"change password", CannedResponse::cut(200, R"({"id":"u)"), "ok"},
      {"change password", CannedResponse::stall(""), "ok"},
      {"change password", CannedResponse::cut(422, R"({"message":"we)"),
       R"(failed to change password: {"message":"we)"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(svc_->StoreTokens("access-old", "refresh-old"));
    const std::string method = c.op == "get user" ? "GET" : c.op == "change password" ? "PUT" : "POST";
    backend_.enqueue(method, pathOf(c.op), c.answer);
    auto start = std::chrono::steady_clock::now();
    std::string got = outcome(*svc_, c.op);
    // Far above the 400 ms limit, so a slow machine does not fail the test while a call that
    // ignores its limit does.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s) << c.op;
    if (c.want == "read error") {
      const std::string target = c.op == "sign in"   ? "/auth/v1/token?grant_type=password"
                                 : c.op == "refresh" ? "/auth/v1/token?grant_type=refresh_token"
                                                     : "/auth/v1/user";
      // The error starts with the method and the full URL, query included, then a colon; what
      // follows is not pinned.
      EXPECT_TRUE(got.starts_with(method + " " + backend_.baseUrl() + target + ": ")) << c.op << ": " << got;
    } else {
      EXPECT_EQ(got, c.want) << c.op;
    }
    EXPECT_EQ(svc_->GetStoredToken(), "access-old") << c.op;
    EXPECT_EQ(svc_->GetStoredRefreshToken(), "refresh-old") << c.op;
  }
}

TEST_F(Auth, RefreshWithoutAStoredTokenSendsNothing) {
  auto r = svc_->RefreshAuth();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "no refresh token stored");
  // The missing token is noticed before any request goes out.
  EXPECT_TRUE(backend_.requests().empty());
}

// A refused write does not fail the refresh: the caller gets the new tokens and can go on with
// them, while the store keeps the old pair.
TEST_F(Auth, RefreshKeepsTheNewTokensWhenTheStoreRefusesThem) {
  ASSERT_TRUE(svc_->StoreTokens("access-old", "refresh-old"));
  // One byte more than an entry may hold. The access token is written first, so its refusal also
  // keeps "r2" out of the store.
  const std::string huge(platform::MaxCredentialSecret + 1, 'a');
  backend_.enqueue("POST", "/auth/v1/token",
                   CannedResponse::json(200, R"({"access_token":")" + huge + R"(","refresh_token":"r2"})"));
  auto r = svc_->RefreshAuth();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->AccessToken, huge);
  EXPECT_EQ(svc_->GetStoredToken(), "access-old");
  EXPECT_EQ(svc_->GetStoredRefreshToken(), "refresh-old");
}

// Walks one account through sign-in, expiry, refresh and password change against a double that
// keeps state, so each step relies on the ones before it.
TEST_F(Auth, AgainstTheServiceState) {
  backend_.enableAuth(Key);
  backend_.addAccount("ann@example.com", "right", "user-ann");

  // This helper signs in as an address that has no account here; the text is the same one that any
  // refused sign-in status gives.
  EXPECT_EQ(outcome(*svc_, "sign in"), "invalid email or password");
  EXPECT_FALSE(svc_->signInWithPassword("ann@example.com", "wrong"));
  auto t = svc_->signInWithPassword("ann@example.com", "right");
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_TRUE(svc_->GetStoredToken().empty()) << "sign-in stores nothing";

  auto user = svc_->GetUser(t->AccessToken);
  ASSERT_TRUE(user) << user.error().message();
  EXPECT_EQ(user->ID, "user-ann");
  EXPECT_EQ(user->Email, "ann@example.com");

  // Sign-in left the store empty, so the pair is stored by hand for the refresh further down to
  // find.
  ASSERT_TRUE(svc_->StoreTokens(t->AccessToken, t->RefreshToken));
  backend_.expireAccessTokens();
  auto expired = svc_->GetUser(t->AccessToken);
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().message(), "get user failed: 401");
  auto fresh = svc_->RefreshAuth();
  ASSERT_TRUE(fresh) << fresh.error().message();
  EXPECT_EQ(svc_->GetStoredToken(), fresh->AccessToken);
  EXPECT_EQ(svc_->GetStoredRefreshToken(), fresh->RefreshToken);
  // The refresh token is replaced along with the access token, so a refresh has to store both.
  EXPECT_NE(fresh->RefreshToken, t->RefreshToken);
  EXPECT_TRUE(svc_->GetUser(fresh->AccessToken));

  ASSERT_TRUE(svc_->ChangePassword(fresh->AccessToken, "newer"));
  EXPECT_EQ(backend_.passwordOf("ann@example.com"), "newer");
  EXPECT_EQ(svc_->GetStoredToken(), fresh->AccessToken) << "a password change leaves the store alone";
  EXPECT_FALSE(svc_->signInWithPassword("ann@example.com", "right"));
  EXPECT_TRUE(svc_->signInWithPassword("ann@example.com", "newer"));

  // A wrong public key is refused by the service.
  use(20s, backend_.baseUrl(), "other");
  // The same access token was accepted above with the right key, so the 401 comes from the key
  // alone.
  EXPECT_EQ(svc_->GetUser(fresh->AccessToken).error().message(), "get user failed: 401");
}

// Here not even a status arrives, unlike the stalled bodies above. The two calls should take about
// 0.8 s together; the 30 s bound only leaves room for a slow machine.
TEST_F(Auth, ABackendThatNeverAnswersCannotHoldACallForEver) {
  use(400ms, backend_.baseUrl());
  backend_.route("POST", "/auth/v1/token", CannedResponse::hang());
  backend_.route("GET", "/auth/v1/user", CannedResponse::hang());
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(svc_->signInWithPassword("a@b.c", "pw"));
  EXPECT_FALSE(svc_->GetUser("tok"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

TEST_F(Auth, TransportErrorsComeBackUnchanged) {
  std::string deadUrl;
  {
    // Lives just long enough to give an address; after the block its server is gone and the
    // connection fails.
    BackendDouble gone;
    deadUrl = gone.baseUrl();
  }
  use(20s, deadUrl);
  auto r = svc_->signInWithPassword("a@b.c", "pw");
  ASSERT_FALSE(r);
  // Sign-in turns each refusal by status into that one text; a backend that cannot be reached must
  // stay distinguishable from a wrong password.
  EXPECT_NE(r.error().message(), "invalid email or password");
  EXPECT_NE(r.error().message().find(deadUrl + "/auth/v1/token?grant_type=password"), std::string::npos)
      << r.error().message();
}

TEST_F(Auth, CredentialStoreEntries) {
  // Nothing stored: empty reads, and clearing does not complain.
  EXPECT_EQ(svc_->GetStoredToken(), "");
  EXPECT_EQ(svc_->GetStoredRefreshToken(), "");
  svc_->ClearTokens();

  ASSERT_TRUE(svc_->StoreTokens("a1", "r1"));
  // A second store overwrites the entries in place.
  ASSERT_TRUE(svc_->StoreTokens("a2", "r2"));
  EXPECT_EQ(svc_->GetStoredToken(), "a2");
  EXPECT_EQ(svc_->GetStoredRefreshToken(), "r2");

  // The limit itself is still allowed: a secret of exactly this length must be stored and read
  // back whole, one byte more is refused.
  const std::string longest(platform::MaxCredentialSecret, 'x');
  const std::string over(platform::MaxCredentialSecret + 1, 'y');
  // An oversized access token fails the first write; neither entry changes.
  EXPECT_FALSE(svc_->StoreTokens(over, "r3"));
  EXPECT_EQ(svc_->GetStoredToken(), "a2");
  EXPECT_EQ(svc_->GetStoredRefreshToken(), "r2");
  // An oversized refresh token: the access token is written, the refresh token stays.
  EXPECT_FALSE(svc_->StoreTokens("a4", over));
  // The first write is not rolled back, so after a failed StoreTokens the two entries can belong
  // to different pairs, here "a4" with "r2".
  EXPECT_EQ(svc_->GetStoredToken(), "a4");
  EXPECT_EQ(svc_->GetStoredRefreshToken(), "r2");
  ASSERT_TRUE(svc_->StoreTokens(longest, longest));
  EXPECT_EQ(svc_->GetStoredToken(), longest);

  svc_->ClearTokens();
  EXPECT_EQ(svc_->GetStoredToken(), "");
  EXPECT_EQ(svc_->GetStoredRefreshToken(), "");
}

#ifdef _WIN32
// Reads the entries with the Windows API instead of the service, which pins the target names, user
// names, persistence and raw bytes. A rename on both the writing and the reading side would pass
// the other tests and fail here.
TEST_F(Auth, EntriesAreTheCredentialManagersGenericCredentials) {
  ASSERT_TRUE(svc_->StoreTokens("eyJ.access", "refresh-\xc3\xa9"));
  struct Case {
    const wchar_t* target;
    const wchar_t* user;
    // The blob is the token's UTF-8 bytes with no terminator: both values here are 10 bytes long,
    // the second because its last letter takes two.
    std::string blob;
  } cases[] = {{L"Tavrin:auth_token", L"auth_token", "eyJ.access"},
               {L"Tavrin:refresh_token", L"refresh_token", "refresh-\xc3\xa9"}};
  for (const auto& c : cases) {
    PCREDENTIALW cred = nullptr;
    ASSERT_TRUE(CredReadW(c.target, CRED_TYPE_GENERIC, 0, &cred)) << GetLastError();
    // CredReadW allocates the record; the owner is created only once the read has succeeded and
    // holds it to the end of the round, also when a check fails.
    platform::win::ScopedCredential owner(cred);
    EXPECT_EQ(std::wstring(cred->UserName ? cred->UserName : L""), c.user);
    EXPECT_EQ(cred->Persist, static_cast<DWORD>(CRED_PERSIST_LOCAL_MACHINE));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(cred->CredentialBlob), cred->CredentialBlobSize), c.blob);
    // No comment may come back as a null pointer or as an empty string; both are accepted.
    EXPECT_TRUE(cred->Comment == nullptr || *cred->Comment == 0);
    EXPECT_EQ(cred->AttributeCount, 0u);
  }
  svc_->ClearTokens();
  PCREDENTIALW cred = nullptr;
  // A failed read is the proof that clearing deletes the entries rather than blanking them, which
  // the service's own empty reads could not show.
  EXPECT_FALSE(CredReadW(L"Tavrin:auth_token", CRED_TYPE_GENERIC, 0, &cred));
  EXPECT_FALSE(CredReadW(L"Tavrin:refresh_token", CRED_TYPE_GENERIC, 0, &cred));
}
#endif

}  // namespace
