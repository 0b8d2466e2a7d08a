#include "auth/login.h"

#include <condition_variable>
#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

#include "common/log.h"
#include "localweb/token.h"
#include "platform/http_server.h"
#include "resources/login_html.h"

namespace auth {
namespace {

using Clock = std::chrono::steady_clock;
using platform::ServerRequest;
using platform::ServerResponse;

struct LoginState {
  std::mutex mu;  // guards recorded and signalAt
  std::condition_variable cv;
  std::optional<Tokens> recorded;
  std::optional<Clock::time_point> signalAt;  // set once, by the first success
};

ServerResponse plainText(int status, const std::string& text) {
  return {status, "text/plain; charset=utf-8", text + "\n"};
}

// One line of JSON, no content type.
ServerResponse jsonLine(int status, const nlohmann::json& obj) {
  return {status, "", obj.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n"};
}

struct SignInRequest {
  std::string email, password;
};

// Other members are ignored and a missing (or null) one reads as empty text.
std::optional<SignInRequest> parseSignIn(const std::string& body) {
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  SignInRequest out;
  for (auto [key, field] : {std::pair{"email", &out.email}, std::pair{"password", &out.password}}) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_string()) return std::nullopt;
    *field = it->get<std::string>();
  }
  return out;
}

ServerResponse signInRoute(const LoginEnv& env, LoginState& state, const ServerRequest& req) {
  if (req.method != "POST") return plainText(405, "method not allowed");
  auto creds = parseSignIn(req.body);
  if (!creds) return plainText(400, "bad request");
  auto tokens = env.signIn(creds->email, creds->password);
  creds.reset();  // the password goes no further
  if (!tokens) return jsonLine(401, {{"error", tokens.error().message()}});
  {
    // Storing and recording under one lock: what the flow returns is what was stored last.
    std::lock_guard lock(state.mu);
    if (auto stored = env.store(tokens->AccessToken, tokens->RefreshToken); !stored)
      common::Log("Warning: failed to store tokens in keyring: " + stored.error().message());
    state.recorded = *tokens;
    if (!state.signalAt) state.signalAt = Clock::now() + env.signalDelay;
  }
  state.cv.notify_all();
  return jsonLine(200, {{"status", "ok"}});
}

}  // namespace

LoginEnv LoginEnv::system() {
  LoginEnv env;
  env.signIn = [](const std::string& email, const std::string& password) { return signInWithPassword(email, password); };
  env.store = [](const std::string& access, const std::string& refresh) { return StoreTokens(access, refresh); };
  env.runner = &platform::systemRunner();
  return env;
}

void openBrowser(const std::string& address, platform::ProcessRunner& runner) {
  (void)runner.start({.program = "rundll32", .args = {"url.dll,FileProtocolHandler", address}});
}

common::Result<Tokens> LoginFlow(const LoginEnv& env) {
  const std::string token = localweb::NewToken();
  LoginState state;  // outlives the server, whose handlers use it
  platform::LoopbackServer server;
  auto port = server.listen(env.port);
  if (!port) return common::fail(common::Error::wrap("failed to start auth server: ", port.error()));
  const std::string portText = std::to_string(*port);

  server.route("/login", localweb::Require(token, "", [](const ServerRequest&) {
                 return ServerResponse{200, "text/html", std::string(resources::login_html())};
               }));
  server.route("/api/login", localweb::Require(token, localweb::Origin(portText), [&env, &state](const ServerRequest& r) {
                 return signInRoute(env, state, r);
               }));
  server.start();

  openBrowser("http://127.0.0.1:" + portText + "/login?t=" + token,
              env.runner ? *env.runner : platform::systemRunner());
  common::Log("Login page opened in browser. Waiting for authentication...");

  const auto deadline = Clock::now() + env.limit;
  std::unique_lock lock(state.mu);
  for (;;) {
    auto now = Clock::now();
    if (state.signalAt && now >= *state.signalAt) break;
    if (now >= deadline) {
      lock.unlock();
      server.close();
      return common::fail("login timed out after 5 minutes");
    }
    state.cv.wait_until(lock, state.signalAt ? std::min(*state.signalAt, deadline) : deadline);
  }
  lock.unlock();
  // Closing also waits for sign-ins still in progress, so the tokens read below are final.
  server.close();
  lock.lock();
  return *state.recorded;
}

}  // namespace auth
