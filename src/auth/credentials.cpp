#include "auth/auth.h"
#include "platform/credstore.h"

namespace auth {
namespace {

std::string target(const char* user) { return std::string(CredentialService) + ":" + user; }

std::string readEntry(const char* user) {
  auto v = platform::systemCredentialStore().read(target(user));
  return v ? *v : std::string();
}

}  // namespace

std::string GetStoredToken() { return readEntry(AccessTokenUser); }
std::string GetStoredRefreshToken() { return readEntry(RefreshTokenUser); }

common::Result<void> StoreTokens(const std::string& accessToken, const std::string& refreshToken) {
  auto& store = platform::systemCredentialStore();
  if (auto r = store.write(target(AccessTokenUser), AccessTokenUser, accessToken); !r) return r;
  return store.write(target(RefreshTokenUser), RefreshTokenUser, refreshToken);
}

void ClearTokens() {
  auto& store = platform::systemCredentialStore();
  (void)store.remove(target(AccessTokenUser));
  (void)store.remove(target(RefreshTokenUser));
}

}  // namespace auth
