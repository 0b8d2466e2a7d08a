#pragma once
// The browser change-password flow: a page on 127.0.0.1:17328 that posts the current and the new
// password; the current one is checked by signing in, the new one set with the session's access
// token as it is at that post. The flow itself stores no tokens.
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

inline constexpr std::uint16_t ChangePasswordPort = 17328;

// What the flow needs from outside; system() gives the product's, bound to `service`.
struct ChangePasswordEnv {
  std::function<common::Result<UserInfo>(const std::string& accessToken)> getUser;
  std::function<common::Result<Tokens>(const std::string& email, const std::string& password)> signIn;
  std::function<common::Result<void>(const std::string& accessToken, const std::string& newPassword)> changePassword;
  platform::ProcessRunner* runner = nullptr;  // opens the browser; required
  std::uint16_t port = ChangePasswordPort;    // 0: any free port (tests)
  std::chrono::milliseconds limit = std::chrono::minutes(5);
  // Lets the success answer reach the page before the server closes.
  std::chrono::milliseconds signalDelay{1000};

  static ChangePasswordEnv system(std::shared_ptr<const Service> service, platform::ProcessRunner& runner);
};

// The signed-in session whose password is changed: the access token to use now, read afresh for
// each post (the session may have renewed it while the page was open), and a renewal that yields
// a new one, or why it could not (empty: none).
struct SessionAccess {
  std::function<std::string()> current;
  std::function<common::Result<std::string>()> refresh;
};

// Blocks until the password has been changed, the time limit has run out ("timed out"), `stop`
// was stopped ("stopped") or the server could not start ("failed to start server: " and the
// reason). A token that the service refuses (401) is renewed through the session, at most once
// per call of a post; only when that fails does the page read "Session expired. Please restart
// Tavrin.". After the first change the page's token changes nothing more.
common::Result<void> ChangePasswordFlow(const SessionAccess& session, const ChangePasswordEnv& env,
                                        common::StopToken stop);

}  // namespace tavrin::auth