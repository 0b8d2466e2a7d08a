#pragma once
// The browser change-password flow: a page on 127.0.0.1:17328 that posts the current and the new
// password; the current one is checked by signing in, the new one set with the access token
// the caller passes. The stored tokens are not touched.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "auth/auth.h"
#include "common/error.h"
#include "platform/process.h"

namespace tavrin::auth {

inline constexpr std::uint16_t ChangePasswordPort = 17328;

// What the flow needs from outside; system() gives the product's, bound to `service`.
struct ChangePasswordEnv {
  std::function<common::Result<UserInfo>(const std::string& accessToken)> getUser;
  std::function<common::Result<Tokens>(const std::string& email, const std::string& password)> signIn;
  std::function<common::Result<void>(const std::string& accessToken, const std::string& newPassword)> changePassword;
  platform::ProcessRunner* runner = nullptr;  // opens the browser
  std::uint16_t port = ChangePasswordPort;    // 0: any free port (tests)
  std::chrono::milliseconds limit = std::chrono::minutes(5);
  // Lets the success answer reach the page before the server closes.
  std::chrono::milliseconds signalDelay{1000};

  static ChangePasswordEnv system(std::shared_ptr<const Service> service);
};

// Blocks until the password has been changed, the time limit has run out ("timed out") or the
// server could not start ("failed to start server: " and the reason).
common::Result<void> ChangePasswordFlow(const std::string& accessToken, const ChangePasswordEnv& env);

}  // namespace tavrin::auth