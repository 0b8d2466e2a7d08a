#include "platform/tray.h"

#include "platform/tray_double.h"

namespace tavrin::platform {

// There is no notification area to reach here; the recording double stands in.
std::unique_ptr<TrayKit> newSystemTray() { return std::make_unique<RecordingTray>(); }

}  // namespace tavrin::platform