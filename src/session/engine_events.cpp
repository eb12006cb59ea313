/*
 * Builds the JSON payloads of a live run and hands them to the run's sink. The builders only shape
 * data and keep nothing between calls; emit_engine_event is the step that adds the run id and
 * calls the sink. The more specific status payloads start from status_payload and add their keys
 * to it. A segment's stable part is worked out here from its text: trailing white space is cut,
 * the last plain space is found, and the rest is measured in UTF-16 units.
 */
#include "session/engine_events.h"

#include <cmath>

#include "audio/check/audio_check.h"

namespace omvi::session {
namespace {

// Unicode white space as the end of a translation may hold it.
std::size_t trailing_space_start(std::string_view s) {
  std::size_t end = s.size();
  // Walks back from the end, one white-space character per round, so mixed endings such as a
  // space, a tab and a no-break space are cut together.
  while (end > 0) {
    const unsigned char c = static_cast<unsigned char>(s[end - 1]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0d)) {
      --end;
      continue;
    }
    // Multi-byte white space: U+0085, U+00A0, U+1680, U+2000..U+200A,
    // U+2028, U+2029, U+202F, U+205F, U+3000.
    if (end >= 2) {
      const auto a = static_cast<unsigned char>(s[end - 2]);
      if (a == 0xc2 && (c == 0x85 || c == 0xa0)) {
        end -= 2;
        continue;
      }
    }
    if (end >= 3) {
      const auto a = static_cast<unsigned char>(s[end - 3]);
      const auto b = static_cast<unsigned char>(s[end - 2]);
      // Compares the last three bytes with the encoded forms; U+3000, for example, is e3 80 80 and
      // moves `end` back by 3.
      const bool ws = (a == 0xe1 && b == 0x9a && c == 0x80) || (a == 0xe2 && b == 0x80 && (c <= 0x8a || c == 0xa8 || c == 0xa9 || c == 0xaf)) ||
                      (a == 0xe2 && b == 0x81 && c == 0x9f) || (a == 0xe3 && b == 0x80 && c == 0x80);
      if (ws) {
        end -= 3;
        continue;
      }
    }
    break;
  }
  return end;
}

}  // namespace

void emit_engine_event(const EmitContext& context, core::Json payload) {
  // `payload` is this function's own copy, so the caller's object does not get the key.
  if (context.run_id) payload["run_id"] = *context.run_id;
  if (!context.emit) return;
  try {
    context.emit(payload);
  } catch (...) {
    // A payload that cannot be delivered is dropped; the run goes on.
  }
}

core::Json status_payload(std::string_view state) {
  core::Json out = core::Json::object();
  out["type"] = "status";
  out["state"] = std::string(state);
  return out;
}

core::Json status_payload(std::string_view state, std::string_view message) {
  core::Json out = status_payload(state);
  out["message"] = std::string(message);
  return out;
}

core::Json service_error_payload(std::string_view message, const std::optional<std::string>& code) {
  core::Json out = status_payload("error", message);
  out["code"] = code ? core::Json(*code) : core::Json(nullptr);
  return out;
}

core::Json live_payload(bool demo, std::optional<bool> test) {
  core::Json out = status_payload("live");
  out["demo"] = demo;
  if (test) out["test"] = *test;
  return out;
}

core::Json levels_payload(float mic, float system, std::optional<float> voice) {
  core::Json out = audio::check::levels_payload(mic, system);
  if (voice) out["voice"] = std::isfinite(*voice) ? core::Json(*voice) : core::Json(nullptr);
  return out;
}

core::Json segment_payload(const SegmentFields& s) {
  core::Json out = core::Json::object();
  out["type"] = "segment";
  out["id"] = s.id;
  out["speaker"] = s.speaker;
  out["start_ms"] = s.start_ms;
  out["source_language"] = s.source_language;
  out["target_language"] = s.target_language;
  out["source"] = s.source;
  out["translation"] = s.translation;
  out["stable_chars"] = stable_chars(s.translation, s.final);
  out["final"] = s.final;
  return out;
}

std::size_t utf16_length(std::string_view text) {
  std::size_t units = 0;
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t len = 1;
    if (c >= 0xf0 && c <= 0xf4) {
      len = 4;
    } else if (c >= 0xe0) {
      len = 3;
    } else if (c >= 0xc2 && c < 0xe0) {
      len = 2;
    }
    // A sequence is whole when it fits in the text and its later bytes are all continuation bytes
    // (10xxxxxx).
    bool whole = i + len <= text.size();
    for (std::size_t k = 1; whole && k < len; ++k) whole = (static_cast<unsigned char>(text[i + k]) & 0xc0) == 0x80;
    // Steps over one byte only, so a valid character right after a broken one is still read as
    // such: c3 followed by "a" counts 1 + 1.
    if (!whole) {
      units += 1;
      i += 1;
      continue;
    }
    // Four-byte characters need a surrogate pair in UTF-16.
    units += len == 4 ? 2 : 1;
    i += len;
  }
  return units;
}

std::size_t stable_chars(std::string_view translation, bool final) {
  if (final) return utf16_length(translation);
  const std::string_view kept = translation.substr(0, trailing_space_start(translation));
  // The last word may still change, so it is left out: "one two" with trailing blanks is cut to
  // "one two", the space is at 3, and 3 units are stable.
  const auto space = kept.rfind(' ');
  if (space == std::string_view::npos) return 0;
  return utf16_length(kept.substr(0, space));
}

core::Json network_payload(bool weak, bool holding) {
  core::Json out = core::Json::object();
  out["type"] = "network";
  out["state"] = weak ? "weak" : "ok";
  out["voice_held"] = holding;
  return out;
}

void report_session_crash(const EmitContext& context) {
  emit_engine_event(context, status_payload("error", kSessionCrashed));
}

}  // namespace omvi::session
