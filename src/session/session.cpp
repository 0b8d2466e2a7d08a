#include "session/session.h"

#include <utility>

#include "common/log.h"
#include "common/text.h"
#include "knownapps/knownapps.h"

namespace tavrin::session {
namespace {

std::vector<std::string> joined(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  std::vector<std::string> out(a);
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// Every word but "none" goes to the manager, which knows what it restricts.
bool switchesOn(const common::Mode& mode) { return !mode.empty() && mode != common::ModeNone; }

// Runs on the process monitor's task, possibly after the session has moved on: it holds only the
// shared client and the id of the attendance session it was made for.
focus::BypassLogger newBypassLogger(sync::Client& client, std::string attendanceSessionID) {
  return [client = &client, id = std::move(attendanceSessionID)](std::string reason) {
    if (auto r = client->CreateBreak(id, reason); !r) common::Log("Failed to log bypass: " + r.error().message());
  };
}

}  // namespace

// Joined as they come: no de-duplication, no case folding, no filtering.
AllowLists composeAllowLists(const common::Mode& mode, const sync::BusinessWhitelist& wl) {
  if (mode == common::ModeFocus)
    return {joined(wl.WhitelistDomains, wl.WhitelistDomainsFocusOnly),
            joined(wl.WhitelistApps, wl.WhitelistAppsFocusOnly)};
  if (mode == common::ModeSecure) return {wl.WhitelistDomains, wl.WhitelistApps};
  return {};
}

ProcessResolver catalogueResolver() {
  return [](const std::vector<std::string>& ids) { return knownapps::ResolveDesktopProcessList(ids); };
}

Session::Session(Options options) : client_(*options.client), manager_(*options.manager), options_(std::move(options)) {
  if (options_.refresh) {
    // Every renewal goes through here, whoever asked for it: the channel hears each new token.
    client_.SetTokenRefresher([this]() -> common::Result<std::string> {
      auto token = options_.refresh();
      if (token) {
        std::lock_guard lock(mu_);
        if (channel_) channel_->UpdateToken(*token);
      }
      return token;
    });
  }
}

Session::~Session() {
  Join();
  // The client outlives this Session: its refresher no longer reaches it.
  if (options_.refresh) client_.SetTokenRefresher(options_.refresh);
}

void Session::Join() {
  Stop();
  std::optional<common::Task> task;
  std::unique_ptr<sync::Channel> channel;
  {
    std::lock_guard lock(mu_);
    if (task_) task.emplace(std::move(*task_));
    task_.reset();
  }
  task.reset();  // joins the watch, which reads the channel
  {
    std::lock_guard lock(mu_);
    channel = std::move(channel_);
  }
  channel.reset();  // joins the channel's task, whose callbacks take mu_
}

void Session::Start(std::string employeeID, std::string businessID) {
  std::lock_guard lock(mu_);
  if (started_ || stopped_) return;
  started_ = true;
  employeeID_ = std::move(employeeID);
  businessID_ = std::move(businessID);
  common::Log("Starting focus session poller");
  if (options_.connector) {
    channel_ = std::make_unique<sync::Channel>(sync::ChannelOptions{
        .backendUrl = options_.backend.baseUrl,
        .apiKey = options_.backend.apiKey,
        .employeeID = employeeID_,
        .businessID = businessID_,
        .accessToken = [this] { return client_.accessToken(); },
        .connector = options_.connector,
        .timings = options_.channelTimings,
        // The server keeps nothing for a client that was away: read once after every join.
        .onJoined = [this] { wake({.read = true}); },
        .onChange =
            [this](const sync::ChannelChange& change) {
              if (change.table == "businesses")
                wake({.allowLists = true});
              else
                wake({.read = true});
            },
    });
  }
  task_.emplace(stop_, [this](common::StopToken stop) { watch(stop); });
  if (channel_) channel_->Start();
}

void Session::Stop() {
  sync::Channel* channel = nullptr;
  {
    // Waits out a switch under way: after this, nothing switches a mode on.
    std::lock_guard lock(mu_);
    stopped_ = true;
    ++epoch_;
    channel = channel_.get();
  }
  stop_.requestStop();
  if (channel) channel->Stop();
}

void Session::CheckNow() { wake({.read = true}); }

void Session::wake(Wakes w) {
  std::lock_guard lock(mu_);
  wakes_.read = wakes_.read || w.read;
  wakes_.allowLists = wakes_.allowLists || w.allowLists;
  cv_.notify_all();
}

bool Session::Live() const {
  std::lock_guard lock(mu_);
  return channel_ && channel_->Joined();
}

std::optional<sync::AttendanceSession> Session::attendance() const {
  std::lock_guard lock(mu_);
  return row_;
}

void Session::watch(const common::StopToken& stop) {
  // Run by the stop under the source's lock, which this task never holds while taking mu_.
  common::StopWake stopWake(stop, [this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> lastRead;  // none: the first read is due at once
  for (;;) {
    Wakes w;
    bool due = false;
    {
      std::unique_lock lock(mu_);
      for (;;) {
        if (stop.stopRequested()) return;
        const bool live = channel_ && channel_->Joined();
        const auto interval = live ? options_.joinedPollInterval : options_.pollInterval;
        const auto now = Clock::now();
        due = !lastRead || now >= *lastRead + interval;
        if (due || wakes_.read || wakes_.allowLists) break;
        // Looked at again at least every poll interval: a channel that drops meanwhile brings
        // the shorter interval back.
        cv_.wait_until(lock, std::min(*lastRead + interval, now + options_.pollInterval));
      }
      w = std::exchange(wakes_, Wakes{});
    }
    if (due && channel_ && !channel_->Joined()) channel_->Retry();  // after it gave up: once per poll
    if (due || w.read) {
      check();
      lastRead = Clock::now();
    }
    if (w.allowLists) reapplyAllowLists();
  }
}

void Session::check() {
  std::optional<sync::AttendanceSession> tracked;
  std::uint64_t epoch = 0;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    tracked = tracked_;
    epoch = epoch_;
  }
  if (tracked)
    checkTracked(*tracked, epoch);
  else
    checkIdle(epoch);
}

void Session::checkTracked(const sync::AttendanceSession& tracked, std::uint64_t epoch) {
  auto status = client_.GetAttendanceStatus(tracked.ID);
  if (!status) {
    common::Log("Poll error (status check): " + status.error().message());
    return;
  }
  {
    std::lock_guard lock(mu_);
    // An action or a stop since the read has the last word.
    if (epoch_ != epoch || stopped_) return;
    if (*status == "active") {
      row_ = tracked;
      return;
    }
    row_.reset();
    common::Log("Attendance session " + tracked.ID + " released by admin (status=" + common::quote(*status) + ")");
    deactivateLocked();
    tracked_.reset();
    ++epoch_;
  }
  if (options_.changed) options_.changed();
}

std::optional<Session::Allowed> Session::allowed(const common::Mode& mode) {
  std::string business;
  {
    std::lock_guard lock(mu_);
    business = businessID_;
  }
  if (business.empty()) return Allowed{};
  auto wl = client_.GetBusinessWhitelist(business);
  if (!wl) {
    common::Log("Warning: failed to fetch whitelist: " + wl.error().message());
    return std::nullopt;
  }
  AllowLists lists = composeAllowLists(mode, *wl);
  auto processes = options_.resolve(lists.appIDs);
  if (!lists.domains.empty() || !lists.appIDs.empty())
    common::Log("Whitelist for " + mode + " mode: " + std::to_string(lists.domains.size()) + " domains, " +
                std::to_string(lists.appIDs.size()) + " apps (" + std::to_string(processes.size()) + " processes)");
  return Allowed{.domains = std::move(lists.domains), .processes = std::move(processes)};
}

void Session::checkIdle(std::uint64_t epoch) {
  std::string employee;
  {
    std::lock_guard lock(mu_);
    employee = employeeID_;
  }
  auto active = client_.GetActiveAttendance(employee);
  if (!active) {
    common::Log("Poll error (active attendance): " + active.error().message());
    return;
  }
  {
    std::lock_guard lock(mu_);
    if (epoch_ != epoch || stopped_) return;
    row_ = *active;
    if (!*active) return;
    const sync::AttendanceSession& session = **active;
    // The agent stopped it (a break keeps it active on the backend): not a session to switch on.
    if (session.ID == releasedID_) return;
    if (!switchesOn(session.SecurityMode)) {
      tracked_ = session;
      return;
    }
  }
  const sync::AttendanceSession session = **active;
  const common::Mode mode = session.SecurityMode;
  common::Log("Active attendance session detected: " + session.ID + " (mode: " + mode + ")");
  // A failed read switches the mode on without allowances: the mode matters more than its exceptions.
  const Allowed lists = allowed(mode).value_or(Allowed{});

  {
    std::lock_guard lock(mu_);
    // A clock-out, a break or a stop since the read: not switched on behind it.
    if (epoch_ != epoch || stopped_ || session.ID == releasedID_) return;
    // Set before Activate: the monitor it starts takes the logger stored at that moment.
    manager_.SetBypassLogger(newBypassLogger(client_, session.ID));
    if (auto r = manager_.Activate(mode, lists.domains, lists.processes); !r) {
      common::Log("Failed to activate " + mode + " mode: " + r.error().message());
      manager_.SetBypassLogger({});
      return;
    }
    tracked_ = session;
    appliedAllowLists_ = lists;
  }
  if (options_.changed) options_.changed();
}

void Session::reapplyAllowLists() {
  std::optional<sync::AttendanceSession> tracked;
  std::uint64_t epoch = 0;
  {
    std::lock_guard lock(mu_);
    if (stopped_ || !tracked_ || !switchesOn(tracked_->SecurityMode)) return;
    tracked = tracked_;
    epoch = epoch_;
  }
  auto lists = allowed(tracked->SecurityMode);
  if (!lists) return;
  std::lock_guard lock(mu_);
  if (epoch_ != epoch || stopped_ || !tracked_ || tracked_->ID != tracked->ID) return;
  if (lists == appliedAllowLists_) return;  // another change of the business's row
  if (auto r = manager_.UpdateAllowLists(lists->domains, lists->processes); !r) {
    common::Log("Failed to apply the new allow-lists: " + r.error().message());
    return;
  }
  appliedAllowLists_ = std::move(*lists);
}

void Session::deactivateLocked() {
  if (auto r = manager_.Deactivate(); !r) common::Log("Failed to deactivate mode: " + r.error().message());
  manager_.SetBypassLogger({});
}

void Session::liftLocked(const std::string& releasedID) {
  releasedID_ = releasedID;
  tracked_.reset();
  appliedAllowLists_.reset();
  ++epoch_;
  deactivateLocked();
}

void Session::ClockedIn(sync::AttendanceSession row) {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    row_ = std::move(row);
    ++epoch_;
    wakes_.read = true;
    cv_.notify_all();
  }
  if (options_.changed) options_.changed();
}

bool Session::ClockOut(const common::StopToken& stop) {
  std::string employee;
  {
    std::lock_guard lock(mu_);
    employee = employeeID_;
  }
  if (employee.empty()) return false;
  auto active = client_.GetActiveAttendance(employee);
  if (stop.stopRequested()) return false;
  if (!active || !*active) {
    common::Log("No active attendance to clock out: " + (active ? std::string("<nil>") : active.error().message()));
    return false;
  }
  const std::string id = (*active)->ID;
  // Ended before the clock-out, whatever happens to it.
  if (auto focusSession = client_.GetActiveFocusSession(employee); focusSession && *focusSession) {
    if (stop.stopRequested()) return false;
    if (auto ended = client_.EndFocusSession((*focusSession)->ID, true); !ended)
      common::Log("Warning: failed to end the focus session: " + ended.error().message());
  }
  if (stop.stopRequested()) return false;
  if (auto out = client_.ClockOut(id); !out) {
    common::Log("Clock out failed: " + out.error().message());
    return false;
  }
  {
    std::lock_guard lock(mu_);
    liftLocked(id);
    row_.reset();
  }
  if (options_.changed) options_.changed();
  return true;
}

std::optional<std::string> Session::TakeBreak(const common::StopToken& stop) {
  std::string employee;
  {
    std::lock_guard lock(mu_);
    employee = employeeID_;
  }
  if (employee.empty()) return std::nullopt;
  auto active = client_.GetActiveAttendance(employee);
  if (stop.stopRequested() || !active || !*active) return std::nullopt;
  const std::string id = (*active)->ID;
  // Lifted before the break is recorded, and stays lifted either way. The session goes on: the
  // watch still follows it, so its end (a release, a clock-out elsewhere) is seen as before.
  {
    std::lock_guard lock(mu_);
    liftLocked(id);
    tracked_ = **active;
  }
  if (options_.changed) options_.changed();
  auto breakID = client_.CreateBreak(id, "voluntary_break");
  if (!breakID) {
    common::Log("Failed to create break: " + breakID.error().message());
    return std::nullopt;
  }
  return *breakID;
}

void Session::Logout() {
  Stop();
  {
    std::lock_guard lock(mu_);
    deactivateLocked();
    tracked_.reset();
    row_.reset();
  }
  if (options_.changed) options_.changed();
}

void Session::End() {
  Stop();
  std::lock_guard lock(mu_);
  deactivateLocked();
}

}  // namespace tavrin::session
