#pragma once
// Failures as values: a message and, for wrapping errors, the cause it came from.
#include <expected>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

#include "common/errc.h"

namespace tavrin::common {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, std::error_code code = {}) : message_(std::move(message)), code_(code) {}

  // "prefix" + cause's message, keeping the cause reachable (the %w of the log formats).
  static Error wrap(std::string prefix, Error cause, std::error_code code = {}) {
    Error e(std::move(prefix) + cause.message_, code);
    e.cause_ = std::make_shared<const Error>(std::move(cause));
    return e;
  }

  const std::string& message() const { return message_; }
  const Error* cause() const { return cause_.get(); }
  // What kind of failure this link is, to tell kinds apart (false: none): an OS number in
  // std::system_category(), or one of the project's own (common::errc, common::category()).
  std::error_code code() const { return code_; }
  // The innermost error of the chain.
  const Error& root() const { return cause_ ? cause_->root() : *this; }

 private:
  std::string message_;
  std::error_code code_;
  std::shared_ptr<const Error> cause_;
};

// std::expected that may not be dropped unread: discarding a returned Result is a compiler
// warning (an alias template cannot carry [[nodiscard]]).
template <class T = void>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using Base = std::expected<T, Error>;
  using Base::Base;
  Result() = default;
  // A plain std::expected of the same kind (an inherited constructor may not take its own base).
  Result(Base b) : Base(std::move(b)) {}
};

inline std::unexpected<Error> fail(std::string message) { return std::unexpected(Error(std::move(message))); }
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }

// Marks a failure where nothing answered at all (no connection, name not resolved, time-out):
// callers may try again later, where an answer that refused would only be refused again.
// The project's own code, so it cannot meet a system error number further down the chain.
inline constexpr errc NoAnswerCode = errc::no_answer;

// The transport failure as it was (same message, kept as the cause), marked as no answer.
inline Error noAnswer(Error cause) { return Error::wrap("", std::move(cause), NoAnswerCode); }

// True when some link of the chain is marked as no answer.
inline bool isUnreachable(const Error& e) {
  for (const Error* link = &e; link; link = link->cause())
    if (link->code() == NoAnswerCode) return true;
  return false;
}

}  // namespace tavrin::common