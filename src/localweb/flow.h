#pragma once
// The one flow of the agent's loopback pages (sign-in, change password, clock-in): a one-time
// token, a server on 127.0.0.1, every route behind the guard, the page opened in the default
// browser, a wait for the first success, the time limit or the stop, and the close. Each flow
// adds only its page and its JSON routes.
//
// Once the flow has its outcome its token opens only the page: every JSON route refuses it as
// the guard refuses a wrong token, so a post replayed while the success answer is still on its
// way to the browser changes nothing. A post that is about to make the flow's change claims the
// outcome first: of many posts sent at once only one makes it, the others are refused.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.h"
#include "common/guarded.h"
#include "common/stop.h"
#include "localweb/server.h"
#include "platform/process.h"

namespace tavrin::localweb {

// Opens the address in the default browser: "rundll32" "url.dll,FileProtocolHandler" address,
// not waited for; a failure to start is ignored.
void openBrowser(const std::string& address, platform::ProcessRunner& runner);

enum class Outcome {
  Succeeded,  // a handler decided it (see Completion::decide)
  TimedOut,   // the limit ran out first
  Stopped,    // the stop token was stopped first
};

// How one flow ends, shared by the waiting flow, its handlers and any work they leave behind
// (a call still in the service when the flow closes may hold it longer than the flow lives).
class Completion {
 public:
  using Clock = std::chrono::steady_clock;
  explicit Completion(std::chrono::milliseconds closeDelay) : closeDelay_(closeDelay) {}
  Completion(const Completion&) = delete;
  Completion& operator=(const Completion&) = delete;

  // The right to make the flow's one change, held by one post at a time. Given back when it
  // goes out of scope undecided (the change failed: the page may try again).
  class Claim {
   public:
    Claim() = default;
    Claim(Claim&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Claim& operator=(Claim&& other) noexcept;
    ~Claim();
    explicit operator bool() const { return owner_ != nullptr; }

    // The change is made: runs `commit` and makes the success the flow's outcome, both under the
    // completion's lock, also when the limit or the stop came while the change was under way.
    // The server closes `closeDelay` later, so that the answer of this request reaches the page.
    void decide(const std::function<void()>& commit = {});

   private:
    friend class Completion;
    explicit Claim(Completion* owner) : owner_(owner) {}
    Completion* owner_ = nullptr;
  };

  // True once the flow has its outcome: a success, the limit or the stop.
  bool ended() const;
  // The claim on the outcome; an empty one when the flow has ended or another post holds it.
  Claim claim();
  // Runs `change` under the completion's lock and wakes waitFor: how a task hands a result to
  // a handler waiting for it.
  void update(const std::function<void()>& change);
  // Waits until `ready` (checked under the lock) holds or the flow's wait is over and the server
  // closing; what `ready` says.
  bool waitFor(const std::function<bool()>& ready);

  // The flow's side: waits for the outcome (a decided success waits out its close delay unless
  // the limit or the stop comes first), marks the flow ended and returns how. A change under
  // way when the limit or the stop comes is waited for: it may still decide.
  Outcome await(Clock::time_point deadline, const common::StopToken& stop);

 private:
  void release();

  const std::chrono::milliseconds closeDelay_;
  struct State {
    bool ended = false;    // the outcome is known, or no new claim is given
    bool claimed = false;  // a post holds the claim
    bool over = false;     // the flow's wait has returned
    bool stopped = false;
    std::optional<Clock::time_point> closeAt;  // set by the success that decided the outcome
  };
  // Also held while a change, a commit or a wait's test runs: what they hand over is under it.
  common::Guarded<State> state_;
  std::condition_variable cv_;
};

// What whoever builds a flow gives it.
struct FlowOptions {
  std::uint16_t port = 0;  // 0: any free port (tests)
  std::chrono::milliseconds limit = std::chrono::minutes(5);
  // Between the deciding success and the close: lets its answer reach the page.
  std::chrono::milliseconds closeDelay{500};
  common::StopToken stop;  // ends the wait at once
};

// One flow's server. Handlers run on the server's tasks; wait() returns only after the server
// has closed and every handler has returned, so handlers may use what outlives the call to wait().
class PageFlow {
 public:
  PageFlow(platform::ProcessRunner& browser, FlowOptions options);
  ~PageFlow();  // closes the server
  PageFlow(const PageFlow&) = delete;
  PageFlow& operator=(const PageFlow&) = delete;

  // Binds 127.0.0.1:port; the server's error ("listen tcp 127.0.0.1:PORT: ...") when it cannot.
  common::Result<std::uint16_t> listen();
  // The page itself (after listen): any method, no Origin check, "text/html"; served until the close.
  void page(std::string path, std::string_view html);
  // A JSON route (after listen): the token, the page's Origin, and refused once the flow has ended.
  void route(std::string path, RouteHandler handler);
  // The flow's completion, for the handlers.
  const std::shared_ptr<Completion>& completion() const { return completion_; }

  // Starts serving and opens "http://127.0.0.1:PORT" + pagePath + "?t=" + token in the browser.
  void open(std::string_view pagePath);
  // Waits for the outcome (the limit counted from here), closes the server and returns how it ended.
  Outcome wait();

 private:
  platform::ProcessRunner& browser_;
  const FlowOptions options_;
  const std::string token_;
  const std::shared_ptr<Completion> completion_;
  std::string port_;  // after listen
  LoopbackServer server_;
};

}  // namespace tavrin::localweb
