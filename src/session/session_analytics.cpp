/*
 * Builds the properties of a run's analytics events and hands them to an injected sender. The
 * facts shared by a run's events are fixed once at its start, and later events measure their
 * length from that start, so both times must come from the same clock.
 */
#include "session/session_analytics.h"

#include <chrono>
#include <cmath>

namespace omvi::session {

TrackEvent no_analytics() {
  return [](const std::string&, core::Json) {};
}

SessionAnalytics make_session_analytics(bool test, std::string mode, const std::optional<std::string>& source_language,
                                        std::string target_language, core::Clock::time_point started) {
  return SessionAnalytics{test, std::move(mode), source_language.value_or("auto"), std::move(target_language),
                          started};
}

core::Json minutes_json(double seconds) {
  // For example, 95 s / 6 is 15.83, which rounds to 16 tenths and gives 1.6.
  const double minutes = std::round(seconds / 6.0) / 10.0;
  if (!std::isfinite(minutes)) return nullptr;
  return minutes;
}

void track_session_event(const SessionAnalytics& run, std::string_view event, const core::Json& properties,
                         const TrackEvent& track, const core::Clock& clock) {
  // Calling an empty std::function would throw, so a missing sender ends here too.
  if (run.test || !track) return;
  core::Json props = core::Json::object();
  props["mode"] = run.mode;
  props["from"] = run.from;
  props["to"] = run.to;
  if (event != kTranslationStarted) {
    const auto elapsed = clock.now() - run.started;
    const double seconds =
        elapsed.count() < 0 ? 0.0 : std::chrono::duration<double>(elapsed).count();
    props["minutes"] = minutes_json(seconds);
  }
  if (properties.is_object()) {
    for (const auto& [key, value] : properties.items()) props[key] = value;
  }
  track(std::string(event), std::move(props));
}

}  // namespace omvi::session
