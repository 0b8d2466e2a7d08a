#pragma once
// The access token at start: the stored one when the backend accepts it, else a refreshed
// one, else one from the browser sign-in page.
#include <optional>
#include <string>

#include "auth/login.h"
#include "config/config.h"
#include "platform/process.h"

namespace startup {

// Nothing when sign-in fails; the caller then ends the process with status 1.
// `toasts` starts the notification processes.
std::optional<std::string> obtainAccessToken(const config::Config& cfg,
                                             const auth::LoginEnv& login = auth::LoginEnv::system(),
                                             platform::ProcessRunner& toasts = platform::systemRunner());

}  // namespace startup
