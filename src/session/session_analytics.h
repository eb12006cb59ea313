// The start and end of every translating run, reported to the anonymous usage
// analytics with the run's kind, languages and length.
//
//   "translation_started"  {mode, from, to}
//   "translation_stopped"  {mode, from, to, minutes, ended[, error]}
//
// The sender is injected: the program's is analytics::Analytics::track (in
// managed state), which drops the event when analytics is off; no_analytics()
// drops every event (tests, a shell built without analytics).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/json.h"

namespace omvi::session {

// Hands an event and its properties to the analytics sender; never waits for
// the network and never fails the caller.
using TrackEvent = std::function<void(const std::string& name, core::Json properties)>;

// A sender that drops every event.
TrackEvent no_analytics();

inline constexpr const char* kTranslationStarted = "translation_started";
inline constexpr const char* kTranslationStopped = "translation_stopped";

// What a run's events carry; made once at the start of the run.
struct SessionAnalytics {
  bool test = false;  // test mode: nothing is reported
  std::string mode;   // "call", "media", "me" or "file"
  std::string from;   // the source language, or "auto" when the service detects it
  std::string to;
  core::Clock::time_point started;
};

// `source_language` none means the service detects the language ("auto").
SessionAnalytics make_session_analytics(bool test, std::string mode, const std::optional<std::string>& source_language,
                                        std::string target_language, core::Clock::time_point started);

// A run's length in tenths of a minute: round(seconds / 6) / 10, half away
// from zero; null when not finite. Any thread.
core::Json minutes_json(double seconds);

// Adds mode, from and to (and "minutes" for every event but the start), then
// the caller's properties (replacing keys of the same name; ignored unless an
// object), and hands the event to `track`. Session loop's task.
void track_session_event(const SessionAnalytics& run, std::string_view event, const core::Json& properties,
                         const TrackEvent& track, const core::Clock& clock);

}  // namespace omvi::session
