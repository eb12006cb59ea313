// Replays a microphone recording and its loopback (loudspeaker) recording through
// the echo canceller, as the capture pipeline runs it, and writes the cleaned
// microphone signal:
//
//   aec_replay [--no-residual] [--ref-delay N] [--float] MIC.wav LOOPBACK.wav OUT.wav
//
// Both inputs may have any rate and channel count: they are mixed to mono and
// resampled to 24 kHz. --ref-delay N delays the loopback by N samples at 24 kHz
// (a negative N advances it). The output has the microphone's rate and length and
// is aligned with it: the canceller's fixed latency is taken out.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "audio/aec/echo_canceller.h"
#include "audio/common/wav_file.h"
#include "tools/audio_sync_replay/replay.h"

namespace {

using omvi::Result;

constexpr int kRateHz = static_cast<int>(omvi::audio::aec::kSampleRateHz);

// libsoxr, its delay compensated, trimmed or padded to the exact length at the new rate.
Result<std::vector<float>, std::string> resample(const std::vector<float>& in, int from_hz, int to_hz) {
  auto out = omvi::tools::resample_mono(in, from_hz, to_hz);
  if (!out) return out;
  out->resize(static_cast<std::size_t>(std::llround(static_cast<double>(in.size()) * to_hz / from_hz)), 0.0f);
  return out;
}

struct Loaded {
  std::vector<float> samples;  // mono, 24 kHz
  int sample_rate_hz = 0;      // of the file
  std::size_t num_frames = 0;  // of the file
};

Result<Loaded, std::string> load(const char* path) {
  auto wav = omvi::audio::common::read_wav(path);
  if (!wav) return omvi::unexpected(std::string(path) + ": " + wav.error());
  if (wav->num_channels <= 0 || wav->sample_rate_hz <= 0) return omvi::unexpected(std::string(path) + ": no audio");
  auto mono = resample(omvi::audio::common::downmix_to_mono(*wav), wav->sample_rate_hz, kRateHz);
  if (!mono) return omvi::unexpected(std::string(path) + ": " + mono.error());
  return Loaded{std::move(mono).value(), wav->sample_rate_hz, wav->num_frames()};
}

double rms_db(const std::vector<float>& v) {
  double e = 0;
  for (float x : v) e += double(x) * x;
  return 10.0 * std::log10(e / std::max<std::size_t>(v.size(), 1) + 1e-20);
}

int usage() {
  std::fprintf(stderr, "usage: aec_replay [--no-residual] [--ref-delay N] [--float] MIC.wav LOOPBACK.wav OUT.wav\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  bool residual = true, as_float = false;
  long ref_delay = 0;
  std::vector<const char*> files;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--no-residual") {
      residual = false;
    } else if (arg == "--float") {
      as_float = true;
    } else if (arg == "--ref-delay" && i + 1 < argc) {
      const std::string_view v = argv[++i];
      const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), ref_delay);
      if (ec != std::errc() || end != v.data() + v.size()) return usage();
    } else if (!arg.starts_with("--")) {
      files.push_back(argv[i]);
    } else {
      return usage();
    }
  }
  if (files.size() != 3) return usage();

  auto mic = load(files[0]);
  auto ref = load(files[1]);
  if (!mic || !ref) {
    std::fprintf(stderr, "aec_replay: %s\n", (!mic ? mic.error() : ref.error()).c_str());
    return 1;
  }
  std::vector<float>& mic24 = mic->samples;
  const int mic_rate = mic->sample_rate_hz;
  const std::vector<float>& ref_in = ref->samples;

  // The reference on the microphone's time line, delayed or advanced, zero-padded.
  const std::size_t n = mic24.size();
  std::vector<float> ref24(n, 0.0f);
  for (std::size_t i = 0; i < n; ++i) {
    const long src = static_cast<long>(i) - ref_delay;
    if (src >= 0 && static_cast<std::size_t>(src) < ref_in.size()) ref24[i] = ref_in[static_cast<std::size_t>(src)];
  }

  auto canceller = omvi::audio::aec::new_echo_canceller();
  if (!canceller) {
    std::fprintf(stderr, "aec_replay: %s\n", canceller.error().message.c_str());
    return 1;
  }
  canceller->set_residual_enabled(residual);

  // Feed the latency's worth of silence after the end so the last samples come out.
  const std::size_t latency = omvi::audio::aec::EchoCanceller::latency_samples();
  mic24.resize(n + latency, 0.0f);
  ref24.resize(n + latency, 0.0f);
  std::vector<float> out(n + latency, 0.0f);
  std::size_t failed = 0;
  constexpr std::size_t kChunk = omvi::audio::aec::kChunkSamples;
  for (std::size_t i = 0; i < mic24.size(); i += kChunk) {
    const std::size_t len = std::min(kChunk, mic24.size() - i);
    auto r = canceller->process(std::span(mic24).subspan(i, len), std::span(ref24).subspan(i, len),
                                std::span(out).subspan(i, len));
    if (!r) {
      if (failed++ == 0) std::fprintf(stderr, "aec_replay: chunk at %zu failed: %s\n", i, r.error().message.c_str());
    }
  }
  std::vector<float> cleaned(out.begin() + static_cast<long>(latency), out.end());
  mic24.resize(n);

  auto final_out = resample(cleaned, kRateHz, mic_rate);
  if (!final_out) {
    std::fprintf(stderr, "aec_replay: %s\n", final_out.error().c_str());
    return 1;
  }
  final_out->resize(mic->num_frames, 0.0f);  // exactly the microphone's length
  if (auto w = omvi::audio::common::write_wav(files[2], *final_out, 1, mic_rate,
                                      as_float ? omvi::audio::common::WavSampleFormat::float32
                                               : omvi::audio::common::WavSampleFormat::pcm16);
      !w) {
    std::fprintf(stderr, "aec_replay: %s\n", w.error().c_str());
    return 1;
  }
  std::printf("%s: %.2f s, mic %.1f dBFS, cleaned %.1f dBFS (%.1f dB removed), %zu failed chunks\n", files[2],
              double(n) / kRateHz, rms_db(mic24), rms_db(cleaned), rms_db(mic24) - rms_db(cleaned), failed);
  return failed == 0 ? 0 : 3;
}
