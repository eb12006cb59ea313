#include "shell/analytics_commands.h"

#include "account/stored_session.h"
#include "analytics/analytics.h"
#include "core/app_paths.h"
#include "core/wall_clock.h"

namespace omvi::shell {
namespace {
using json = desktop::Json;
}

CommandOutcome cmd_analytics_enabled(CommandCall& call) {
  auto a = call.app.states().try_get<analytics::Analytics>();
  return json(!a || a->enabled());
}

CommandOutcome cmd_set_analytics_enabled(CommandCall& call) {
  if (auto a = call.app.states().try_get<analytics::Analytics>()) a->set_enabled(call.args["on"].get<bool>());
  return json(nullptr);
}

CommandOutcome cmd_track_event(CommandCall& call) {
  if (auto a = call.app.states().try_get<analytics::Analytics>()) {
    const auto it = call.args.find("properties");
    const json* properties = it != call.args.end() ? &*it : nullptr;
    a->track_page_event(call.args["event"].get_ref<const std::string&>(), properties);
  }
  return json(nullptr);
}

void start_analytics(desktop::Desktop& app) {
  auto a = app.states().try_get<analytics::Analytics>();
  if (!a) return;
  std::optional<std::filesystem::path> path;
  if (auto paths = core::app_paths()) path = paths->config_dir / analytics::kSettingsFileName;
  auto events = a->start(std::move(path));
  auto services = app.states().try_get<CommandServices>();
  auto credentials = services ? services->credentials : nullptr;
  // The keyring may take seconds: the stored user is read on the blocking
  // pool, and the start events leave once it is known.
  auto send = [a, credentials, events = std::move(events)] {
    std::optional<std::string> user;
    if (credentials)
      if (auto stored = account::load_stored_session(*credentials, core::system_wall_clock())) user = stored->user_id;
    a->send_start_events(std::move(user), events);
  };
  // Without a runner the program is ending: the start events are dropped.
  if (services && services->runner) (void)services->runner->spawn("analytics start", std::move(send));
}

}  // namespace omvi::shell
