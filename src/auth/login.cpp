#include "auth/login.h"

#include <exception>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/guarded.h"
#include "common/log.h"
#include "localweb/answer.h"
#include "localweb/body.h"
#include "localweb/flow.h"
#include "localweb/server.h"
#include "localweb/token.h"
#include "resources/login_html.h"

namespace tavrin::auth {
namespace {

using localweb::ServerRequest;
using localweb::ServerResponse;

// Shared by the flow, its request handlers and the sign-in calls they start. A call still in the
// service when the flow has its outcome may outlive the flow, so it keeps copies of what it uses.
struct LoginState {
  LoginState(const LoginEnv& env, std::shared_ptr<localweb::Completion> completion)
      : signIn(env.signIn), store(env.store), completion(std::move(completion)) {}
  LoginState(const LoginState&) = delete;
  LoginState& operator=(const LoginState&) = delete;
  ~LoginState() {
    auto calls = std::move(*lateCalls.lock());
    for (auto& t : calls) {
      // The last holder may be one of these calls, on its way out: it cannot wait for itself.
      if (t.get_id() == std::this_thread::get_id())
        t.detach();
      else
        t.join();
    }
  }

  const std::function<common::Result<Tokens>(const std::string&, const std::string&)> signIn;
  const std::function<common::Result<void>(const std::string&, const std::string&)> store;
  const std::shared_ptr<localweb::Completion> completion;
  std::optional<Tokens> recorded;  // under the completion's lock; set by the deciding sign-in

  common::Guarded<std::vector<std::thread>> lateCalls;  // calls the flow ended without; ended by the last holder
};

using localweb::jsonLine;
using localweb::plainText;

struct SignInRequest {
  std::string email, password;
};

// The answer to a sign-in that comes after the flow has its outcome.
ServerResponse flowEnded() { return jsonLine(503, {{"error", "login flow ended"}}); }

// One sign-in with the service; the first success claims the outcome, is stored and recorded as
// the flow's outcome. Of sign-ins that succeed at once the others are refused.
ServerResponse signInCall(LoginState& state, std::optional<SignInRequest> creds) {
  auto tokens = state.signIn(creds->email, creds->password);
  creds.reset();  // the password goes no further
  if (!tokens) return jsonLine(401, {{"error", tokens.error().message()}});
  auto claim = state.completion->claim();
  if (!claim) return localweb::forbidden();
  if (auto stored = state.store(tokens->AccessToken, tokens->RefreshToken); !stored)
    common::Log("Warning: failed to store tokens in keyring: " + stored.error().message());
  // What the flow returns is what was stored: the flow waits for this claim before it ends.
  claim.decide([&] { state.recorded = *tokens; });
  return jsonLine(200, {{"status", "ok"}});
}

// The service call runs on a thread of its own, so that the flow, which waits for its request
// handlers when it closes the server, is not held up by a slow sign-in.
ServerResponse signInRoute(const std::shared_ptr<LoginState>& state, const ServerRequest& req) {
  auto posted = localweb::readPost<SignInRequest>(
      req, {{"email", &SignInRequest::email}, {"password", &SignInRequest::password}});
  if (!posted) return std::move(posted.error());
  std::optional<SignInRequest> creds(std::move(*posted));
  auto answer = std::make_shared<std::optional<ServerResponse>>();  // under the completion's lock
  std::thread call;
  try {
    call = std::thread([state, answer, creds = std::move(creds)]() mutable {
      auto res = signInCall(*state, std::move(creds));
      state->completion->update([&] { *answer = std::move(res); });
    });
  } catch (const std::exception&) {
    return plainText(503, "service unavailable");
  }
  if (!state->completion->waitFor([&] { return answer->has_value(); })) {
    state->lateCalls.lock()->push_back(std::move(call));
    return flowEnded();
  }
  call.join();  // done but for its return; nothing writes the answer any more
  return std::move(**answer);
}

}  // namespace

LoginEnv LoginEnv::system(std::shared_ptr<const Service> service, platform::ProcessRunner& runner) {
  LoginEnv env;
  env.signIn = [service](const std::string& email, const std::string& password) {
    return service->signInWithPassword(email, password);
  };
  env.store = [service](const std::string& access, const std::string& refresh) {
    return service->StoreTokens(access, refresh);
  };
  env.runner = &runner;
  return env;
}

common::Result<Tokens> LoginFlow(const LoginEnv& env, common::StopToken stop) {
  localweb::PageFlow flow(
      *env.runner, {.port = env.port, .limit = env.limit, .closeDelay = env.signalDelay, .stop = std::move(stop)});
  if (auto port = flow.listen(); !port)
    return common::fail(common::Error::wrap("failed to start auth server: ", port.error()));
  auto state = std::make_shared<LoginState>(env, flow.completion());
  flow.page("/login", resources::login_html());
  flow.route("/api/login", [state](const ServerRequest& r) { return signInRoute(state, r); });
  flow.open("/login");
  common::Log("Login page opened in browser. Waiting for authentication...");

  switch (flow.wait()) {
    case localweb::Outcome::Succeeded: {
      std::optional<Tokens> tokens;
      state->completion->update([&] { tokens = state->recorded; });
      return *tokens;
    }
    case localweb::Outcome::Stopped:
      return common::fail("login stopped");
    case localweb::Outcome::TimedOut:
      break;
  }
  return common::fail("login timed out after 5 minutes");
}

}  // namespace tavrin::auth
