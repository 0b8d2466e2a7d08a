#pragma once
// The signed-in user's tokens in the credential store, and the four calls to the backend's
// authentication service. Nothing here logs: tokens and passwords are secrets.
#include <chrono>
#include <cstdint>
#include <string>

#include "common/error.h"

namespace auth {

// The answer of the token endpoint.
struct Tokens {
  std::string AccessToken;   // "access_token"
  std::string RefreshToken;  // "refresh_token"
  std::int64_t ExpiresIn = 0;  // "expires_in", seconds; carried, unused
  std::string UserID;        // "user_id"; carried, unused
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

// Empty when there is none or the store cannot be read.
std::string GetStoredToken();
std::string GetStoredRefreshToken();
// The access token first; when that write fails the refresh token is not written.
common::Result<void> StoreTokens(const std::string& accessToken, const std::string& refreshToken);
// Deletes both entries; failures (a missing entry included) are ignored.
void ClearTokens();

// Failure texts for statuses other than 200.
inline constexpr char SignInFailedText[] = "invalid email or password";
inline constexpr char NoRefreshTokenText[] = "no refresh token stored";

// Signs in; stores nothing (the caller decides). For the sign-in and change-password pages.
common::Result<Tokens> signInWithPassword(const std::string& email, const std::string& password);
// Refreshes with the stored refresh token and stores the new pair (a failure to store is ignored).
common::Result<Tokens> RefreshAuth();
// The user the access token belongs to; also how a token is validated.
common::Result<UserInfo> GetUser(const std::string& accessToken);
common::Result<void> ChangePassword(const std::string& accessToken, const std::string& newPassword);

// The limit of each exchange with the authentication service, so that a backend that accepts
// the connection and never answers cannot hold the start for ever.
inline constexpr std::chrono::milliseconds DefaultRequestLimit = std::chrono::seconds(30);
// Replaces the limit of the calls above (tests use a short one); affects calls started afterwards.
void setRequestLimit(std::chrono::milliseconds limit);

}  // namespace auth
