#pragma once
// The mode manager's overlays and monitors are the shared task owner's tasks.
#include "common/tasks.h"

namespace tavrin::focus {

using Task = common::Task;

}  // namespace tavrin::focus
