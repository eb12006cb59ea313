/*
 * Feeds a whole microphone signal and its reference through the echo canceller in chunks and
 * returns the cleaned signal at the microphone's length. The pair is lined up by a fixed shift, by
 * the sync estimator or not at all. Recordings come in through a loader that makes them mono at
 * one rate. In estimator mode each chunk is fed before it is aligned, and a requested reset
 * reaches the canceller before that chunk is processed. Two helpers stand apart from this path and
 * measure whole signals: the delay between two files, and where the reference first becomes loud.
 */
#include "tools/aec_replay/real_path.h"

#include <algorithm>
#include <cmath>

#include "audio/aec/echo_canceller.h"
#include "audio/common/wav_file.h"
#include "audio/sync/gcc_phat.h"
#include "audio/sync/sync_constants.h"
#include "audio/sync/sync_estimator.h"
#include "tools/audio_sync_replay/replay.h"

namespace omvi::tools {

namespace aec = audio::aec;

Result<std::vector<float>, std::string> resample_exact(std::span<const float> in, int from_hz, int to_hz) {
  auto out = resample_mono(std::vector<float>(in.begin(), in.end()), from_hz, to_hz);
  if (!out) return out;
  // Trims or zero-pads the resampler's output to the rounded ideal length, so equal inputs keep
  // equal lengths: 1001 samples from 48 kHz to 24 kHz give 500.5, rounded to 501.
  out->resize(static_cast<std::size_t>(std::llround(static_cast<double>(in.size()) * to_hz / from_hz)), 0.0f);
  return out;
}

Result<MonoRecording, std::string> load_mono_recording(const std::filesystem::path& path, int rate_hz) {
  auto wav = audio::common::read_wav(path);
  if (!wav) return unexpected(path.string() + ": " + wav.error());
  // Must come before the resampling, which divides by the file's rate.
  if (wav->num_channels <= 0 || wav->sample_rate_hz <= 0) return unexpected(path.string() + ": no audio");
  auto mono = resample_exact(audio::common::downmix_to_mono(*wav), wav->sample_rate_hz, rate_hz);
  if (!mono) return unexpected(path.string() + ": " + mono.error());
  // The file's own rate and frame count are kept so that a caller can convert a result back to
  // them.
  return MonoRecording{std::move(mono).value(), wav->sample_rate_hz, wav->num_frames()};
}

std::optional<WholeFileDelay> whole_file_delay(const std::filesystem::path& mic_wav,
                                               const std::filesystem::path& loopback_wav, int rate_hz) {
  namespace sync = audio::sync;
  auto mic = audio::common::read_wav(mic_wav);
  auto ref = audio::common::read_wav(loopback_wav);
  // A lag counted in samples only has a meaning when both files share one rate, so differing rates
  // give no result, as does an unreadable file.
  if (!mic || !ref || mic->sample_rate_hz != ref->sample_rate_hz || mic->sample_rate_hz <= 0) return std::nullopt;
  const auto m = audio::common::downmix_to_mono(*mic);
  const auto r = audio::common::downmix_to_mono(*ref);
  const std::size_t n = std::min(m.size(), r.size());
  // Doubles the window until the common length fits: 100,000 samples need 131,072. The rest of
  // both buffers stays zero.
  std::size_t w = 4096;
  while (w < n) w *= 2;
  const auto rate = static_cast<std::uint32_t>(mic->sample_rate_hz);
  const sync::PeakSearch search{sync::kRivalPeakMinDistance,
                                static_cast<std::int64_t>(sync::sync_sizes(rate).echo_window_samples),
                                sync::kFirstArrivalRatio, sync::kHeldArrivalRatio};
  // The second argument is 0.6 s in samples, 28,800 at 48 kHz, held below the window length for
  // short files.
  sync::GccPhat phat(w, std::min<std::size_t>(w - 1, static_cast<std::size_t>(rate) * 6 / 10), 0.0f, search);
  std::vector<float> a(w, 0.0f), b(w, 0.0f);
  // The reference goes first and the microphone second; swapping them would turn the sign of the
  // lag.
  std::copy_n(r.begin(), n, a.begin());
  std::copy_n(m.begin(), n, b.begin());
  const auto peak = phat.analyse(a, b);
  if (!peak) return std::nullopt;
  // Converts lags from the files' rate to rate_hz: 480 samples at 48 kHz become 240 at 24 kHz.
  const double scale = static_cast<double>(rate_hz) / rate;
  return WholeFileDelay{static_cast<double>(peak->strongest_lag_samples) * scale,
                        static_cast<double>(peak->lag_samples) * scale};
}

std::size_t speech_onset(std::span<const float> reference, std::size_t chunk) {
  // Only whole chunks are tested: 1000 samples in chunks of 300 are tested at 0, 300 and 600. With
  // no chunk at the gate the result is the reference's size. A chunk of zero also gives the size,
  // as the loop could otherwise not advance.
  for (std::size_t i = 0; chunk > 0 && i + chunk <= reference.size(); i += chunk) {
    if (audio::sync::window_rms(reference.subspan(i, chunk)) >= audio::sync::kRmsGate) return i;
  }
  return reference.size();
}

Result<RealPathResult, std::string> run_real_path(std::span<const float> mic_in, std::span<const float> ref_in,
                                                  const RealPathOptions& options) {
  aec::EchoCancellerConfig config;
  config.linear = options.linear;
  std::shared_ptr<const aec::EchoCancellerModel> model = options.model;
  if (!model) {
    auto embedded = aec::EchoCancellerModel::load_embedded();
    if (!embedded) return unexpected(embedded.error().message);
    model = std::move(embedded).value();
  }
  auto canceller = aec::EchoCanceller::create(std::move(model), config);
  if (!canceller) return unexpected(canceller.error().message);
  canceller->set_residual_enabled(options.residual);

  // The latency's worth of silence after the end brings the last samples out.
  const std::size_t n = mic_in.size();
  const std::size_t latency = canceller->latency_samples();
  // Output sample i + latency belongs to input sample i, so both inputs get a tail of zeros that
  // long.
  std::vector<float> mic(n + latency, 0.0f);
  std::vector<float> ref(n + latency, 0.0f);
  std::copy(mic_in.begin(), mic_in.end(), mic.begin());
  if (options.alignment == AlignmentSource::fixed) {
    for (std::size_t i = 0; i < n; ++i) {
      // The index is signed because a delay of 100 makes it negative for the first 100 samples,
      // which stay zero. A delay of -100 puts ref_in[100] at ref[0].
      const long src = static_cast<long>(i) - options.ref_delay_samples;
      if (src >= 0 && static_cast<std::size_t>(src) < ref_in.size()) ref[i] = ref_in[static_cast<std::size_t>(src)];
    }
  } else {
    // A longer reference is cut at the microphone's length, and a shorter one is followed by
    // silence.
    std::copy_n(ref_in.begin(), std::min(n, ref_in.size()), ref.begin());
  }

  auto estimator = audio::sync::new_sync_estimator(static_cast<std::uint32_t>(aec::kSampleRateHz));
  RealPathResult result;
  std::vector<float> out(n + latency, 0.0f);
  std::vector<float> mic_aligned(aec::kChunkSamples), ref_aligned(aec::kChunkSamples);
  for (std::size_t i = 0; i < mic.size(); i += aec::kChunkSamples) {
    // The last chunk may be shorter than the others.
    const std::size_t len = std::min(aec::kChunkSamples, mic.size() - i);
    std::span<const float> m = std::span(mic).subspan(i, len);
    std::span<const float> r = std::span(ref).subspan(i, len);
    if (options.alignment == AlignmentSource::estimator) {
      // The estimator is fed the raw pair; only the canceller sees the aligned one.
      const audio::sync::SyncFeed f = estimator.feed(m, r);
      if (f.alignment_changed) {
        // The reset must precede process below, so that this chunk, the first with the new
        // alignment, does not meet state from the old one.
        if (f.reset_canceller) canceller->reset();
        ++result.alignment_changes;
        if (!result.first_lock && estimator.lock()) {
          result.first_lock = estimator.lock();
          result.first_lock_at_sample = i;
        }
      }
      estimator.align(m, r, std::span(mic_aligned).first(len), std::span(ref_aligned).first(len));
      m = std::span(mic_aligned).first(len);
      r = std::span(ref_aligned).first(len);
    }
    if (auto done = canceller->process(m, r, std::span(out).subspan(i, len)); !done) {
      // A failed chunk does not end the run: the failures are counted, only the first message is
      // kept, and the caller has to check failed_chunks.
      if (result.failed_chunks++ == 0) result.first_error = done.error().message;
    }
  }
  result.final_lock = estimator.lock();
  // Dropping the first latency samples leaves exactly n, aligned with the microphone input.
  result.cleaned.assign(out.begin() + static_cast<std::ptrdiff_t>(latency), out.end());
  return result;
}

}  // namespace omvi::tools
