#include "auth/auth.h"
#include "platform/credstore.h"

namespace tavrin::auth {
namespace {

std::string target(const char* user) { return std::string(CredentialService) + ":" + user; }

}  // namespace

std::string Service::readEntry(const char* user) const {
  auto v = options_.store->read(target(user));
  return v ? *v : std::string();
}

std::string Service::GetStoredToken() const { return readEntry(AccessTokenUser); }
std::string Service::GetStoredRefreshToken() const { return readEntry(RefreshTokenUser); }

common::Result<void> Service::StoreTokens(const std::string& accessToken, const std::string& refreshToken) const {
  auto& store = *options_.store;
  if (auto r = store.write(target(AccessTokenUser), AccessTokenUser, accessToken); !r) return r;
  return store.write(target(RefreshTokenUser), RefreshTokenUser, refreshToken);
}

void Service::ClearTokens() const {
  auto& store = *options_.store;
  (void)store.remove(target(AccessTokenUser));
  (void)store.remove(target(RefreshTokenUser));
}

}  // namespace tavrin::auth