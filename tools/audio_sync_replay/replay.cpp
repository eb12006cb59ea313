/*
 * Replays two recordings through the delay estimator as if they were arriving live. Both are
 * loaded as mono at one analysis rate, padded to one length and cut into chunks; each chunk is
 * first fed to the estimator and then aligned with whatever alignment it holds at that moment. The
 * estimator carries state from chunk to chunk, so the chunks must go in order. Load, resampling
 * and write errors travel up as message strings, whereas a fault inside an analysis is only
 * reported and counted.
 */
#include "tools/audio_sync_replay/replay.h"

#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <span>
#include <vector>

#include "audio/common/wav_file.h"
#include "audio/sync/sync_estimator.h"

namespace omvi::tools {

namespace {

// Probe lines (AUDIO_SYNC_PROBE=1) go to the same output as the report lines.
class StreamSink final : public core::LogSink {
 public:
  // Keeps a reference, so the stream has to outlive the sink.
  explicit StreamSink(std::ostream& out) : out_(out) {}
  void write(core::LogLevel, std::string_view area, std::string_view message) noexcept override {
    out_ << "probe: " << area << ": " << message << '\n';
  }

 private:
  std::ostream& out_;
};

// `what` names the recording both in the report line and in each error, so the caller can hand the
// error on unchanged and the user still sees which input failed.
Result<std::vector<float>, std::string> load_mono(const std::filesystem::path& path, std::uint32_t rate_hz,
                                                  const char* what, std::ostream& out) {
  auto wav = audio::common::read_wav(path);
  if (!wav) return unexpected(std::string(what) + " " + path.string() + ": " + wav.error());
  // Checked before the rate is used in the conversion, where it is a divisor.
  if (wav->num_channels < 1 || wav->sample_rate_hz <= 0) {
    return unexpected(std::string(what) + " " + path.string() + ": no audio");
  }
  out << what << ": " << path.string() << ", " << wav->sample_rate_hz << " Hz, " << wav->num_channels << " channel"
      << (wav->num_channels == 1 ? "" : "s") << ", " << wav->num_frames() << " frames\n";
  // Mixing down first leaves only one channel to resample.
  auto mono = audio::common::downmix_to_mono(*wav);
  auto resampled = resample_mono(mono, wav->sample_rate_hz, static_cast<int>(rate_hz));
  if (!resampled) return unexpected(std::string(what) + " " + path.string() + ": " + resampled.error());
  return resampled;
}

// 500 samples at 24,000 Hz give 500 * 1000 / 24000 = "20.8 ms"; a negative lag keeps its sign.
std::string ms(std::int64_t samples, std::uint32_t rate_hz) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f ms", static_cast<double>(samples) * 1000.0 / rate_hz);
  return buf;
}

}  // namespace

Result<std::vector<float>, std::string> resample_mono(const std::vector<float>& in, int from_rate_hz, int to_rate_hz) {
  if (from_rate_hz <= 0 || to_rate_hz <= 0) return unexpected(std::string("sample rates must be positive"));
  // The rates are checked first, so even an empty input fails on a bad rate. An empty input with
  // good rates is returned as it is and never reaches libsoxr.
  if (from_rate_hz == to_rate_hz || in.empty()) return in;
  const double ratio = static_cast<double>(to_rate_hz) / from_rate_hz;
  // Room for the expected length rounded up plus 16 spare samples: 336,000 samples from 48 kHz to
  // 24 kHz get 168,016.
  std::vector<float> out(static_cast<std::size_t>(std::ceil(static_cast<double>(in.size()) * ratio)) + 16);
  std::size_t done_in = 0;
  std::size_t done_out = 0;
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
  soxr_error_t err = soxr_oneshot(from_rate_hz, to_rate_hz, 1, in.data(), in.size(), &done_in, out.data(), out.size(),
                                  &done_out, &io, &quality, nullptr);
  if (err) return unexpected(std::string("resampling failed: ") + err);
  // Cuts the buffer to what libsoxr wrote; the unused room would otherwise remain as extra silence
  // at the end.
  out.resize(done_out);
  return out;
}

Result<ReplaySummary, std::string> run_replay(const ReplayOptions& options, std::ostream& out) {
  if (options.sample_rate_hz < 1000) return unexpected(std::string("the analysis rate must be at least 1000 Hz"));
  // A chunk of zero would keep the loop below from ever advancing.
  if (options.chunk_samples == 0) return unexpected(std::string("the chunk size must be at least 1 sample"));
  const std::uint32_t rate = options.sample_rate_hz;

  auto mic = load_mono(options.mic_wav, rate, "microphone", out);
  if (!mic) return unexpected(mic.error());
  auto speaker = load_mono(options.loopback_wav, rate, "loopback", out);
  if (!speaker) return unexpected(speaker.error());

  // Nothing is dropped: the shorter recording is padded with silence.
  const std::size_t n = std::max(mic->size(), speaker->size());
  // With 24,000 and 23,400 samples at 24 kHz the note says 25.0 ms. Equal lengths matter beyond
  // the note, since the loop takes the same range from both recordings.
  if (mic->size() != speaker->size()) {
    out << "note: the recordings differ in length by "
        << ms(static_cast<std::int64_t>(n - std::min(mic->size(), speaker->size())), rate)
        << "; the shorter one is padded with silence\n";
  }
  mic->resize(n, 0.0f);
  speaker->resize(n, 0.0f);

  // Declared ahead of the estimator that is given it, so it is destroyed after it.
  StreamSink sink(out);
  audio::sync::SyncEstimator estimator = audio::sync::new_sync_estimator(rate, sink);
  out << "analysis: " << rate << " Hz, window " << estimator.sizes().window_samples << " samples, lags within ±"
      << estimator.sizes().max_lag_samples << " (" << ms(static_cast<std::int64_t>(estimator.sizes().max_lag_samples), rate)
      << "), chunks of " << options.chunk_samples << "\n";

  ReplaySummary summary;
  summary.num_samples = n;
  std::vector<float> mic_out(n);
  std::vector<float> speaker_out(n);
  // The last chunk may be shorter: 1000 samples in chunks of 480 go in as 480, 480 and 40.
  for (std::size_t at = 0; at < n; at += options.chunk_samples) {
    const std::size_t len = std::min(options.chunk_samples, n - at);
    const auto m = std::span(*mic).subspan(at, len);
    const auto r = std::span(*speaker).subspan(at, len);
    const audio::sync::SyncFeed f = estimator.feed(m, r);
    // Three outcomes: no report means a fault was caught and the replay goes on, a not-ready
    // report is passed over silently, and anything else counts as an analysis and is printed.
    if (!f.report) {
      out << "fault caught in the analysis at sample " << at << "; going on\n";
    } else if (!std::holds_alternative<audio::sync::SyncNotReady>(*f.report)) {
      ++summary.num_analyses;
      out << audio::sync::describe(*f.report) << '\n';
    }
    // The chunk that brings the change is itself aligned the new way, since `align` runs after
    // `feed`. That makes `at` the first sample under the new alignment.
    if (f.alignment_changed) {
      const audio::sync::Alignment a = estimator.alignment();
      out << "alignment: " << audio::sync::to_string(a);
      if (a.samples) out << " (" << ms(static_cast<std::int64_t>(a.samples), rate) << ")";
      out << " from sample " << at << "\n";
      summary.final_alignment_from = at;
    }
    estimator.align(m, r, std::span(mic_out).subspan(at, len), std::span(speaker_out).subspan(at, len));
  }

  summary.final_state = estimator.state();
  summary.final_lock = estimator.lock();
  summary.final_alignment = estimator.alignment();
  summary.faults = estimator.faults();
  out << "end: state " << audio::sync::to_string(summary.final_state) << ", lock ";
  if (summary.final_lock) {
    out << *summary.final_lock << " samples (" << ms(*summary.final_lock, rate) << ")";
  } else {
    out << "none";
  }
  out << ", alignment " << audio::sync::to_string(summary.final_alignment) << ", " << summary.num_analyses
      << " analyses, " << summary.faults << " faults\n";

  // The files are written after the last chunk, and a failed write returns the error in place of
  // the summary.
  if (options.out_prefix) {
    const std::filesystem::path mic_path = options.out_prefix->string() + "-mic.wav";
    const std::filesystem::path speaker_path = options.out_prefix->string() + "-speaker.wav";
    for (const auto& [path, samples] : {std::pair{mic_path, &mic_out}, std::pair{speaker_path, &speaker_out}}) {
      auto written = audio::common::write_wav(path, *samples, 1, static_cast<int>(rate), audio::common::WavSampleFormat::float32);
      if (!written) return unexpected("cannot write " + path.string() + ": " + written.error());
      out << "wrote " << path.string() << "\n";
    }
  }
  return summary;
}

}  // namespace omvi::tools
