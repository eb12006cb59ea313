// WAV files a user hands to the offline tools and file runs. An accepted file
// has a usable layout and writes back (float or 16-bit) to a file that reads
// the same.
#include "audio/common/wav_file.h"
#include "tests/fuzz/fuzz_check.h"

#include <algorithm>
#include <cmath>
#include <cstring>

using namespace omvi::audio::common;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto wav = parse_wav(omvi::fuzz::as_bytes(data, size));
  if (!wav) return 0;
  OMVI_FUZZ_CHECK(wav->num_channels > 0 && wav->sample_rate_hz > 0 && wav->sample_rate_hz <= 768'000);
  OMVI_FUZZ_CHECK(wav->samples.size() % std::size_t(wav->num_channels) == 0);
  OMVI_FUZZ_CHECK(downmix_to_mono(*wav).size() == wav->num_frames());

  const auto as_float = parse_wav(encode_wav(wav->samples, wav->num_channels, wav->sample_rate_hz, WavSampleFormat::float32));
  OMVI_FUZZ_CHECK(as_float.has_value());
  OMVI_FUZZ_CHECK(as_float->num_channels == wav->num_channels && as_float->sample_rate_hz == wav->sample_rate_hz);
  OMVI_FUZZ_CHECK(as_float->samples.size() == wav->samples.size());
  OMVI_FUZZ_CHECK(wav->samples.empty() ||
                  std::memcmp(as_float->samples.data(), wav->samples.data(), wav->samples.size() * sizeof(float)) == 0);

  const auto as_pcm = parse_wav(encode_wav(wav->samples, wav->num_channels, wav->sample_rate_hz, WavSampleFormat::pcm16));
  OMVI_FUZZ_CHECK(as_pcm.has_value() && as_pcm->samples.size() == wav->samples.size());
  for (std::size_t i = 0; i < wav->samples.size(); ++i) {
    const float v = wav->samples[i];
    const float want = std::isfinite(v) ? std::clamp(v, -1.f, 1.f) : 0.f;
    OMVI_FUZZ_CHECK(std::fabs(as_pcm->samples[i] - want) <= 1.f / 32768.f);
  }
  return 0;
}
