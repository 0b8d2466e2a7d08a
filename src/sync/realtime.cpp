/*
 * Keeps one WebSocket subscription to the backend alive on its own task and turns the server's
 * messages into small change notices for the owner. The run loop opens one connection after
 * another through session(), which connects, joins, then reads until the connection ends, and its
 * result decides between a timed rejoin and waiting for Retry. Other threads reach the task only
 * through the stop signal and the guarded state, which carries a refreshed token, the retry
 * request and the live socket to wake. Callbacks and sends happen with that state unlocked.
 */
#include "sync/realtime.h"

#include <algorithm>
#include <cctype>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/log.h"

namespace tavrin::sync {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Both names serve the join's subscriptions and the check on each incoming change, so the two must
// stay in step.
constexpr const char* AttendanceTable = "attendance_sessions";
constexpr const char* BusinessTable = "businesses";
// Longer messages are dropped unread: a change message carries one row.
constexpr std::size_t MaxMessageBytes = 1024 * 1024;

// The text of a string member, or "" when there is none.
std::string textOf(const json& object, const char* name) {
  // A member of another type counts as missing, so callers can compare the result without checking
  // types first.
  if (!object.is_object()) return "";
  auto it = object.find(name);
  return it != object.end() && it->is_string() ? it->get<std::string>() : "";
}

// Percent-encodes each byte outside the unreserved set, so a key cannot break the query string:
// '+' is 0x2B, high half 2 and low half 11, giving "%2B". The bytes are read as unsigned because
// std::isalnum and the table index both need non-negative values.
std::string urlEncoded(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

json message(const std::string& topic, const std::string& event, json payload, const std::string& ref,
             const std::optional<std::string>& joinRef) {
  json m{{"topic", topic}, {"event", event}, {"payload", std::move(payload)}, {"ref", ref}};
  // The member is present even without a join reference: the heartbeat, which belongs to no
  // channel, carries null.
  m["join_ref"] = joinRef ? json(*joinRef) : json(nullptr);
  return m;
}

// The server's text for a log line: at most `max` bytes, one line.
std::string printable(std::string text, std::size_t max) {
  if (text.size() > max) text.resize(max);
  for (char& c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  return text;
}

common::Error failure(std::string text) { return common::Error(std::move(text), common::errc::refused); }

// The join's payload: the employee's attendance and business, with the owner's current token.
json joinPayload(const ChannelOptions& o) {
  const std::string filter = "employee_id=eq." + o.employeeID;
  json changes = json::array({
      {{"event", "UPDATE"}, {"schema", "public"}, {"table", AttendanceTable}, {"filter", filter}},
      {{"event", "INSERT"}, {"schema", "public"}, {"table", AttendanceTable}, {"filter", filter}},
      {{"event", "UPDATE"}, {"schema", "public"}, {"table", BusinessTable}, {"filter", "id=eq." + o.businessID}},
  });
  return {{"config",
           {{"broadcast", {{"self", false}}},
            {"presence", {{"enabled", false}}},
            {"private", false},
            {"postgres_changes", changes}}},
          {"access_token", o.accessToken ? o.accessToken() : std::string()}};
}

// Sends the join and waits for its reply: the ids that a change must carry.
common::Result<std::set<long long>> join(platform::WebSocket& ws, const std::string& topic, const std::string& joinRef,
                                         const ChannelOptions& o, const common::StopToken& stop) {
  const auto& t = o.timings;
  if (auto r = ws.send(message(topic, "phx_join", joinPayload(o), joinRef, joinRef).dump(), t.sendTimeout, stop); !r)
    return common::fail(r.error());
  // Fixed once before the loop, so unrelated messages arriving meanwhile cannot extend the wait.
  const auto replyBy = Clock::now() + t.replyTimeout;
  for (;;) {
    auto got = ws.receive(replyBy, stop);
    if (!got) {
      // An error on a socket that is still open costs one message only; a closed socket ends the
      // join.
      if (!ws.open()) return common::fail(got.error());
      common::Log("Realtime: ignored a message: " + got.error().message());
      continue;
    }
    if (!*got) {
      if (Clock::now() < replyBy) continue;  // woken for a token: the channel sends it once joined
      return common::fail(failure("the join had no answer within " + std::to_string(t.replyTimeout.count()) + " ms"));
    }
    // With exceptions switched off, malformed text yields a discarded value, which is not an
    // object and so fails the test below.
    json m = json::parse(**got, nullptr, false);
    if (!m.is_object() || textOf(m, "topic") != topic || textOf(m, "event") != "phx_reply" ||
        textOf(m, "ref") != joinRef)
      continue;  // nothing else counts before the reply
    const json reply = m.value("payload", json());
    const json response = reply.is_object() ? reply.value("response", json()) : json();
    if (textOf(reply, "status") != "ok") {
      std::string reason = printable(textOf(response, "reason"), 200);
      return common::fail(failure("the join was refused" + (reason.empty() ? std::string() : ": " + reason)));
    }
    std::set<long long> ids;
    if (response.is_object() && response.value("postgres_changes", json()).is_array()) {
      for (const auto& entry : response["postgres_changes"])
        if (entry.is_object() && entry.value("id", json()).is_number_integer())
          ids.insert(entry["id"].get<long long>());
    }
    // Changes are matched by these ids, so a join without them would look healthy yet drop every
    // change; it counts as failed instead.
    if (ids.empty()) return common::fail(failure("the join's answer holds no postgres_changes ids"));
    return ids;
  }
}

}  // namespace

std::string Channel::TopicFor(const std::string& employeeID) { return "realtime:agent-" + employeeID; }

Channel::Channel(ChannelOptions options) : options_(std::move(options)), topic_(TopicFor(options_.employeeID)) {}

Channel::~Channel() {
  Stop();
  std::optional<common::Task> task;
  {
    std::lock_guard lock(taskMu_);
    // Moved out under the lock and destroyed after it: joining while holding taskMu_ would block a
    // concurrent Start for as long as the task takes to end.
    if (task_) task.emplace(std::move(*task_));
    task_.reset();
  }
}  // joins the task, outside the lock

void Channel::Start() {
  std::lock_guard lock(taskMu_);
  // A stop is final: a Start that comes after it creates no task.
  if (task_ || stop_.stopRequested()) return;
  task_.emplace(stop_, [this](common::StopToken stop) { run(stop); });
}

void Channel::Stop() { stop_.requestStop(); }

void Channel::UpdateToken(std::string token) {
  auto state = state_.lock();
  state->newToken = std::move(token);
  // Woken under the state lock, which session() also needs to clear the pointer before its socket
  // is destroyed, so the pointer cannot dangle here.
  if (state->live) state->live->wake();
}

void Channel::Retry() {
  {
    auto state = state_.lock();
    // A call before giving up leaves nothing behind. One made while a retried join is under way is
    // kept, and if that join fails the next attempt follows without waiting.
    if (!state->givenUp) return;
    state->retry = true;
  }
  retryCv_.notify_all();
}

bool Channel::sleep(std::chrono::milliseconds d, const common::StopToken& stop) {
  if (options_.timings.sleep) return options_.timings.sleep(d, stop);
  return stop.waitFor(d);
}

bool Channel::waitForRetry(const common::StopToken& stop) {
  // Registered before the lock is taken: the wake takes it.
  common::StopWake wake(stop, [this] {
    // Taking the lock before notifying keeps a stop from falling between the waiter's look at its
    // condition and its sleep, where the wake would be lost.
    auto held = state_.lock();
    retryCv_.notify_all();
  });
  auto state = state_.lock();
  retryCv_.wait(state.uniqueLock(), [&] { return state->retry || stop.stopRequested(); });
  // Used up here, so one request buys one join.
  state->retry = false;
  return !stop.stopRequested();
}

void Channel::run(const common::StopToken& stop) {
  // With the default waits, joins failing from the start are followed by 1, 2, 5 and 10 s, and the
  // fifth gives up without a timed wait. After a lost channel the 1 s wait comes before the first
  // rejoin, so the failures that follow wait 2, 5, 10 and 10 s.
  int failedJoins = 0;
  std::size_t nextWait = 0;
  while (!stop.stopRequested()) {
    common::Error why;
    if (session(stop, why)) {
      if (stop.stopRequested()) return;  // not lost: ended
      failedJoins = 0;
      nextWait = 0;
      common::Log("Realtime channel lost: " + why.message());
    } else {
      ++failedJoins;
    }
    if (stop.stopRequested()) return;
    // The count is not reset on giving up, so a single failed retry lands here again; givenUp,
    // still set, keeps the warning from repeating.
    if (failedJoins >= MaxFailedJoins) {
      bool first = false;
      {
        auto state = state_.lock();
        first = !state->givenUp;
        state->givenUp = true;
      }
      if (first) common::Log(ChannelUnavailableLog + why.message());
      if (!waitForRetry(stop)) return;
      continue;  // one join; a failure brings it back here
    }
    const auto& waits = options_.timings.rejoinWaits;
    // The index is clamped to the last entry, which then repeats; an empty list means no wait.
    auto wait = waits.empty() ? std::chrono::milliseconds(0) : waits[std::min(nextWait, waits.size() - 1)];
    ++nextWait;
    if (!sleep(wait, stop)) return;
  }
}

bool Channel::session(const common::StopToken& stop, common::Error& why) {
  const auto& t = options_.timings;
  platform::WebSocketRequest req;
  req.url = options_.backendUrl + "/realtime/v1/websocket?apikey=" + urlEncoded(options_.apiKey) + "&vsn=1.0.0";
  req.connectTimeout = t.connectTimeout;
  req.maxMessageBytes = MaxMessageBytes;
  auto connected = options_.connector->connect(req, stop);
  if (!connected) {
    why = connected.error();
    return false;
  }
  std::unique_ptr<platform::WebSocket> ws = std::move(*connected);
  // Whatever way this connection ends, the token goes to the next join and no wake reaches it.
  struct Live {
    // Declared after ws and therefore destroyed before it: the shared pointer is cleared while the
    // socket still exists.
    Channel& c;
    ~Live() {
      c.joined_.store(false, std::memory_order_release);
      auto state = c.state_.lock();
      state->live = nullptr;
      state->newToken.reset();
    }
  } live{*this};
  {
    auto state = state_.lock();
    state->live = ws.get();
    state->newToken.reset();  // the join below reads the current token
  }

  // Numbering restarts with each connection; the join takes "1" and later messages count on from
  // there.
  unsigned long refs = 0;
  auto nextRef = [&] { return std::to_string(++refs); };
  auto send = [&](const json& m) { return ws->send(m.dump(), t.sendTimeout, stop); };

  const std::string joinRef = nextRef();
  auto joined = join(*ws, topic_, joinRef, options_, stop);
  if (!joined) {
    why = joined.error();
    return false;
  }
  const std::set<long long> ids = std::move(*joined);
  // Set before onJoined runs, so the owner already sees the channel as joined inside the callback.
  joined_.store(true, std::memory_order_release);
  {
    auto state = state_.lock();
    // Ends the given-up state, so a later run of failures warns again, and drops a retry request
    // this join has already satisfied.
    state->givenUp = false;
    state->retry = false;
  }
  common::Log("Realtime channel joined");
  if (options_.onJoined) options_.onJoined();

  auto beatSent = Clock::now();  // the last heartbeat's time, or the join's
  auto nextBeat = beatSent + t.heartbeat;
  std::optional<std::string> beatRef;  // a heartbeat not answered yet
  for (;;) {
    std::optional<std::string> token;
    // The lock lasts for this statement only; the send below runs without it. A token that arrived
    // during the join is picked up on the first pass.
    token.swap(state_.lock()->newToken);
    if (token) {
      if (auto r = send(message(topic_, "access_token", {{"access_token", *token}}, nextRef(), joinRef)); !r) {
        why = r.error();
        return true;
      }
    }
    // nextBeat has two meanings: the time for the next heartbeat, or, while beatRef is set, the
    // deadline for the last one's answer. With 25 s and 10 s, a heartbeat sent at 25 s must be
    // answered by 35 s, or the connection counts as lost.
    if (Clock::now() >= nextBeat) {
      if (beatRef) {
        why = failure("the heartbeat had no answer");
        return true;
      }
      beatRef = nextRef();
      if (auto r = send(message("phoenix", "heartbeat", json::object(), *beatRef, std::nullopt)); !r) {
        why = r.error();
        return true;
      }
      // Woken when its reply is due, if that comes before the next heartbeat.
      beatSent = Clock::now();
      nextBeat = beatSent + std::min(t.heartbeat, t.replyTimeout);
    }
    auto got = ws->receive(nextBeat, stop);
    if (!got) {
      if (!ws->open()) {
        why = got.error();
        return true;
      }
      common::Log("Realtime: ignored a message: " + got.error().message());
      continue;
    }
    if (!*got) continue;  // a heartbeat or a token is due
    json m = json::parse(**got, nullptr, false);
    if (!m.is_object()) {
      common::Log("Realtime: ignored a message that is not a JSON object (" + std::to_string((*got)->size()) +
                  " bytes)");
      continue;
    }
    const std::string topic = textOf(m, "topic");
    const std::string event = textOf(m, "event");
    if (topic == "phoenix" && event == "phx_reply") {
      // Only the outstanding reference counts, so a reply to something else does not pass for a
      // sign of life.
      if (beatRef && textOf(m, "ref") == *beatRef) {
        beatRef.reset();
        // Moves the wake from the answer's deadline back to the regular beat, counted from the
        // send: sent at 25 s, the next is due at 50 s.
        nextBeat = beatSent + t.heartbeat;
      }
      continue;
    }
    if (topic != topic_) {
      common::Log("Realtime: ignored a message for another topic");
      continue;
    }
    if (event == "postgres_changes") {
      const json payload = m.value("payload", json());
      const json data = payload.is_object() ? payload.value("data", json()) : json();
      bool ours = false;
      // The array test also protects the loop: indexing a const object by a missing key is
      // undefined in this JSON library.
      if (payload.is_object() && payload.value("ids", json()).is_array())
        for (const auto& id : payload["ids"])
          if (id.is_number_integer() && ids.count(id.get<long long>())) ours = true;
      ChannelChange change{textOf(data, "table"), textOf(data, "type")};
      // Mirrors the three subscriptions in joinPayload; a subscription added there needs its pair
      // here or its changes are dropped.
      const bool known = (change.table == AttendanceTable && (change.type == "UPDATE" || change.type == "INSERT")) ||
                         (change.table == BusinessTable && change.type == "UPDATE");
      if (!ours || !known) {
        common::Log("Realtime: ignored a change that this channel did not join for");
        continue;
      }
      if (options_.onChange) options_.onChange(change);
      continue;
    }
    if (event == "phx_close" || event == "phx_error") {
      why = failure("the channel was closed by the server (" + event + ")");
      // True because the join had succeeded: run() then resets its failure count and starts the
      // waits over with a new connection.
      return true;
    }
    if (event == "system") {
      const json payload = m.value("payload", json());
      if (textOf(payload, "status") == "error")
        common::Log("Realtime: the server reports an error: " + printable(textOf(payload, "message"), 200));
      continue;
    }
    if (event == "phx_reply") continue;  // answers to messages that expect none
    // The event name is the server's text, so it is shortened and stripped of control characters
    // before logging.
    common::Log("Realtime: ignored an unknown event: " + printable(event, 64));
  }
}

}  // namespace tavrin::sync
