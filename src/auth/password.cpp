#include "auth/password.h"

#include <condition_variable>
#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

#include "auth/login.h"
#include "localweb/answer.h"
#include "localweb/token.h"
#include "platform/http_server.h"
#include "resources/change_password_html.h"

namespace tavrin::auth {
namespace {

using Clock = std::chrono::steady_clock;
using platform::ServerRequest;
using platform::ServerResponse;

constexpr char SessionExpiredText[] = "Session expired. Please restart Tavrin.";
constexpr char WrongCurrentText[] = "Current password is incorrect.";

struct ChangeState {
  std::mutex mu;  // guards changed and signalAt
  std::condition_variable cv;
  bool changed = false;
  std::optional<Clock::time_point> signalAt;  // set once, by the first success
};

using localweb::jsonLine;
using localweb::plainText;

struct ChangeRequest {
  std::string current, next;
};

// Other members are ignored and a missing (or null) one reads as empty text.
std::optional<ChangeRequest> parseChange(const std::string& body) {
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  ChangeRequest out;
  for (auto [key, field] : {std::pair{"current_password", &out.current}, std::pair{"new_password", &out.next}}) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_string()) return std::nullopt;
    *field = it->get<std::string>();
  }
  return out;
}

ServerResponse changeRoute(const ChangePasswordEnv& env, const std::string& accessToken, ChangeState& state,
                           const ServerRequest& req) {
  if (req.method != "POST") return plainText(405, "method not allowed");
  auto change = parseChange(req.body);
  if (!change) return plainText(400, "bad request");

  auto user = env.getUser(accessToken);
  if (!user) return jsonLine(401, {{"error", SessionExpiredText}});
  // Proves the current password; the tokens of this sign-in are not wanted.
  if (!env.signIn(user->Email, change->current)) return jsonLine(401, {{"error", WrongCurrentText}});
  auto changed = env.changePassword(accessToken, change->next);
  change.reset();  // neither password goes further
  if (!changed) return jsonLine(500, {{"error", changed.error().message()}});

  {
    std::lock_guard lock(state.mu);
    state.changed = true;
    if (!state.signalAt) state.signalAt = Clock::now() + env.signalDelay;
  }
  state.cv.notify_all();
  return jsonLine(200, {{"status", "ok"}});
}

}  // namespace

ChangePasswordEnv ChangePasswordEnv::system(std::shared_ptr<const Service> service) {
  ChangePasswordEnv env;
  env.getUser = [service](const std::string& accessToken) { return service->GetUser(accessToken); };
  env.signIn = [service](const std::string& email, const std::string& password) {
    return service->signInWithPassword(email, password);
  };
  env.changePassword = [service](const std::string& accessToken, const std::string& newPassword) {
    return service->ChangePassword(accessToken, newPassword);
  };
  env.runner = &platform::systemRunner();
  return env;
}

common::Result<void> ChangePasswordFlow(const std::string& accessToken, const ChangePasswordEnv& env) {
  const std::string token = localweb::NewToken();
  ChangeState state;  // outlives the server, whose handlers use it
  platform::LoopbackServer server;
  auto port = server.listen(env.port);
  if (!port) return common::fail(common::Error::wrap("failed to start server: ", port.error()));
  const std::string portText = std::to_string(*port);

  server.route("/change-password", localweb::Require(token, "", [](const ServerRequest&) {
                 return ServerResponse{200, "text/html", std::string(resources::change_password_html())};
               }));
  server.route("/api/change-password", localweb::Require(token, localweb::Origin(portText),
                                                         [&env, &accessToken, &state](const ServerRequest& r) {
                                                           return changeRoute(env, accessToken, state, r);
                                                         }));
  server.start();

  openBrowser("http://127.0.0.1:" + portText + "/change-password?t=" + token,
              env.runner ? *env.runner : platform::systemRunner());

  const auto deadline = Clock::now() + env.limit;
  std::unique_lock lock(state.mu);
  for (;;) {
    auto now = Clock::now();
    if ((state.signalAt && now >= *state.signalAt) || now >= deadline) break;
    state.cv.wait_until(lock, state.signalAt ? std::min(*state.signalAt, deadline) : deadline);
  }
  lock.unlock();
  // Closing waits for changes still in progress: none of them outlives the state they use.
  server.close();
  lock.lock();
  // A change that landed just before the limit, its signal still pending, is still a change.
  if (!state.changed) return common::fail("timed out");
  return {};
}

}  // namespace tavrin::auth