// What a live run tells the pages: one event, "engine://event", whose JSON
// payload says by its "type" what it reports: "status", "levels", "segment",
// "input_gap" or "network". Every payload of a run carries the run's id as
// "run_id" when the page gave one; emit_engine_event adds it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"

namespace omvi::session {

inline constexpr const char* kEngineEvent = "engine://event";
inline constexpr const char* kSessionCrashed = "Translation stopped unexpectedly.";

// Where a run's payloads go: `emit` delivers one payload under
// "engine://event" to every window (a failure to deliver is the sink's and
// is ignored); `run_id` is the runId of the run's options.
// Not an aggregate: coroutines take it by value (GCC 12 may destroy
// aggregate coroutine arguments twice).
struct EmitContext {
  EmitContext(std::function<void(const core::Json& payload)> emit = {}, std::optional<std::string> run_id = {})
      : emit(std::move(emit)), run_id(std::move(run_id)) {}
  std::function<void(const core::Json& payload)> emit;
  std::optional<std::string> run_id;
};

// Adds "run_id" when the context has one and emits. Never fails. Any thread
// but a real-time one.
void emit_engine_event(const EmitContext& context, core::Json payload);

// {"type":"status","state":state}: "connecting" and "idle".
core::Json status_payload(std::string_view state);
// {"type":"status","state":"reconnecting"|"error","message":message}.
core::Json status_payload(std::string_view state, std::string_view message);
// The error that ends a run on the service's end: "code" is present, null
// when the service gave none.
core::Json service_error_payload(std::string_view message, const std::optional<std::string>& code);
// {"type":"status","state":"live","demo":demo[,"test":test]}; "test" only
// for a translating run.
core::Json live_payload(bool demo, std::optional<bool> test);

// {"type":"levels","mic","system"[,"voice"]}; levels in 0..1, a value that
// is not finite is null. The demo run sends no "voice".
core::Json levels_payload(float mic, float system, std::optional<float> voice);

struct SegmentFields {
  std::string id;
  std::string speaker;
  std::uint64_t start_ms = 0;
  std::string source_language;
  std::string target_language;
  std::string source;
  std::string translation;
  bool final = false;
};
core::Json segment_payload(const SegmentFields& segment);

// The length of a UTF-8 text in UTF-16 code units (a character outside the
// Basic Multilingual Plane counts 2; a byte that is not UTF-8 counts 1).
std::size_t utf16_length(std::string_view text);

// How much of a translation will not change any more, in UTF-16 units: all
// of it when final; otherwise, with trailing white space cut, the part before
// its last plain space (0 without one).
std::size_t stable_chars(std::string_view translation, bool final);

// {"type":"network","state":"weak"|"ok","voice_held":holding}.
core::Json network_payload(bool weak, bool holding);

// The crash report: status "error" with kSessionCrashed and no "code".
void report_session_crash(const EmitContext& context);

}  // namespace omvi::session
