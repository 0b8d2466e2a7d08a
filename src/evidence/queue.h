#pragma once
// The agent's events on their way to the backend: kept in a small file first (the same safe
// replacement as every file the agent writes), sent oldest first when the backend answers, and
// removed once it took them or refused them for good. A restart keeps what was not sent.
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "common/error.h"
#include "common/guarded.h"
#include "platform/path.h"
#include "sync/evidence.h"

namespace tavrin::evidence {

// Events waiting at most; beyond it the oldest go (an agent offline for days records a few per
// hour, so this bound only meets a flood).
inline constexpr std::size_t QueueBound = 200;

// What became of one send.
enum class Sent {
  taken,    // stored by the backend (or a resend of a stored one)
  refused,  // the backend refused it for good (its rules): it leaves the queue with a log line
  later,    // nothing answered, the backend failed or the sign-in must be renewed: kept, and the flush stops
};

// The outcome of Client::RecordAgentEvent as a Sent.
Sent classify(const common::Result<void>& sent);

class Queue {
 public:
  // `file`: where the events wait; none where the data folder may not be written (the events then
  // wait in memory only). What the file holds is read at once, bounded; a file that cannot be
  // read as events is set aside as empty, with one log line.
  explicit Queue(std::optional<platform::Path> file, std::size_t bound = QueueBound);
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // Adds the event at the end and saves; a failed save is logged, the event stays in memory.
  void Push(sync::AgentEvent event);
  std::vector<sync::AgentEvent> Pending() const;
  // Sends the events oldest first, one at a time, until all went or one must wait; the number
  // that left the queue. Concurrent flushes take turns.
  std::size_t Flush(const std::function<Sent(const sync::AgentEvent&)>& send);

 private:
  struct Waiting {
    std::vector<sync::AgentEvent> events;
    bool saveFailing = false;
  };
  void save(Waiting& waiting) const;  // under the lock of waiting_

  const std::optional<platform::Path> file_;
  const std::size_t bound_;
  std::mutex flushMu_;                // one flush at a time; taken before waiting_'s lock, never held by Push
  common::Guarded<Waiting> waiting_;  // never held across a send
};

}  // namespace tavrin::evidence
