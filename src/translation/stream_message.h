// The text messages of the translation stream: the service's JSON events as
// the client reads them (with the defaults for missing or ill-typed
// members) and the client's two control texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "translation/api_error.h"

namespace omvi::translation {

namespace message {
struct Ready {
  bool operator==(const Ready&) const = default;
};
struct Transcript {
  std::string item_id;
  std::string text;
  bool translated = false;  // "transcript.translated" (true) or "transcript.source"
  bool final = false;
  bool operator==(const Transcript&) const = default;
};
struct Lag {
  std::uint64_t input_buffered_ms = 0;
  std::uint64_t output_buffered_ms = 0;
  bool operator==(const Lag&) const = default;
};
struct Discontinuity {
  std::uint64_t first_sequence = 0;
  std::uint64_t last_sequence = 0;
  bool operator==(const Discontinuity&) const = default;
};
struct MinutesLow {
  double minutes_left = 0.0;
  bool operator==(const MinutesLow&) const = default;
};
struct Reconnect {
  std::string resume_token;
  std::uint64_t next_sequence = 0;
  bool operator==(const Reconnect&) const = default;
};
struct Error {
  ApiError error;
  bool operator==(const Error&) const = default;
};
struct Ended {
  std::string reason = "unknown";
  std::uint64_t input_audio_ms = 0;
  std::uint64_t output_audio_ms = 0;
  bool operator==(const Ended&) const = default;
};
}  // namespace message

using ServiceMessage = std::variant<message::Ready, message::Transcript, message::Lag, message::Discontinuity,
                                    message::MinutesLow, message::Reconnect, message::Error, message::Ended>;

// Reads one service event. Nothing for a value that is not an object, has no
// string "type", names an unknown type (compared exactly), or is a
// transcript without a string "item_id" or a reconnect without a string
// "resume_token" and an unsigned "next_sequence". Any thread.
std::optional<ServiceMessage> parse_service_message(const nlohmann::json& value);

// The same for raw text; text the strict reader refuses (see
// read_service_json: bad syntax, a repeated key, too deep) gives nothing.
std::optional<ServiceMessage> parse_service_text(std::string_view text);

enum class ControlWord { finish, cancel };

// {"type":"finish"} or {"type":"cancel"}, compact.
std::string control_text(ControlWord word);
std::optional<ControlWord> control_word_from(std::string_view word);

}  // namespace omvi::translation
