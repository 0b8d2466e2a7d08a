/*
 * Keeps agent events in memory and, where a file is given, mirrors the whole list to it as JSON
 * after every change. The constructor reads the file back, Push appends, and Flush hands the front
 * event to the caller's send function and removes it unless the outcome is later. Two locks share
 * the work: flushMu_ spans a whole flush, while waiting_'s lock covers just the list and its save.
 */
#include "evidence/queue.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "common/log.h"
#include "platform/file.h"

namespace tavrin::evidence {
namespace {

// The file is the employee's to change: read no more than the bound's worth of events.
constexpr std::size_t MaxFileBytes = 1 << 20;
constexpr std::size_t MaxText = 1024;

std::optional<sync::AgentEvent> fromJson(const nlohmann::json& j) {
  if (!j.is_object()) return std::nullopt;
  sync::AgentEvent e;
  for (auto [key, field] : {std::pair{"id", &e.ID},
                            {"attendance_session_id", &e.AttendanceSessionID},
                            {"kind", &e.Kind},
                            {"detail", &e.Detail},
                            {"occurred_at", &e.OccurredAt}}) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_string()) return std::nullopt;
    *field = it->get<std::string>();
    // Counted in bytes: a text of 1024 passes, one of 1025 drops the whole event.
    if (field->size() > MaxText) return std::nullopt;
  }
  // The session id and the detail may be empty, but their keys must be present as strings.
  if (e.ID.empty() || e.Kind.empty()) return std::nullopt;
  return e;
}

nlohmann::json toJson(const sync::AgentEvent& e) {
  return {{"id", e.ID},
          {"attendance_session_id", e.AttendanceSessionID},
          {"kind", e.Kind},
          {"detail", e.Detail},
          {"occurred_at", e.OccurredAt}};
}

}  // namespace

Sent classify(const common::Result<void>& sent) {
  if (sent) return Sent::taken;
  const auto& e = sent.error();
  // A status of 4xx but a renewal of the sign-in or a pause asked for is the rules' answer.
  if (e.code() == common::errc::refused) {
    const auto& m = e.message();
    // The status is found in the message text, so this depends on its wording: a refusal with
    // "(429)" or "failed (503" waits, one with just "(422)" is final.
    const bool wait = m.find("(401)") != std::string::npos || m.find("(408)") != std::string::npos ||
                      m.find("(429)") != std::string::npos || m.find("failed (5") != std::string::npos;
    return wait ? Sent::later : Sent::refused;
  }
  return Sent::later;
}

Queue::Queue(std::optional<platform::Path> file, std::size_t bound) : file_(std::move(file)), bound_(bound) {
  if (!file_) return;
  auto text = platform::readFile(*file_);
  if (!text) {
    if (!platform::isNotFound(text.error()))
      common::Log("Warning: failed to read the queued agent events: " + text.error().message());
    return;
  }
  // Parsing without exceptions yields a discarded value for bad JSON, and an oversized text
  // becomes null. Neither is an object, so both end in the warning below.
  auto doc = text->size() <= MaxFileBytes ? nlohmann::json::parse(*text, nullptr, false) : nlohmann::json();
  auto list = doc.is_object() ? doc.find("events") : doc.end();
  if (!doc.is_object() || list == doc.end() || !list->is_array()) {
    common::Log("Warning: the queued agent events could not be read; starting with none");
    return;
  }
  auto waiting = waiting_.lock();
  auto& events = waiting->events;
  for (const auto& item : *list) {
    // A bad entry is skipped by itself; the others are still loaded.
    if (auto e = fromJson(item)) events.push_back(std::move(*e));
  }
  // The newest entries are at the end and stay: 203 events with a bound of 200 lose the first
  // three.
  if (events.size() > bound_) events.erase(events.begin(), events.end() - static_cast<std::ptrdiff_t>(bound_));
}

void Queue::Push(sync::AgentEvent event) {
  auto waiting = waiting_.lock();
  waiting->events.push_back(std::move(event));
  // The list is within the bound before each push, so dropping one event is enough.
  if (waiting->events.size() > bound_) {
    common::Log("Warning: too many agent events waiting; the oldest is dropped");
    waiting->events.erase(waiting->events.begin());
  }
  save(*waiting);
}

std::vector<sync::AgentEvent> Queue::Pending() const { return waiting_.lock()->events; }

std::size_t Queue::Flush(const std::function<Sent(const sync::AgentEvent&)>& send) {
  // Held across the sends, so that two flushes cannot both send the same front event.
  std::lock_guard turn(flushMu_);
  std::size_t gone = 0;
  for (;;) {
    // A copy, because the list's lock is released before the send and a Push may change the list
    // meanwhile.
    std::optional<sync::AgentEvent> next;
    {
      auto waiting = waiting_.lock();
      if (!waiting->events.empty()) next = waiting->events.front();
    }
    if (!next) break;
    const Sent outcome = send(*next);
    if (outcome == Sent::later) break;
    if (outcome == Sent::refused) common::Log("Warning: the backend refused agent event " + next->Kind + "; dropped");
    auto waiting = waiting_.lock();
    // Pushes only append, and only a flush removes: the front is still the one sent.
    auto& events = waiting->events;
    // A Push into a full queue during the send may already have dropped this event. The front then
    // has another ID and must stay.
    if (!events.empty() && events.front().ID == next->ID) events.erase(events.begin());
    ++gone;
    // Saved after each event rather than at the end, so a restart in the middle of a long flush
    // does not resend those already gone from the file.
    save(*waiting);
  }
  return gone;
}

void Queue::save(Waiting& waiting) const {
  if (!file_) return;
  nlohmann::json list = nlohmann::json::array();
  for (const auto& e : waiting.events) list.push_back(toJson(e));
  // Texts that are not UTF-8 are written with replacement characters rather than refused.
  const std::string text =
      nlohmann::json{{"events", std::move(list)}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  auto saved = platform::replaceFile(*file_, text + "\n");
  // Logs the first of a run of failed saves; a save that works clears the flag, so a later failure
  // is logged again.
  if (!saved && !waiting.saveFailing)
    common::Log("Warning: failed to save the queued agent events: " + saved.error().message());
  waiting.saveFailing = !saved;
}

}  // namespace tavrin::evidence
