/*
 * Keeps the two tokens as separate credential-store entries; reads, writes and removals build the
 * entry name through one helper, so they meet on the same entry.
 */
#include "auth/auth.h"
#include "common/log.h"
#include "platform/credstore.h"

namespace tavrin::auth {
namespace {

std::string target(const char* user) { return std::string(CredentialService) + ":" + user; }

}  // namespace

std::string Service::readEntry(const char* user) const {
  auto v = options_.store->read(target(user));
  // The read error is dropped here, so RefreshAuth reports an unreadable store as having no
  // refresh token.
  return v ? *v : std::string();
}

std::string Service::GetStoredToken() const { return readEntry(AccessTokenUser); }
std::string Service::GetStoredRefreshToken() const { return readEntry(RefreshTokenUser); }

common::Result<void> Service::StoreTokens(const std::string& accessToken, const std::string& refreshToken) const {
  auto& store = *options_.store;
  if (auto r = store.write(target(AccessTokenUser), AccessTokenUser, accessToken); !r) return r;
  // Nothing is rolled back: when this write fails, the new access token is already stored.
  return store.write(target(RefreshTokenUser), RefreshTokenUser, refreshToken);
}

void Service::ClearTokens() const {
  auto& store = *options_.store;
  // An entry that is not there is cleared already; one that stays is said.
  for (const char* user : {AccessTokenUser, RefreshTokenUser}) {
    // A failure on the first entry does not stop the second from being tried.
    if (auto r = store.remove(target(user)); !r && !common::isNotFound(r.error().root().code()))
      common::Log("Warning: failed to clear tokens from keyring: " + r.error().message());
  }
}

}  // namespace tavrin::auth
