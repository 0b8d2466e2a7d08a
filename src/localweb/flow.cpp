/*
 * Runs one browser page from bind to outcome. Handlers on server threads and the thread blocked in
 * wait() meet in Completion, whose state sits under one mutex with a condition variable: a handler
 * claims, makes its change and decides, while await sleeps until a close time, the deadline or a
 * stop. Call listen, then page and route, then open, then wait, since the origin needs the bound
 * port and routes are fixed once serving starts.
 */
#include "localweb/flow.h"

#include <algorithm>
#include <utility>

#include "localweb/token.h"

namespace tavrin::localweb {

void openBrowser(const std::string& address, platform::ProcessRunner& runner) {
  (void)runner.start({.program = "rundll32", .args = {"url.dll,FileProtocolHandler", address}});
}

bool Completion::ended() const { return state_.lock()->ended; }

Completion::Claim& Completion::Claim::operator=(Claim&& other) noexcept {
  if (this != &other) {
    if (owner_) owner_->release();
    owner_ = std::exchange(other.owner_, nullptr);
  }
  return *this;
}

Completion::Claim::~Claim() {
  if (owner_) owner_->release();
}

void Completion::Claim::decide(const std::function<void()>& commit) {
  // Emptied first, so the destructor releases nothing after a decision and a second decide does
  // nothing.
  Completion* owner = std::exchange(owner_, nullptr);
  if (!owner) return;
  {
    auto state = owner->state_.lock();
    if (commit) commit();
    state->ended = true;
    state->claimed = false;
    state->closeAt = Clock::now() + owner->closeDelay_;
  }
  owner->cv_.notify_all();
}

Completion::Claim Completion::claim() {
  auto state = state_.lock();
  if (state->ended || state->claimed) return {};
  state->claimed = true;
  return Claim(this);
}

void Completion::release() {
  state_.lock()->claimed = false;
  cv_.notify_all();
}

void Completion::update(const std::function<void()>& change) {
  {
    auto held = state_.lock();
    // Runs with the mutex held, so it must not call back into this Completion, which would lock it
    // again.
    change();
  }
  cv_.notify_all();
}

bool Completion::waitFor(const std::function<bool()>& ready) {
  auto state = state_.lock();
  cv_.wait(state.uniqueLock(), [&] { return ready() || state->over; });
  // Asked again because `over` may have ended the wait; a result that arrived by then still
  // counts.
  return ready();
}

Outcome Completion::await(Clock::time_point deadline, const common::StopToken& stop) {
  // Registered before the lock is taken: the wake takes it.
  common::StopWake wake(stop, [this] {
    // Set under the lock, so the stop cannot slip in between await's check and its sleep.
    state_.lock()->stopped = true;
    cv_.notify_all();
  });
  auto state = state_.lock();
  for (;;) {
    // A success at 2.0 s with a 500 ms delay ends the wait at 2.5 s, or at the deadline if that is
    // earlier.
    const auto until = state->closeAt ? std::min(*state->closeAt, deadline) : deadline;
    if (state->stopped || Clock::now() >= until) {
      if (!state->claimed) break;
      // A change under way: no other post may start one, and this one decides or gives up.
      state->ended = true;
      // Untimed, as the deadline may already have passed; decide and release both clear `claimed`
      // and notify.
      cv_.wait(state.uniqueLock());
      continue;
    }
    cv_.wait_until(state.uniqueLock(), until);
  }
  const bool succeeded = state->closeAt.has_value();
  const bool stopped = state->stopped;
  state->ended = true;
  state->over = true;
  state.uniqueLock().unlock();
  cv_.notify_all();  // handlers waiting in waitFor give up
  if (succeeded) return Outcome::Succeeded;
  return stopped ? Outcome::Stopped : Outcome::TimedOut;
}

PageFlow::PageFlow(platform::ProcessRunner& browser, FlowOptions options)
    : browser_(browser),
      options_(std::move(options)),
      token_(NewToken()),
      completion_(std::make_shared<Completion>(options_.closeDelay)) {}

PageFlow::~PageFlow() { server_.close(); }

common::Result<std::uint16_t> PageFlow::listen() {
  auto port = server_.listen(options_.port);
  // With port 0 the system picks the number, so the bound one is kept.
  if (port) port_ = std::to_string(*port);
  return port;
}

void PageFlow::page(std::string path, std::string_view html) {
  server_.route(std::move(path), Require(token_, "", [html = std::string(html)](const ServerRequest&) {
                  return ServerResponse{200, "text/html", html};
                }));
}

void PageFlow::route(std::string path, RouteHandler handler) {
  server_.route(std::move(path), Require(token_, Origin(port_),
                                         [completion = completion_,
                                          handler = std::move(handler)](const ServerRequest& req) -> ServerResponse {
                                           // The token ends with the flow's outcome.
                                           if (completion->ended()) return forbidden();
                                           // The flow can end just after the check above, so a
                                           // handler making the change still needs the claim.
                                           return handler(req);
                                         }));
}

void PageFlow::open(std::string_view pagePath) {
  server_.start();
  openBrowser(Origin(port_) + std::string(pagePath) + "?t=" + token_, browser_);
}

Outcome PageFlow::wait() {
  const auto outcome = completion_->await(Completion::Clock::now() + options_.limit, options_.stop);
  // Also waits for handlers still running: nothing they use is freed under them.
  server_.close();
  return outcome;
}

}  // namespace tavrin::localweb
