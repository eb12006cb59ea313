/*
 * Turns capture failures into a kind plus, for the two initialisation kinds, a message, and gives
 * each a name and a display text. The factories compute the kind from the source value, so they
 * depend on the enum's numbering and on Mic being 0 and Speaker 1.
 */
#include "audio/capture/capture_error.h"

namespace omvi::audio::capture {

CaptureError::CaptureError(CaptureErrorKind kind, std::string message) : kind_(kind) {
  // Reads `kind_`, already set by the initialiser. Dropping the message elsewhere lets errors of
  // such a kind compare equal whatever text was passed.
  if (has_message()) message_ = std::move(message);
}

bool CaptureError::has_message() const {
  return kind_ == CaptureErrorKind::MicInitFailed || kind_ == CaptureErrorKind::SpeakerInitFailed;
}

std::optional<CaptureError> CaptureError::from_code(std::uint8_t code, std::string message) {
  // Checked before the cast, so no error holds a number without a kind.
  if (code > 9) return std::nullopt;
  return CaptureError(static_cast<CaptureErrorKind>(code), std::move(message));
}

CaptureError CaptureError::init_failed(CaptureSource source, std::string message) {
  // Mic gives 3 and Speaker 3 + 2 = 5; 4 is the speaker's stream setup.
  return CaptureError(static_cast<CaptureErrorKind>(3 + 2 * static_cast<int>(source)), std::move(message));
}
CaptureError CaptureError::resample_failed(CaptureSource source) {
  // 6 is even, so or-ing in the source gives 6 or 7.
  return CaptureError(static_cast<CaptureErrorKind>(6 | static_cast<int>(source)));
}
CaptureError CaptureError::stream_ended(CaptureSource source) {
  return CaptureError(static_cast<CaptureErrorKind>(8 | static_cast<int>(source)));
}

const char* CaptureError::kind_name() const {
  switch (kind_) {
    case CaptureErrorKind::NoInputDevice: return "no_input_device";
    case CaptureErrorKind::MicOpenFailed: return "mic_open_failed";
    case CaptureErrorKind::MicStreamSetupFailed: return "mic_stream_setup_failed";
    case CaptureErrorKind::MicInitFailed: return "mic_init_failed";
    case CaptureErrorKind::SpeakerStreamSetupFailed: return "speaker_stream_setup_failed";
    case CaptureErrorKind::SpeakerInitFailed: return "speaker_init_failed";
    case CaptureErrorKind::MicResampleFailed: return "mic_resample_failed";
    case CaptureErrorKind::SpeakerResampleFailed: return "speaker_resample_failed";
    case CaptureErrorKind::MicStreamEnded: return "mic_stream_ended";
    case CaptureErrorKind::SpeakerStreamEnded: return "speaker_stream_ended";
  }
  // The switch has no default, so compiler warnings can point out a new kind without a name.
  return "unknown";
}

std::string CaptureError::text() const {
  switch (kind_) {
    case CaptureErrorKind::NoInputDevice: return "no input device found";
    case CaptureErrorKind::MicInitFailed: return "microphone capture initialization failed: " + message_;
    case CaptureErrorKind::SpeakerInitFailed: return "system audio capture initialization failed: " + message_;
    default: return kind_name();
  }
}

}  // namespace omvi::audio::capture
