#pragma once
// The clock-in page flow: a short-lived server on 127.0.0.1:17329 whose page lists the
// business's locations; a posted choice is clocked in with the security mode the backend lists
// for that location, never the one the request names.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "common/mode.h"
#include "config/config.h"
#include "platform/process.h"
#include "sync/client.h"

namespace tavrin::tray {

inline constexpr std::uint16_t ClockInPort = 17329;

// What one flow needs; the App fills it with the product's pieces.
struct ClockInEnv {
  config::Config* cfg = nullptr;              // EmployeeID and BusinessID, read per request
  tavrin::sync::Client* client = nullptr;     // the shared REST client
  platform::ProcessRunner* runner = nullptr;  // the browser and the toasts
  std::uint16_t port = ClockInPort;           // 0: any free port (tests)
  std::chrono::milliseconds limit = std::chrono::minutes(5);
  // Lets the success answer reach the page before the server closes.
  std::chrono::milliseconds closeDelay{500};
  // Told of each clock-in the page made: the attendance session's id and its mode.
  std::function<void(const std::string& attendanceID, const common::Mode& mode)> clockedIn;
};

// Opens the address in the default browser ("rundll32" "url.dll,FileProtocolHandler" address)
// and returns at once; a failure to start is ignored.
void openURL(const std::string& url, platform::ProcessRunner& runner);

// Runs one flow to its end on the calling task: at once when it cannot start (not signed in,
// port taken; a notification says so), else when the server has closed after the first
// successful clock-in or the time limit.
void clockInFlow(const ClockInEnv& env);

}  // namespace tavrin::tray