#pragma once
// The project's own kinds of failure, as std::error_code values of one small category. OS
// numbers stay in std::system_category() (errno on POSIX, GetLastError on Windows); numbers of
// libraries that are neither (curl's) are mapped to these kinds by their caller, never passed on.
#include <cerrno>
#include <string>
#include <system_error>
#include <type_traits>

namespace tavrin::common {

enum class errc {
  exit_status = 1,  // a program ran and ended with a non-zero status (the status is in the message)
  not_found,        // what was asked for does not exist
  timed_out,        // the time limit ran out before an answer
  refused,          // the backend answered, but not with what was asked for
  no_answer,        // nothing answered at all: no connection, name not resolved
  transfer_failed,  // an exchange broke for another reason (a library's own failure)
  unauthorized,     // the backend refused the credentials that the request carried (status 401)
  changed,          // another program changed the file between its read and its replacement
};

class ErrorCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "tavrin"; }
  std::string message(int value) const override {
    switch (static_cast<errc>(value)) {
      case errc::exit_status:
        return "exit status";
      case errc::not_found:
        return "not found";
      case errc::timed_out:
        return "timed out";
      case errc::refused:
        return "refused by the backend";
      case errc::no_answer:
        return "no answer";
      case errc::transfer_failed:
        return "transfer failed";
      case errc::unauthorized:
        return "unauthorized";
      case errc::changed:
        return "changed by another program meanwhile";
    }
    return "unknown error " + std::to_string(value);
  }

  // "Not found" is also a condition that the OS's own numbers for a missing file or credential
  // meet, so `code == notFound()` holds for either. The OS keeps its numbers (its text, its
  // category); only this comparison knows them. Windows numbers are spelled out here because
  // windows.h stays in the platform layer: ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND, ERROR_NOT_FOUND.
  bool equivalent(const std::error_code& code, int condition) const noexcept override {
    if (code.category() == *this) return code.value() == condition;
    if (condition != static_cast<int>(errc::not_found)) return false;
    if (code.category() == std::generic_category()) return code.value() == ENOENT;
    if (code.category() != std::system_category()) return false;
#ifdef _WIN32
    return code.value() == 2 || code.value() == 3 || code.value() == 1168;
#else
    return code.value() == ENOENT;
#endif
  }
};

// One instance for the whole program (an inline function's static is shared by every unit).
inline const std::error_category& category() {
  static const ErrorCategory instance;
  return instance;
}

inline std::error_code make_error_code(errc e) { return {static_cast<int>(e), category()}; }

// The condition "not found": compare a code with it (code == notFound()), which asks
// ErrorCategory::equivalent above, rather than with errc::not_found, which matches only itself.
inline std::error_condition notFound() { return {static_cast<int>(errc::not_found), category()}; }

inline bool isNotFound(const std::error_code& code) { return code == notFound(); }

}  // namespace tavrin::common
template <>
struct std::is_error_code_enum<tavrin::common::errc> : std::true_type {};
