// The binary frames the translation service sends: whatever arrives either
// decodes to a frame that encodes back to the same bytes, or is refused.
#include "tests/fuzz/fuzz_check.h"
#include "translation/audio_frame.h"

#include <algorithm>

using namespace omvi::translation;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto bytes = omvi::fuzz::as_bytes(data, size);
  const bool valid = is_audio_frame(bytes);
  const auto frame = decode_audio_frame(bytes);
  OMVI_FUZZ_CHECK(valid == frame.has_value());
  const auto samples = frame_samples(bytes);
  OMVI_FUZZ_CHECK(samples.size() == (size < kFrameHeaderBytes ? 0 : (size - kFrameHeaderBytes) / 2));
  if (size >= 8) (void)frame_sequence(bytes);
  if (frame) {
    OMVI_FUZZ_CHECK(frame_sequence(bytes) == frame->sequence);
    const auto again = encode_audio_frame(frame->sequence, frame->samples);
    OMVI_FUZZ_CHECK(again.size() == size && std::equal(again.begin(), again.end(), data));
  }
  return 0;
}
