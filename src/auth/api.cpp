// The calls to the authentication service: one exchange each, status 200 or failure.
#include <climits>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>

#include <nlohmann/json.hpp>

#include "auth/auth.h"
#include "common/log.h"
#include "config/backend.h"
#include "platform/http_client.h"

namespace tavrin::auth {
namespace {

using nlohmann::json;

// Keys come out sorted; text that is not UTF-8 is replaced rather than refused.
std::string objectBody(const std::map<std::string, std::string>& members) {
  json j = json::object();
  for (const auto& [k, v] : members) j[k] = v;
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

Options Options::system(std::chrono::milliseconds limit) {
  return Options{.backend = config::backendSettings(),
                 .http = std::shared_ptr<platform::HttpClient>(platform::newHttpClient(limit)),
                 .store = &platform::systemCredentialStore()};
}

Service::Service(Options options) : options_(std::move(options)) {}

common::Result<platform::HttpResponse> Service::exchange(const std::string& method, const std::string& path,
                                                         std::vector<std::pair<std::string, std::string>> headers,
                                                         std::optional<std::string> body) const {
  const auto& settings = options_.backend;
  platform::HttpRequest req;
  req.method = method;
  req.url = settings.baseUrl + path;
  req.headers = std::move(headers);
  req.headers.emplace_back("apikey", settings.apiKey);  // last on every call
  if (body) {
    req.body = std::move(*body);
    req.hasBody = true;
  }
  // Any status is a response. A failure in which nothing answered at all comes marked so by the
  // platform client (common::isUnreachable); the others (a redirect loop, a refused certificate)
  // pass as they are, since trying again would only meet them again.
  return options_.http->send(req);
}

namespace {

// A JSON object (or null, which leaves every field empty) from a 200 answer.
common::Result<json> decodeObject(const std::string& text) {
  json j;
  try {
    j = json::parse(text);
  } catch (const json::exception& e) {
    return common::fail(e.what());
  }
  if (!j.is_object() && !j.is_null())
    return common::fail(std::string("json: cannot decode ") + j.type_name() + " into an object");
  return j;
}

common::Result<void> readText(const json& j, const char* key, std::string& out) {
  if (!j.is_object() || !j.contains(key) || j[key].is_null()) return {};
  if (!j[key].is_string())
    return common::fail(std::string("json: cannot decode ") + j[key].type_name() + " into field \"" + key +
                        "\" of type string");
  out = j[key].get<std::string>();
  return {};
}

common::Result<void> readInt(const json& j, const char* key, std::int64_t& out) {
  if (!j.is_object() || !j.contains(key) || j[key].is_null()) return {};
  const json& v = j[key];
  if (v.is_number_integer() &&
      !(v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))) {
    out = v.get<std::int64_t>();
    return {};
  }
  return common::fail(std::string("json: cannot decode ") + v.type_name() + " into field \"" + key +
                      "\" of type int64");
}

common::Result<Tokens> decodeTokens(const std::string& text) {
  auto j = decodeObject(text);
  if (!j) return common::fail(j.error());
  Tokens t;
  for (auto r : {readText(*j, "access_token", t.AccessToken), readText(*j, "refresh_token", t.RefreshToken),
                 readInt(*j, "expires_in", t.ExpiresIn), readText(*j, "user_id", t.UserID)})
    if (!r) return common::fail(r.error());
  return t;
}

common::Result<UserInfo> decodeUser(const std::string& text) {
  auto j = decodeObject(text);
  if (!j) return common::fail(j.error());
  UserInfo u;
  for (auto r : {readText(*j, "id", u.ID), readText(*j, "email", u.Email)})
    if (!r) return common::fail(r.error());
  return u;
}

const std::string JsonType = "application/json";

// A 401 says that the access token the call carried is refused (expired or revoked).
std::error_code statusKind(int status) { return status == 401 ? common::errc::unauthorized : std::error_code{}; }

}  // namespace

common::Result<Tokens> Service::signInWithPassword(const std::string& email, const std::string& password) const {
  auto resp = exchange("POST", "/auth/v1/token?grant_type=password", {{"Content-Type", JsonType}},
                       objectBody({{"email", email}, {"password", password}}));
  if (!resp) return common::fail(resp.error());
  if (resp->status != 200) return common::fail(SignInFailedText);
  // A body cut short cannot be decoded: the HTTP client's error, as a failed read of the decoder.
  if (resp->bodyError) return common::fail(*resp->bodyError);
  return decodeTokens(resp->body);
}

common::Result<Tokens> Service::RefreshAuth() const {
  const std::string refresh = GetStoredRefreshToken();
  if (refresh.empty()) return common::fail(NoRefreshTokenText);
  auto resp = exchange("POST", "/auth/v1/token?grant_type=refresh_token", {{"Content-Type", JsonType}},
                       objectBody({{"refresh_token", refresh}}));
  if (!resp) return common::fail(resp.error());
  if (resp->status != 200) return common::fail("refresh failed (" + std::to_string(resp->status) + "): " + resp->body);
  if (resp->bodyError) return common::fail(*resp->bodyError);
  auto tokens = decodeTokens(resp->body);
  if (!tokens) return tokens;
  // The new pair is good even if the store is not.
  if (auto stored = StoreTokens(tokens->AccessToken, tokens->RefreshToken); !stored)
    common::Log("Warning: failed to store tokens in keyring: " + stored.error().message());
  return tokens;
}

common::Result<UserInfo> Service::GetUser(const std::string& accessToken) const {
  auto resp = exchange("GET", "/auth/v1/user", {{"Authorization", "Bearer " + accessToken}}, std::nullopt);
  if (!resp) return common::fail(resp.error());
  if (resp->status != 200)
    return common::fail(common::Error("get user failed: " + std::to_string(resp->status), statusKind(resp->status)));
  if (resp->bodyError) return common::fail(*resp->bodyError);
  return decodeUser(resp->body);
}

common::Result<void> Service::ChangePassword(const std::string& accessToken, const std::string& newPassword) const {
  auto resp = exchange("PUT", "/auth/v1/user", {{"Content-Type", JsonType}, {"Authorization", "Bearer " + accessToken}},
                       objectBody({{"password", newPassword}}));
  if (!resp) return common::fail(resp.error());
  if (resp->status != 200)
    return common::fail(common::Error("failed to change password: " + resp->body, statusKind(resp->status)));
  return {};  // nothing to decode: a 200 stands even when its body was cut short
}

}  // namespace tavrin::auth