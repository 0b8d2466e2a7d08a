#pragma once
// The browser sign-in flow: a page on the loopback interface, opened in the default browser,
// that posts e-mail and password back; the tokens of the first successful sign-in are stored
// and handed to the caller.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "auth/auth.h"
#include "common/error.h"
#include "common/stop.h"
#include "platform/process.h"

namespace tavrin::auth {

inline constexpr std::uint16_t LoginPort = 17328;

// What the flow needs from outside; system() gives the product's, bound to `service`.
struct LoginEnv {
  std::function<common::Result<Tokens>(const std::string& email, const std::string& password)> signIn;
  std::function<common::Result<void>(const std::string& accessToken, const std::string& refreshToken)> store;
  platform::ProcessRunner* runner = nullptr;  // opens the browser; required
  std::uint16_t port = LoginPort;             // 0: any free port (tests)
  std::chrono::milliseconds limit = std::chrono::minutes(5);
  // Lets the success answer reach the browser before the server closes.
  std::chrono::milliseconds signalDelay{500};

  static LoginEnv system(std::shared_ptr<const Service> service, platform::ProcessRunner& runner);
};

// Blocks until the user has signed in through the page, the time limit has run out
// ("login timed out after 5 minutes"), `stop` was stopped ("login stopped") or the server could
// not start ("failed to start auth server: " and the reason). The first successful sign-in is the
// outcome: its tokens are stored and returned, and the page's token opens no other sign-in. A
// sign-in still with the service then is not waited for, and when it ends it stores nothing.
common::Result<Tokens> LoginFlow(const LoginEnv& env, common::StopToken stop);

}  // namespace tavrin::auth