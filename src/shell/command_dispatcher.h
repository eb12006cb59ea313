// Hands every command of the pages to its body: synchronous commands run at
// once on the main thread, asynchronous ones on the task runner. Every request
// it takes is answered exactly once.
#pragma once

#include "desktop/desktop.h"

namespace omvi::shell {

// Main thread. Returns false, leaving the request untouched, when the name is
// not one of the 86 commands (compared byte for byte); the desktop layer then
// rejects it with "Command NAME not found".
bool dispatch_command(desktop::Desktop& app, desktop::CommandRequest&& request);

}  // namespace omvi::shell
