/*
 * Turns the service's JSON events into typed messages and the client's control words into JSON
 * text. Raw text passes through the strict reader first and then through the same function that
 * takes parsed values, so both entries follow one set of rules. The small member readers report a
 * missing member and an ill-typed one alike, and each event then decides whether to put a default
 * there or to refuse the whole message. Nothing here keeps state.
 */
#include "translation/stream_message.h"

#include <nlohmann/json.hpp>

#include "translation/service_json.h"

namespace omvi::translation {
namespace {

using nlohmann::json;

// A non-negative integer that fits 64 bits; anything else counts as missing.
std::optional<std::uint64_t> unsigned_member(const json& v, const char* name) {
  auto it = v.find(name);
  if (it == v.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  // Reached by values the library stores as signed. A negative such as -5 falls through to
  // nothing, and so does a fraction such as 12.5, which is no integer.
  if (it->is_number_integer()) {
    auto n = it->get<std::int64_t>();
    if (n >= 0) return static_cast<std::uint64_t>(n);
  }
  return std::nullopt;
}

std::optional<std::string> string_member(const json& v, const char* name) {
  auto it = v.find(name);
  if (it == v.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool bool_member(const json& v, const char* name) {
  auto it = v.find(name);
  return it != v.end() && it->is_boolean() && it->get<bool>();
}

// Without an item id the event is refused, while a missing text still gives a message with an
// empty one.
std::optional<ServiceMessage> transcript(const json& v, bool translated) {
  auto item_id = string_member(v, "item_id");
  if (!item_id) return std::nullopt;
  return message::Transcript{*item_id, string_member(v, "text").value_or(""), translated, bool_member(v, "final")};
}

}  // namespace

std::optional<ServiceMessage> parse_service_message(const json& v) {
  if (!v.is_object()) return std::nullopt;
  auto type = string_member(v, "type");
  if (!type) return std::nullopt;
  const std::string& t = *type;
  if (t == "ready") return message::Ready{};
  if (t == "transcript.source") return transcript(v, false);
  if (t == "transcript.translated") return transcript(v, true);
  if (t == "lag") {
    return message::Lag{unsigned_member(v, "input_buffered_ms").value_or(0),
                        unsigned_member(v, "output_buffered_ms").value_or(0)};
  }
  if (t == "discontinuity") {
    return message::Discontinuity{unsigned_member(v, "first_sequence").value_or(0),
                                  unsigned_member(v, "last_sequence").value_or(0)};
  }
  if (t == "minutes_low") {
    // Any JSON number is taken, whole or negative, so -3 gives -3.0 and the string "2" gives 0.0.
    auto it = v.find("minutes_left");
    return message::MinutesLow{it != v.end() && it->is_number() ? it->get<double>() : 0.0};
  }
  if (t == "reconnect") {
    auto token = string_member(v, "resume_token");
    auto next = unsigned_member(v, "next_sequence");
    if (!token || !next) return std::nullopt;
    return message::Reconnect{*token, *next};
  }
  // The whole event goes to the error parser, not just an inner member.
  if (t == "error") return message::Error{parse_api_error(v)};
  if (t == "ended") {
    message::Ended e;
    e.reason = string_member(v, "reason").value_or("unknown");
    // A "usage" that is not an object leaves both counts at the struct's zeros.
    if (auto it = v.find("usage"); it != v.end() && it->is_object()) {
      e.input_audio_ms = unsigned_member(*it, "input_audio_ms").value_or(0);
      e.output_audio_ms = unsigned_member(*it, "output_audio_ms").value_or(0);
    }
    return e;
  }
  return std::nullopt;
}

std::optional<ServiceMessage> parse_service_text(std::string_view text) {
  auto v = read_service_json(text);
  if (!v) return std::nullopt;
  return parse_service_message(*v);
}

std::string control_text(ControlWord word) {
  return json{{"type", word == ControlWord::finish ? "finish" : "cancel"}}.dump();
}

std::optional<ControlWord> control_word_from(std::string_view word) {
  if (word == "finish") return ControlWord::finish;
  if (word == "cancel") return ControlWord::cancel;
  return std::nullopt;
}

}  // namespace omvi::translation
