#pragma once
// The overlay's script, inside the package and its tests.
#include <string>

#include "focus/overlay.h"
#include "platform/process.h"

namespace tavrin::focus {

// The script and the command that show the overlay; pure.
std::string overlayScript(const OverlayLook& look);
platform::Command overlayCommand(const OverlayLook& look);

}  // namespace tavrin::focus