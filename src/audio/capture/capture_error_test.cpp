/*
 * Pins down the numbers, names and texts of the capture errors, which others may rely on. One
 * table takes each kind through the constructor, the accessors and from_code(); the second test
 * checks that the factories reach the right kind for both sources.
 */
#include "audio/capture/capture_error.h"

#include <gtest/gtest.h>

namespace omvi::audio::capture {
namespace {

TEST(CaptureErrorTest, KindsNamesAndTexts) {
  struct Row {
    CaptureErrorKind kind;
    int code;
    const char* name;
    const char* text;
  };
  // The codes are written out rather than cast from the enum, so renumbering a kind fails here.
  const Row rows[] = {
      {CaptureErrorKind::NoInputDevice, 0, "no_input_device", "no input device found"},
      {CaptureErrorKind::MicOpenFailed, 1, "mic_open_failed", "mic_open_failed"},
      {CaptureErrorKind::MicStreamSetupFailed, 2, "mic_stream_setup_failed", "mic_stream_setup_failed"},
      {CaptureErrorKind::MicInitFailed, 3, "mic_init_failed", "microphone capture initialization failed: boom"},
      {CaptureErrorKind::SpeakerStreamSetupFailed, 4, "speaker_stream_setup_failed", "speaker_stream_setup_failed"},
      {CaptureErrorKind::SpeakerInitFailed, 5, "speaker_init_failed", "system audio capture initialization failed: boom"},
      {CaptureErrorKind::MicResampleFailed, 6, "mic_resample_failed", "mic_resample_failed"},
      {CaptureErrorKind::SpeakerResampleFailed, 7, "speaker_resample_failed", "speaker_resample_failed"},
      {CaptureErrorKind::MicStreamEnded, 8, "mic_stream_ended", "mic_stream_ended"},
      {CaptureErrorKind::SpeakerStreamEnded, 9, "speaker_stream_ended", "speaker_stream_ended"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row gets the same message, so the rows whose text lacks "boom" show that it was
    // dropped.
    CaptureError e(row.kind, "boom");
    EXPECT_EQ(e.code(), row.code);
    EXPECT_STREQ(e.kind_name(), row.name);
    EXPECT_EQ(e.text(), row.text);
    auto back = CaptureError::from_code(static_cast<std::uint8_t>(row.code), "boom");
    ASSERT_TRUE(back);
    // Equality covers kind and message, so both ways of making an error must keep or drop the text
    // alike.
    EXPECT_EQ(*back, e);
    // Only the two initialisation kinds carry their message.
    EXPECT_EQ(e.message().empty(), !e.has_message());
  }
  // 10 is the first number past the last kind.
  EXPECT_FALSE(CaptureError::from_code(10));
}

TEST(CaptureErrorTest, SourceKindsFollowTheSourceValue) {
  EXPECT_EQ(CaptureError::init_failed(CaptureSource::Mic, "retry requested").text(),
            "microphone capture initialization failed: retry requested");
  EXPECT_EQ(CaptureError::init_failed(CaptureSource::Speaker, "retry requested").text(),
            "system audio capture initialization failed: retry requested");
  // Here the sum matters: 3 + 2 * 1 is 5, while or-ing 3 with 1 would stay at 3, the microphone's
  // kind.
  EXPECT_EQ(CaptureError::init_failed(CaptureSource::Speaker, "x").code(), 5);
  EXPECT_EQ(CaptureError::resample_failed(CaptureSource::Mic).code(), 6);
  EXPECT_EQ(CaptureError::resample_failed(CaptureSource::Speaker).code(), 7);
  EXPECT_EQ(CaptureError::stream_ended(CaptureSource::Mic).code(), 8);
  EXPECT_EQ(CaptureError::stream_ended(CaptureSource::Speaker).code(), 9);
  // Source names are capitalised, unlike the snake_case kind names.
  EXPECT_STREQ(capture_source_name(CaptureSource::Mic), "Mic");
  EXPECT_STREQ(capture_source_name(CaptureSource::Speaker), "Speaker");
}

}  // namespace
}  // namespace omvi::audio::capture
