// Replays a microphone recording and its loopback (loudspeaker) recording
// through the path the capture pipeline runs per pair (the raw pair into the
// delay estimator, the alignment it locks, then the echo canceller), and writes
// the cleaned microphone signal:
//
//   aec_replay [--residual] [--ref-delay N | --no-align] [--float] MIC.wav LOOPBACK.wav OUT.wav
//
// Both inputs may have any rate and channel count: they are mixed to mono and
// resampled to 24 kHz. --ref-delay N replaces the estimator by a fixed delay of
// the loopback by N samples at 24 kHz (a negative N advances it); --no-align runs
// the canceller alone on the raw pair. The output has the microphone's rate and
// length and is aligned with it: the canceller's fixed latency is taken out.
#include <charconv>
#include <cmath>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/aec/aec_constants.h"
#include "audio/common/wav_file.h"
#include "tools/aec_replay/real_path.h"

namespace {

constexpr int kRateHz = static_cast<int>(omvi::audio::aec::kSampleRateHz);

double rms_db(const std::vector<float>& v) {
  double e = 0;
  for (float x : v) e += double(x) * x;
  return 10.0 * std::log10(e / static_cast<double>(std::max<std::size_t>(v.size(), 1)) + 1e-20);
}

int usage() {
  std::fprintf(stderr,
               "usage: aec_replay [--residual] [--ref-delay N | --no-align] [--float] MIC.wav LOOPBACK.wav OUT.wav\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  omvi::tools::RealPathOptions options;
  bool as_float = false, fixed = false, no_align = false;
  std::vector<const char*> files;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--residual") {
      options.residual = true;
    } else if (arg == "--float") {
      as_float = true;
    } else if (arg == "--no-align") {
      no_align = true;
    } else if (arg == "--ref-delay" && i + 1 < argc) {
      const std::string_view v = argv[++i];
      const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), options.ref_delay_samples);
      if (ec != std::errc() || end != v.data() + v.size()) return usage();
      fixed = true;
    } else if (!arg.starts_with("--")) {
      files.push_back(argv[i]);
    } else {
      return usage();
    }
  }
  if (files.size() != 3 || (fixed && no_align)) return usage();
  options.alignment = fixed      ? omvi::tools::AlignmentSource::fixed
                      : no_align ? omvi::tools::AlignmentSource::none
                                 : omvi::tools::AlignmentSource::estimator;

  auto mic = omvi::tools::load_mono_recording(files[0], kRateHz);
  auto ref = omvi::tools::load_mono_recording(files[1], kRateHz);
  if (!mic || !ref) {
    std::fprintf(stderr, "aec_replay: %s\n", (!mic ? mic.error() : ref.error()).c_str());
    return 1;
  }
  auto result = omvi::tools::run_real_path(mic->samples, ref->samples, options);
  if (!result) {
    std::fprintf(stderr, "aec_replay: %s\n", result.error().c_str());
    return 1;
  }
  if (result->failed_chunks) std::fprintf(stderr, "aec_replay: a chunk failed: %s\n", result->first_error.c_str());

  auto final_out = omvi::tools::resample_exact(result->cleaned, kRateHz, mic->file_rate_hz);
  if (!final_out) {
    std::fprintf(stderr, "aec_replay: %s\n", final_out.error().c_str());
    return 1;
  }
  final_out->resize(mic->file_frames, 0.0f);  // exactly the microphone's length
  if (auto w = omvi::audio::common::write_wav(files[2], *final_out, 1, mic->file_rate_hz,
                                              as_float ? omvi::audio::common::WavSampleFormat::float32
                                                       : omvi::audio::common::WavSampleFormat::pcm16);
      !w) {
    std::fprintf(stderr, "aec_replay: %s\n", w.error().c_str());
    return 1;
  }
  if (options.alignment == omvi::tools::AlignmentSource::estimator) {
    if (result->first_lock) {
      std::printf("delay: first lock %lld samples (%.1f ms) at %.2f s, final lock ",
                  static_cast<long long>(*result->first_lock), *result->first_lock * 1000.0 / kRateHz,
                  double(*result->first_lock_at_sample) / kRateHz);
      if (result->final_lock) {
        std::printf("%lld samples\n", static_cast<long long>(*result->final_lock));
      } else {
        std::printf("none\n");
      }
    } else {
      std::printf("delay: no lock (the canceller ran on the raw pair)\n");
    }
  }
  std::printf("%s: %.2f s, mic %.1f dBFS, cleaned %.1f dBFS (%.1f dB removed), %llu failed chunks\n", files[2],
              double(mic->samples.size()) / kRateHz, rms_db(mic->samples), rms_db(result->cleaned),
              rms_db(mic->samples) - rms_db(result->cleaned), static_cast<unsigned long long>(result->failed_chunks));
  return result->failed_chunks == 0 ? 0 : 3;
}
