#pragma once
// The signed-in user's tokens in the credential store, and the four calls to the backend's
// authentication service. Nothing here logs: tokens and passwords are secrets.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/backend.h"
#include "common/error.h"
#include "platform/credstore.h"
#include "platform/http_client.h"

namespace tavrin::auth {

// The answer of the token endpoint.
struct Tokens {
  std::string AccessToken;     // "access_token"
  std::string RefreshToken;    // "refresh_token"
  std::int64_t ExpiresIn = 0;  // "expires_in", seconds; carried, unused
  std::string UserID;          // "user_id"; carried, unused
};

// The answer of the user endpoint.
struct UserInfo {
  std::string ID;     // "id"
  std::string Email;  // "email"
};

// Credential-store entries: target "Tavrin:<user name>".
inline constexpr char CredentialService[] = "Tavrin";
inline constexpr char AccessTokenUser[] = "auth_token";
inline constexpr char RefreshTokenUser[] = "refresh_token";

// Failure texts for statuses other than 200.
inline constexpr char SignInFailedText[] = "invalid email or password";
inline constexpr char NoRefreshTokenText[] = "no refresh token stored";

// The limit of each exchange with the authentication service, so that a backend that accepts
// the connection and never answers cannot hold the start for ever.
inline constexpr std::chrono::milliseconds DefaultRequestLimit = std::chrono::seconds(30);

// Where the calls go and where the tokens are kept.
struct Options {
  common::BackendSettings backend;             // base URL and public API key
  std::shared_ptr<platform::HttpClient> http;  // one client for these calls, apart from the REST client's
  platform::CredentialStore* store = nullptr;  // outlives the Service

  // The product's: the installation's backend settings, an HTTP client limited to `limit` per
  // exchange, the system's credential store.
  static Options system(std::chrono::milliseconds limit = DefaultRequestLimit);
};

// The stored tokens and the calls; every member may be called from any thread at once.
class Service {
 public:
  explicit Service(Options options);

  // Empty when there is none or the store cannot be read.
  std::string GetStoredToken() const;
  std::string GetStoredRefreshToken() const;
  // The access token first; when that write fails the refresh token is not written.
  common::Result<void> StoreTokens(const std::string& accessToken, const std::string& refreshToken) const;
  // Deletes both entries; failures (a missing entry included) are ignored.
  void ClearTokens() const;

  // Signs in; stores nothing (the caller decides). For the sign-in and change-password pages.
  common::Result<Tokens> signInWithPassword(const std::string& email, const std::string& password) const;
  // Refreshes with the stored refresh token and stores the new pair (a failure to store is ignored).
  common::Result<Tokens> RefreshAuth() const;
  // The user the access token belongs to; also how a token is validated. This call and the next
  // mark a refused token (status 401) with common::errc::unauthorized.
  common::Result<UserInfo> GetUser(const std::string& accessToken) const;
  common::Result<void> ChangePassword(const std::string& accessToken, const std::string& newPassword) const;

 private:
  std::string readEntry(const char* user) const;
  common::Result<platform::HttpResponse> exchange(const std::string& method, const std::string& path,
                                                  std::vector<std::pair<std::string, std::string>> headers,
                                                  std::optional<std::string> body) const;

  const Options options_;
};

}  // namespace tavrin::auth