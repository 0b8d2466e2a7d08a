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
  static Error wrap(std::string prefix, Error cause) {
    Error e(std::move(prefix) + cause.message_);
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

}  // namespace common
