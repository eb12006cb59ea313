// The analytics commands of the pages: analytics_enabled,
// set_analytics_enabled and track_event, on the analytics::Analytics in
// managed state (without it: enabled, and nothing happens).
#pragma once

#include "shell/command_table.h"

namespace omvi::shell {

// Main thread; never wait on the network.
CommandOutcome cmd_analytics_enabled(CommandCall& call);
CommandOutcome cmd_set_analytics_enabled(CommandCall& call);
CommandOutcome cmd_track_event(CommandCall& call);

// The setup hook's analytics step: reads and rewrites "analytics.json",
// publishes the record, then reads the stored sign-in off the main thread and
// sends the start events with its user. Main thread.
void start_analytics(desktop::Desktop& app);

}  // namespace omvi::shell
