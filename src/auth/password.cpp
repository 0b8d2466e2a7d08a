#include "auth/password.h"

#include <functional>
#include <optional>

#include <nlohmann/json.hpp>

#include "localweb/answer.h"
#include "localweb/body.h"
#include "localweb/flow.h"
#include "localweb/server.h"
#include "localweb/token.h"
#include "resources/change_password_html.h"

namespace tavrin::auth {
namespace {

using localweb::ServerRequest;
using localweb::ServerResponse;

constexpr char SessionExpiredText[] = "Session expired. Please restart Tavrin.";
constexpr char WrongCurrentText[] = "Current password is incorrect.";

using localweb::jsonLine;
using localweb::plainText;

struct ChangeRequest {
  std::string current, next;
};

// One call with the post's token. A refused token is renewed through the session once and the
// call repeated with the new one, which the post keeps; `renewalFailed` is set when the renewal
// was needed and failed.
template <class T>
common::Result<T> withRenewal(const SessionAccess& session, std::string& token, bool& renewalFailed,
                              const std::function<common::Result<T>(const std::string&)>& call) {
  auto first = call(token);
  if (first || first.error().code() != common::errc::unauthorized) return first;
  auto fresh = session.refresh ? session.refresh() : common::Result<std::string>(common::fail("no renewal"));
  if (!fresh) {
    // Another task of the session may have renewed it at the same moment, spending the refresh
    // token that this renewal used: its token is as good.
    std::string now = session.current();
    if (now == token) {
      renewalFailed = true;
      return first;
    }
    fresh = std::move(now);
  }
  token = std::move(*fresh);
  return call(token);
}

ServerResponse changeRoute(const ChangePasswordEnv& env, const SessionAccess& session, localweb::Completion& completion,
                           const ServerRequest& req) {
  auto posted = localweb::readPost<ChangeRequest>(
      req, {{"current_password", &ChangeRequest::current}, {"new_password", &ChangeRequest::next}});
  if (!posted) return std::move(posted.error());
  std::optional<ChangeRequest> change(std::move(*posted));

  // The session's token as it is now: it may have been renewed since the page opened.
  std::string token = session.current();
  bool renewalFailed = false;
  auto user = withRenewal<UserInfo>(session, token, renewalFailed, env.getUser);
  if (!user) return jsonLine(401, {{"error", SessionExpiredText}});
  // Proves the current password; the tokens of this sign-in are not wanted.
  if (!env.signIn(user->Email, change->current)) return jsonLine(401, {{"error", WrongCurrentText}});
  // One change per page: a post still on its way when another one changes or changed it is
  // refused; a change that fails gives the claim back.
  auto claim = completion.claim();
  if (!claim) return localweb::forbidden();
  auto changed = withRenewal<void>(session, token, renewalFailed,
                                   [&](const std::string& t) { return env.changePassword(t, change->next); });
  change.reset();  // neither password goes further
  if (!changed && renewalFailed) return jsonLine(401, {{"error", SessionExpiredText}});
  if (!changed) return jsonLine(500, {{"error", changed.error().message()}});

  claim.decide();
  return jsonLine(200, {{"status", "ok"}});
}

}  // namespace

ChangePasswordEnv ChangePasswordEnv::system(std::shared_ptr<const Service> service, platform::ProcessRunner& runner) {
  ChangePasswordEnv env;
  env.getUser = [service](const std::string& accessToken) { return service->GetUser(accessToken); };
  env.signIn = [service](const std::string& email, const std::string& password) {
    return service->signInWithPassword(email, password);
  };
  env.changePassword = [service](const std::string& accessToken, const std::string& newPassword) {
    return service->ChangePassword(accessToken, newPassword);
  };
  env.runner = &runner;
  return env;
}

common::Result<void> ChangePasswordFlow(const SessionAccess& session, const ChangePasswordEnv& env,
                                        common::StopToken stop) {
  localweb::PageFlow flow(
      *env.runner, {.port = env.port, .limit = env.limit, .closeDelay = env.signalDelay, .stop = std::move(stop)});
  if (auto port = flow.listen(); !port)
    return common::fail(common::Error::wrap("failed to start server: ", port.error()));
  flow.page("/change-password", resources::change_password_html());
  flow.route("/api/change-password", [&env, &session, completion = flow.completion()](const ServerRequest& r) {
    return changeRoute(env, session, *completion, r);
  });
  flow.open("/change-password");

  // A change under way when the limit or the stop came is waited for, and counts.
  const auto outcome = flow.wait();
  if (outcome == localweb::Outcome::Succeeded) return {};
  return common::fail(outcome == localweb::Outcome::Stopped ? "stopped" : "timed out");
}

}  // namespace tavrin::auth
