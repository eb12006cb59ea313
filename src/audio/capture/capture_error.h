// The capture engine's errors: ten kinds with fixed numbers, snake_case names
// and display texts. The numbers are a contract: end and resampling kinds of a
// source are the microphone kinds or-ed with the source value, and the
// initialisation kinds are 3 + 2 × source value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "audio/capture/capture_source.h"

namespace omvi::audio::capture {

enum class CaptureErrorKind : std::uint8_t {
  NoInputDevice = 0,
  MicOpenFailed = 1,
  MicStreamSetupFailed = 2,
  MicInitFailed = 3,
  SpeakerStreamSetupFailed = 4,
  SpeakerInitFailed = 5,
  MicResampleFailed = 6,
  SpeakerResampleFailed = 7,
  MicStreamEnded = 8,
  SpeakerStreamEnded = 9,
};

class CaptureError {
 public:
  CaptureError() = default;
  // `message` is kept only for the two kinds that carry one.
  explicit CaptureError(CaptureErrorKind kind, std::string message = {});
  // The kind with this number, or none for a number outside 0..9.
  static std::optional<CaptureError> from_code(std::uint8_t code, std::string message = {});

  static CaptureError init_failed(CaptureSource source, std::string message);
  static CaptureError resample_failed(CaptureSource source);
  static CaptureError stream_ended(CaptureSource source);

  CaptureErrorKind kind() const { return kind_; }
  std::uint8_t code() const { return static_cast<std::uint8_t>(kind_); }
  const std::string& message() const { return message_; }
  bool has_message() const;

  // "no_input_device", "mic_init_failed", ...
  const char* kind_name() const;
  // What a consumer shows: "no input device found", "mic_open_failed",
  // "microphone capture initialization failed: <message>", ...
  std::string text() const;

  friend bool operator==(const CaptureError&, const CaptureError&) = default;

 private:
  CaptureErrorKind kind_ = CaptureErrorKind::NoInputDevice;
  std::string message_;
};

}  // namespace omvi::audio::capture
