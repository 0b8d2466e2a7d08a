#pragma once
// Failures as values: a message and, for wrapping errors, the cause it came from.
#include <expected>
#include <memory>
#include <string>
#include <utility>

namespace common {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, int code = 0) : message_(std::move(message)), code_(code) {}

  // "prefix" + cause's message, keeping the cause reachable (the %w of the log formats).
  static Error wrap(std::string prefix, Error cause, int code = 0) {
    Error e(std::move(prefix) + cause.message_, code);
    e.cause_ = std::make_shared<const Error>(std::move(cause));
    return e;
  }

  const std::string& message() const { return message_; }
  const Error* cause() const { return cause_.get(); }
  // A package-defined number that lets callers tell kinds of failure apart (0: none).
  int code() const { return code_; }
  // The innermost error of the chain.
  const Error& root() const { return cause_ ? cause_->root() : *this; }

 private:
  std::string message_;
  int code_ = 0;
  std::shared_ptr<const Error> cause_;
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) { return std::unexpected(Error(std::move(message))); }
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }

// Marks a failure where nothing answered at all (no connection, name not resolved, time-out):
// callers may try again later, where an answer that refused would only be refused again.
// Negative, so it cannot meet a system error number further down the chain.
inline constexpr int NoAnswerCode = -100;

// The transport failure as it was (same message, kept as the cause), marked as no answer.
inline Error noAnswer(Error cause) { return Error::wrap("", std::move(cause), NoAnswerCode); }

// True when some link of the chain is marked as no answer.
inline bool isUnreachable(const Error& e) {
  for (const Error* link = &e; link; link = link->cause())
    if (link->code() == NoAnswerCode) return true;
  return false;
}

}  // namespace common
