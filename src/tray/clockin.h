#pragma once
// The clock-in page flow: a short-lived server on 127.0.0.1:17329 whose page lists the
// business's locations; a posted choice is clocked in with the security mode the backend lists
// for that location, never the one the request names.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "common/mode.h"
#include "common/stop.h"
#include "config/config.h"
#include "platform/process.h"
#include "sync/client.h"

namespace tavrin::tray {

inline constexpr std::uint16_t ClockInPort = 17329;

// What one flow needs; the App fills it with the product's pieces.
struct ClockInEnv {
  config::Config* cfg = nullptr;              // EmployeeID and BusinessID, read per request
  tavrin::sync::Client* client = nullptr;     // the shared REST client
  platform::ProcessRunner* runner = nullptr;  // the browser and the toasts; required
  std::uint16_t port = ClockInPort;           // 0: any free port (tests)
  std::chrono::milliseconds limit = std::chrono::minutes(5);
  // Lets the success answer reach the page before the server closes.
  std::chrono::milliseconds closeDelay{500};
  // Told of each clock-in the page made: the attendance session's id and its mode.
  std::function<void(const std::string& attendanceID, const common::Mode& mode)> clockedIn;
};

// Runs one flow to its end on the calling task: at once when it cannot start (not signed in,
// port taken; a notification says so), else when the server has closed after the first
// successful clock-in, the time limit or the stop. After the first success the page's token
// clocks nobody in again.
void clockInFlow(const ClockInEnv& env, common::StopToken stop);

}  // namespace tavrin::tray