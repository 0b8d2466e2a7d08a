#include "auth/login.h"

#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/log.h"
#include "localweb/answer.h"
#include "localweb/token.h"
#include "platform/http_server.h"
#include "resources/login_html.h"

namespace tavrin::auth {
namespace {

using Clock = std::chrono::steady_clock;
using platform::ServerRequest;
using platform::ServerResponse;

// Shared by the flow, its request handlers and the sign-in calls they start. A call still in the
// service when the flow has its outcome may outlive the flow, so it keeps copies of what it uses.
struct LoginState {
  explicit LoginState(const LoginEnv& env) : signIn(env.signIn), store(env.store), signalDelay(env.signalDelay) {}
  LoginState(const LoginState&) = delete;
  LoginState& operator=(const LoginState&) = delete;
  ~LoginState() {
    for (auto& t : lateCalls) {
      // The last holder may be one of these calls, on its way out: it cannot wait for itself.
      if (t.get_id() == std::this_thread::get_id())
        t.detach();
      else
        t.join();
    }
  }

  const std::function<common::Result<Tokens>(const std::string&, const std::string&)> signIn;
  const std::function<common::Result<void>(const std::string&, const std::string&)> store;
  const std::chrono::milliseconds signalDelay;

  std::mutex mu;  // guards the fields below
  std::condition_variable cv;
  bool decided = false;  // the flow has its outcome: nothing more is stored or recorded
  std::optional<Tokens> recorded;
  std::optional<Clock::time_point> signalAt;  // set once, by the first success
  std::vector<std::thread> lateCalls;         // calls the flow ended without; ended by the last holder
};

using localweb::jsonLine;
using localweb::plainText;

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

// The answer to a sign-in that comes after the flow has its outcome.
ServerResponse flowEnded() { return jsonLine(503, {{"error", "login flow ended"}}); }

// One sign-in with the service, then its tokens stored and recorded unless the flow has ended.
ServerResponse signInCall(LoginState& state, std::optional<SignInRequest> creds) {
  auto tokens = state.signIn(creds->email, creds->password);
  creds.reset();  // the password goes no further
  if (!tokens) return jsonLine(401, {{"error", tokens.error().message()}});
  {
    // Storing, recording and the flow's outcome under one lock: what the flow returns is what was
    // stored last, and nothing is stored once the flow has ended.
    std::lock_guard lock(state.mu);
    if (state.decided) return flowEnded();
    if (auto stored = state.store(tokens->AccessToken, tokens->RefreshToken); !stored)
      common::Log("Warning: failed to store tokens in keyring: " + stored.error().message());
    state.recorded = *tokens;
    if (!state.signalAt) state.signalAt = Clock::now() + state.signalDelay;
  }
  state.cv.notify_all();
  return jsonLine(200, {{"status", "ok"}});
}

// The service call runs on a thread of its own, so that the flow, which waits for its request
// handlers when it closes the server, is not held up by a slow sign-in.
ServerResponse signInRoute(const std::shared_ptr<LoginState>& state, const ServerRequest& req) {
  if (req.method != "POST") return plainText(405, "method not allowed");
  auto creds = parseSignIn(req.body);
  if (!creds) return plainText(400, "bad request");
  {
    std::lock_guard lock(state->mu);
    if (state->decided) return flowEnded();
  }
  auto answer = std::make_shared<std::optional<ServerResponse>>();  // guarded by state->mu
  std::thread call;
  try {
    call = std::thread([state, answer, creds = std::move(creds)]() mutable {
      auto res = signInCall(*state, std::move(creds));
      {
        std::lock_guard lock(state->mu);
        *answer = std::move(res);
      }
      state->cv.notify_all();
    });
  } catch (const std::exception&) {
    return plainText(503, "service unavailable");
  }
  std::unique_lock lock(state->mu);
  state->cv.wait(lock, [&] { return answer->has_value() || state->decided; });
  if (!answer->has_value()) {
    state->lateCalls.push_back(std::move(call));
    return flowEnded();
  }
  ServerResponse res = std::move(**answer);
  lock.unlock();
  call.join();  // done but for its return
  return res;
}

}  // namespace

LoginEnv LoginEnv::system(std::shared_ptr<const Service> service) {
  LoginEnv env;
  env.signIn = [service](const std::string& email, const std::string& password) {
    return service->signInWithPassword(email, password);
  };
  env.store = [service](const std::string& access, const std::string& refresh) {
    return service->StoreTokens(access, refresh);
  };
  env.runner = &platform::systemRunner();
  return env;
}

void openBrowser(const std::string& address, platform::ProcessRunner& runner) {
  (void)runner.start({.program = "rundll32", .args = {"url.dll,FileProtocolHandler", address}});
}

common::Result<Tokens> LoginFlow(const LoginEnv& env) {
  const std::string token = localweb::NewToken();
  auto state = std::make_shared<LoginState>(env);
  platform::LoopbackServer server;
  auto port = server.listen(env.port);
  if (!port) return common::fail(common::Error::wrap("failed to start auth server: ", port.error()));
  const std::string portText = std::to_string(*port);

  server.route("/login", localweb::Require(token, "", [](const ServerRequest&) {
                 return ServerResponse{200, "text/html", std::string(resources::login_html())};
               }));
  server.route("/api/login", localweb::Require(token, localweb::Origin(portText),
                                               [state](const ServerRequest& r) { return signInRoute(state, r); }));
  server.start();

  openBrowser("http://127.0.0.1:" + portText + "/login?t=" + token,
              env.runner ? *env.runner : platform::systemRunner());
  common::Log("Login page opened in browser. Waiting for authentication...");

  const auto deadline = Clock::now() + env.limit;
  std::optional<Tokens> outcome;
  {
    std::unique_lock lock(state->mu);
    for (;;) {
      auto now = Clock::now();
      if (state->signalAt && now >= *state->signalAt) {
        outcome = state->recorded;
        break;
      }
      if (now >= deadline) break;
      state->cv.wait_until(lock, state->signalAt ? std::min(*state->signalAt, deadline) : deadline);
    }
    // The outcome is final: sign-ins still in the service store nothing and are not waited for.
    state->decided = true;
  }
  state->cv.notify_all();
  server.close();
  if (!outcome) return common::fail("login timed out after 5 minutes");
  return *outcome;
}

}  // namespace tavrin::auth