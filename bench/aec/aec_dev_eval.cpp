// Echo removal on the real development set, beside the cancellers a user could
// pick instead. Every method gets the same raw 24 kHz pair in 480-sample chunks:
//
//   omvi        the capture pipeline's path: delay estimator, alignment, canceller
//   linear      the same path with the canceller's linear adaptive filter ahead of
//               the models (off in the program)
//   SpeexDSP    echo canceller with a 200 ms filter, then its preprocessor
//   SpeexAEC    the same echo canceller alone (what its linear filter and input
//               notch do without the preprocessor's suppression)
//   WebRTC APM  0.3, extended filter, delay-agnostic, high suppression
//
// Real far-end single talk: ERLE (microphone energy over output energy) from 2 s
// on, per file, mean and worst; beside them Omvi's canceller with the whole-file
// GCC-PHAT delay given instead of the estimator's (how much of the gap is the
// estimator), and the estimator's first and final lock against that delay (the
// strongest path, the first arrival the estimator's peak search takes, and the
// lock's time after the far end's first speech). Synthetic double talk: near-end
// SI-SDR gain over the microphone at the best lag within 75 ms, and the
// estimator's lock beside meta.json's delay and the whole-file delay of the
// clean echo against the far end. A generated headset scene (no echo path,
// measuring seed): near-end SI-SDR loss. Then the cost per chunk.
//
//   aec_dev_eval [--dev DIR] [--max-files N] [--suppressor FILE] [--residual]
//                [--linear-tail-ms MS] [--linear-step S] [--linear-mic-delay N] [--linear-only]
//                [--write OUT]
//
// --suppressor runs the canceller with FILE as its first model (a candidate from
// tools/aec_train) and the committed synthesis model; --residual adds the residual
// stage after the models (off in the program). --linear-tail-ms, --linear-step and
// --linear-mic-delay (24 kHz samples) set the linear column's filter; --linear-only runs that column with models that
// pass everything, to show the linear filter alone. --write OUT writes every input
// and every method's output at 24 kHz as float WAV files into the folder OUT
// (<file or set>_<method>.wav, and _mic, _ref, _near, _echo for the inputs), to
// look at where in time and frequency the methods differ.
//
// DIR defaults to $OMVI_AEC_DEV_DIR, else ../shared/aec-dev beside the source
// tree. Other arguments (benchmark filters from scripts/bench.sh) are ignored.
#include <algorithm>
#include <charconv>
#include <ctime>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "audio/aec/aec_constants.h"
#include "audio/aec/echo_canceller_model.h"
#include "audio/aec/synthetic_scene.h"
#include "audio/common/wav_file.h"
#include "bench/aec/reference_cancellers.h"
#include "core/file_io.h"
#include "core/json.h"
#include "tools/aec_models/aec_model_builder.h"
#include "tools/aec_replay/real_path.h"

namespace {

namespace fs = std::filesystem;
namespace aec = omvi::audio::aec;

constexpr int kRate = static_cast<int>(aec::kSampleRateHz);
constexpr std::size_t kChunk = aec::kChunkSamples;
constexpr std::size_t kErleFrom = 2 * kRate;
constexpr std::size_t kSdrMaxLag = kRate * 75 / 1000;
constexpr int kSpeexFilterSamples = kRate / 5;  // 200 ms

struct Timing {
  double seconds = 0.0;
  std::size_t chunks = 0;
};

struct MethodOutput {
  std::vector<float> out;
  std::optional<std::int64_t> first_lock;
  std::optional<std::size_t> first_lock_at;
  std::optional<std::int64_t> final_lock;
};

using Method = std::function<MethodOutput(const std::vector<float>& mic, const std::vector<float>& ref)>;

struct NamedMethod {
  std::string name;
  Method run;
  Timing timing;
};

MethodOutput run_reference(aec::bench::ChunkCanceller& c, const std::vector<float>& mic, const std::vector<float>& ref) {
  MethodOutput r;
  r.out.assign(mic.size(), 0.0f);
  for (std::size_t i = 0; i + kChunk <= mic.size(); i += kChunk) {
    c.process(std::span(mic).subspan(i, kChunk), std::span(ref).subspan(i, kChunk), std::span(r.out).subspan(i, kChunk));
  }
  return r;
}

omvi::tools::RealPathOptions g_omvi_options;
omvi::tools::RealPathOptions g_linear_options;  // the same path with the linear stage

MethodOutput run_omvi(const std::vector<float>& mic, const std::vector<float>& ref,
                      const omvi::tools::RealPathOptions& options) {
  auto r = omvi::tools::run_real_path(mic, ref, options);
  if (!r) {
    std::fprintf(stderr, "aec_dev_eval: %s\n", r.error().c_str());
    std::exit(1);
  }
  if (r->failed_chunks) std::fprintf(stderr, "aec_dev_eval: omvi failed a chunk: %s\n", r->first_error.c_str());
  return MethodOutput{std::move(r->cleaned), r->first_lock, r->first_lock_at_sample, r->final_lock};
}

std::vector<NamedMethod> methods() {
  std::vector<NamedMethod> m;
  m.push_back({"omvi", [](const std::vector<float>& mic, const std::vector<float>& ref) {
                 return run_omvi(mic, ref, g_omvi_options);
               }, {}});
  m.push_back({"linear", [](const std::vector<float>& mic, const std::vector<float>& ref) {
                 return run_omvi(mic, ref, g_linear_options);
               }, {}});
  m.push_back({"SpeexDSP", [](const std::vector<float>& mic, const std::vector<float>& ref) {
                 auto c = aec::bench::make_speex_canceller(kSpeexFilterSamples, true);
                 return run_reference(*c, mic, ref);
               }, {}});
  m.push_back({"SpeexAEC", [](const std::vector<float>& mic, const std::vector<float>& ref) {
                 auto c = aec::bench::make_speex_canceller(kSpeexFilterSamples, false);
                 return run_reference(*c, mic, ref);
               }, {}});
  m.push_back({"WebRTC", [](const std::vector<float>& mic, const std::vector<float>& ref) {
                 auto c = aec::bench::make_webrtc_canceller();
                 return run_reference(*c, mic, ref);
               }, {}});
  return m;
}

// CPU time of this thread: other programs on a shared machine do not count.
double thread_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

MethodOutput timed(NamedMethod& m, const std::vector<float>& mic, const std::vector<float>& ref) {
  const double t0 = thread_cpu_seconds();
  MethodOutput r = m.run(mic, ref);
  m.timing.seconds += thread_cpu_seconds() - t0;
  m.timing.chunks += mic.size() / kChunk;
  return r;
}

std::vector<float> load(const fs::path& p) {
  auto r = omvi::tools::load_mono_recording(p, kRate);
  if (!r) {
    std::fprintf(stderr, "aec_dev_eval: %s\n", r.error().c_str());
    std::exit(1);
  }
  return std::move(r->samples);
}

// meta.json of the double-talk sets: each set's echo delay in ms.
std::optional<double> meta_delay_ms(const fs::path& dir, const std::string& id) {
  const auto text = omvi::core::read_file(dir / "meta.json", 1 << 20);
  if (!text) return std::nullopt;
  const auto json = omvi::core::parse_json(*text);
  if (!json || !json->is_object() || !json->contains(id)) return std::nullopt;
  const auto& set = (*json)[id];
  if (!set.is_object() || !set.contains("delay_ms") || !set["delay_ms"].is_number()) return std::nullopt;
  return set["delay_ms"].get<double>();
}

std::vector<std::string> ids_with_suffix(const fs::path& dir, std::string_view prefix, std::string_view suffix) {
  std::vector<std::string> ids;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    if (name.size() > prefix.size() + suffix.size() && name.starts_with(prefix) && name.ends_with(suffix)) {
      ids.push_back(name.substr(prefix.size(), name.size() - prefix.size() - suffix.size()));
    }
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

void print_half_means(const char* label, const std::vector<double>& sums, std::size_t count) {
  std::printf("%-24s |", label);
  for (double v : sums) std::printf(" %8.1f", count ? v / static_cast<double>(count) : NAN);
  std::printf(" |\n");
}

double to_ms(double samples) { return samples * 1000.0 / kRate; }

// The estimator's lock against a delay measured over the whole recording:
// prints the lock, its error, how long after the far end's first speech it
// came and the final lock; true when it came within 1 ms of `delay` and 5 s of
// that speech.
bool print_lock(const MethodOutput& r, std::optional<double> delay, std::size_t onset) {
  if (!r.first_lock || !r.first_lock_at) {
    std::printf(" %9s %9s %8s %9s\n", "no lock", "", "", "");
    return false;
  }
  const double err = delay ? to_ms(double(*r.first_lock) - *delay) : NAN;
  const double after = (double(*r.first_lock_at) - double(onset)) / kRate;
  std::printf(" %9.1f %9.1f %8.2f %9.1f\n", to_ms(double(*r.first_lock)), err, after,
              r.final_lock ? to_ms(double(*r.final_lock)) : NAN);
  return std::fabs(err) <= 1.0 && after <= 5.0;
}

fs::path g_write_dir;

void write_signal(const std::string& set, const std::string& what, const std::vector<float>& v) {
  if (g_write_dir.empty()) return;
  const auto path = g_write_dir / (set + "_" + what + ".wav");
  if (auto w = omvi::audio::common::write_wav(path, v, 1, kRate, omvi::audio::common::WavSampleFormat::float32); !w) {
    std::fprintf(stderr, "aec_dev_eval: %s\n", w.error().c_str());
    std::exit(1);
  }
}

fs::path default_dev_dir() {
  if (const char* env = std::getenv("OMVI_AEC_DEV_DIR"); env && *env) return env;
  return fs::path(OMVI_SOURCE_DIR) / ".." / "shared" / "aec-dev";
}

}  // namespace

int main(int argc, char** argv) {
  fs::path dev = default_dev_dir();
  std::size_t max_files = 1000;
  fs::path suppressor;
  aec::LinearEchoFilterConfig linear;
  bool linear_only = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--dev" && i + 1 < argc) {
      dev = argv[++i];
    } else if (arg == "--max-files" && i + 1 < argc) {
      const std::string_view v = argv[++i];
      std::from_chars(v.data(), v.data() + v.size(), max_files);
    } else if (arg == "--suppressor" && i + 1 < argc) {
      suppressor = argv[++i];
    } else if (arg == "--residual") {
      g_omvi_options.residual = true;
    } else if (arg == "--linear-tail-ms" && i + 1 < argc) {
      linear.tail_samples = static_cast<std::size_t>(std::atof(argv[++i]) * kRate / 1000.0);
    } else if (arg == "--linear-mic-delay" && i + 1 < argc) {
      linear.mic_delay_samples = static_cast<std::size_t>(std::atol(argv[++i]));
    } else if (arg == "--write" && i + 1 < argc) {
      g_write_dir = argv[++i];
    } else if (arg == "--linear-only") {
      linear_only = true;
    } else if (arg == "--linear-step" && i + 1 < argc) {
      linear.step = static_cast<float>(std::atof(argv[++i]));
    }
  }
  g_linear_options = g_omvi_options;
  g_linear_options.linear = linear;
  if (linear_only) {
    const std::string s1 = omvi::aec_models::build_identity_suppressor_model();
    const std::string s2 = omvi::aec_models::build_identity_synthesis_model();
    auto model = aec::EchoCancellerModel::load(std::as_bytes(std::span(s1)), std::as_bytes(std::span(s2)));
    if (!model) {
      std::fprintf(stderr, "aec_dev_eval: %s\n", model.error().message.c_str());
      return 1;
    }
    g_linear_options.model = std::move(model).value();
  }
  if (!suppressor.empty()) {
    const auto stage1 = omvi::core::read_file(suppressor, 64 << 20);
    const auto stage2 =
        omvi::core::read_file(fs::path(OMVI_SOURCE_DIR) / "assets" / "models" / "echo_synthesis.onnx", 64 << 20);
    if (!stage1 || !stage2) {
      std::fprintf(stderr, "aec_dev_eval: %s\n", (!stage1 ? stage1.error() : stage2.error()).message.c_str());
      return 1;
    }
    auto model = aec::EchoCancellerModel::load(std::as_bytes(std::span(*stage1)), std::as_bytes(std::span(*stage2)));
    if (!model) {
      std::fprintf(stderr, "aec_dev_eval: %s: %s\n", suppressor.c_str(), model.error().message.c_str());
      return 1;
    }
    const auto candidate = std::move(model).value();
    g_omvi_options.model = candidate;
    if (!linear_only) g_linear_options.model = candidate;
  }
  const fs::path real_dir = dev / "real" / "farend_singletalk";
  const fs::path dt_dir = dev / "synthetic" / "doubletalk";
  auto real_ids = ids_with_suffix(real_dir, "", "_farend_singletalk_mic.wav");
  auto dt_ids = ids_with_suffix(dt_dir, "nearend_mic_fileid_", ".wav");
  if (real_ids.empty() && dt_ids.empty()) {
    std::printf("aec_dev_eval: no development set at %s (set OMVI_AEC_DEV_DIR); nothing measured\n", dev.c_str());
    return 0;
  }
  real_ids.resize(std::min(real_ids.size(), max_files));
  dt_ids.resize(std::min(dt_ids.size(), max_files));
  auto ms = methods();

  std::printf("Echo removal on %s: 24 kHz, 480-sample chunks; omvi runs estimator -> alignment -> canceller.\n",
              dev.c_str());
  std::printf("\nReal far-end single talk: ERLE from 2 s on (dB); given: omvi's canceller with the whole-file delay\n"
              "given instead of the estimator's. Delay: whole-file GCC-PHAT (its strongest path, and the first arrival\n"
              "the estimator's peak search takes) vs the estimator's first lock (error against the strongest path, s\n"
              "after the far end's first speech) and its final lock.\n");
  std::printf("%-24s |", "file");
  for (const auto& m : ms) std::printf(" %8s", m.name.c_str());
  std::printf(" %8s | %9s %9s %9s %9s %8s %9s\n", "given", "file ms", "first ms", "lock ms", "error ms", "after s",
              "final ms");
  std::vector<double> erle_sum(ms.size() + 1, 0.0), erle_worst(ms.size() + 1, 1e9);
  // Tuning half (even positions in name order, what aec_dev_tune scores) and measuring half.
  std::vector<double> erle_half[2] = {std::vector<double>(ms.size() + 1, 0.0), std::vector<double>(ms.size() + 1, 0.0)};
  std::size_t file_index = 0;
  std::size_t locks_within_1ms_5s = 0;
  for (const auto& id : real_ids) {
    const auto mic = load(real_dir / (id + "_farend_singletalk_mic.wav"));
    const auto ref = load(real_dir / (id + "_farend_singletalk_lpb.wav"));
    std::printf("%-24s |", id.c_str());
    write_signal(id, "mic", mic);
    write_signal(id, "ref", ref);
    MethodOutput omvi;
    for (std::size_t k = 0; k < ms.size(); ++k) {
      auto r = timed(ms[k], mic, ref);
      write_signal(id, ms[k].name, r.out);
      const double e = aec::erle_db(mic, r.out, kErleFrom);
      erle_sum[k] += e;
      erle_half[file_index % 2][k] += e;
      erle_worst[k] = std::min(erle_worst[k], e);
      std::printf(" %8.1f", e);
      if (k == 0) omvi = std::move(r);
    }
    const auto file_delay = omvi::tools::whole_file_delay(real_dir / (id + "_farend_singletalk_mic.wav"),
                                                          real_dir / (id + "_farend_singletalk_lpb.wav"), kRate);
    double given = NAN;
    if (file_delay) {
      omvi::tools::RealPathOptions fixed = g_omvi_options;
      fixed.alignment = omvi::tools::AlignmentSource::fixed;
      fixed.ref_delay_samples = std::lround(file_delay->strongest);
      if (auto r = omvi::tools::run_real_path(mic, ref, fixed); r) {
        given = aec::erle_db(mic, r->cleaned, kErleFrom);
        erle_sum[ms.size()] += given;
        erle_half[file_index % 2][ms.size()] += given;
        erle_worst[ms.size()] = std::min(erle_worst[ms.size()], given);
      }
    }
    std::printf(" %8.1f", given);
    std::printf(" | %9.1f %9.1f", file_delay ? to_ms(file_delay->strongest) : NAN,
                file_delay ? to_ms(file_delay->first_arrival) : NAN);
    if (print_lock(omvi, file_delay ? std::optional(file_delay->strongest) : std::nullopt,
                   omvi::tools::speech_onset(ref, kChunk))) {
      ++locks_within_1ms_5s;
    }
    ++file_index;
  }
  if (!real_ids.empty()) {
    std::printf("%-24s |", "mean");
    for (std::size_t k = 0; k <= ms.size(); ++k) std::printf(" %8.1f", erle_sum[k] / real_ids.size());
    std::printf(" | first locks within 1 ms of the strongest path and 5 s of speech: %zu of %zu\n", locks_within_1ms_5s, real_ids.size());
    std::printf("%-24s |", "worst");
    for (std::size_t k = 0; k <= ms.size(); ++k) std::printf(" %8.1f", erle_worst[k]);
    std::printf(" |\n");
    print_half_means("mean, tuning half", erle_half[0], (real_ids.size() + 1) / 2);
    print_half_means("mean, measuring half", erle_half[1], real_ids.size() / 2);
  }

  std::printf("\nSynthetic double talk: near-end SI-SDR gain over the microphone (dB), best lag within 75 ms.\n"
              "Delay: meta.json's, whole-file GCC-PHAT of the echo alone against the far end (strongest path, first\n"
              "arrival) vs the estimator's first lock on the microphone (error against meta.json's) and final lock.\n");
  std::printf("%-24s | %8s |", "set", "mic dB");
  for (const auto& m : ms) std::printf(" %8s", m.name.c_str());
  std::printf(" | %8s %9s %9s %9s %9s %8s %9s\n", "meta ms", "echo ms", "first ms", "lock ms", "error ms", "after s",
              "final ms");
  std::vector<double> gain_sum(ms.size(), 0.0);
  std::vector<double> gain_half[2] = {std::vector<double>(ms.size(), 0.0), std::vector<double>(ms.size(), 0.0)};
  std::size_t set_index = 0;
  for (const auto& id : dt_ids) {
    const auto mic = load(dt_dir / ("nearend_mic_fileid_" + id + ".wav"));
    const auto ref = load(dt_dir / ("farend_speech_fileid_" + id + ".wav"));
    const auto near = load(dt_dir / ("nearend_speech_fileid_" + id + ".wav"));
    const std::size_t end = std::min(mic.size(), near.size()) - kSdrMaxLag;
    const double base = aec::si_sdr_db(mic, near, 0, end, 0, kSdrMaxLag);
    std::printf("%-24s | %8.1f |", ("fileid_" + id).c_str(), base);
    write_signal(id, "mic", mic);
    write_signal(id, "ref", ref);
    write_signal(id, "near", near);
    write_signal(id, "echo", load(dt_dir / ("echo_fileid_" + id + ".wav")));
    MethodOutput omvi;
    for (std::size_t k = 0; k < ms.size(); ++k) {
      auto r = timed(ms[k], mic, ref);
      write_signal(id, ms[k].name, r.out);
      const double g = aec::si_sdr_db(r.out, near, 0, end, 0, kSdrMaxLag) - base;
      gain_sum[k] += g;
      gain_half[set_index % 2][k] += g;
      std::printf(" %8.1f", g);
      if (k == 0) omvi = std::move(r);
    }
    const auto meta_ms = meta_delay_ms(dt_dir, id);
    const auto echo_delay =
        omvi::tools::whole_file_delay(dt_dir / ("echo_fileid_" + id + ".wav"), dt_dir / ("farend_speech_fileid_" + id + ".wav"), kRate);
    std::printf(" | %8.1f %9.1f %9.1f", meta_ms ? *meta_ms : NAN, echo_delay ? to_ms(echo_delay->strongest) : NAN,
                echo_delay ? to_ms(echo_delay->first_arrival) : NAN);
    print_lock(omvi, meta_ms ? std::optional(*meta_ms * kRate / 1000.0) : std::nullopt,
               omvi::tools::speech_onset(ref, kChunk));
    ++set_index;
  }
  if (!dt_ids.empty()) {
    std::printf("%-24s | %8s |", "mean", "");
    for (std::size_t k = 0; k < ms.size(); ++k) std::printf(" %8.1f", gain_sum[k] / dt_ids.size());
    std::printf("\n");
    std::printf("%-24s | %8s |", "mean, tuning half", "");
    for (std::size_t k = 0; k < ms.size(); ++k) std::printf(" %8.1f", gain_half[0][k] / ((dt_ids.size() + 1) / 2));
    std::printf("\n%-24s | %8s |", "mean, measuring half", "");
    for (std::size_t k = 0; k < ms.size(); ++k) std::printf(" %8.1f", gain_half[1][k] / std::max<std::size_t>(1, dt_ids.size() / 2));
    std::printf("\n");
  }

  const auto headset = aec::make_scene(aec::SceneKind::double_talk, aec::headset_room(), 12.0, aec::kMeasuringSeed);
  const std::size_t hs_end = headset.mic.size() - kSdrMaxLag;
  const double hs_base = aec::si_sdr_db(headset.mic, headset.near, headset.eval_begin, hs_end, 0, 0);
  std::printf("\nGenerated headset scene (double talk, no echo path, seed %u): near-end SI-SDR loss (dB)\n%-24s | %8.1f |",
              aec::kMeasuringSeed, "headset", hs_base);
  for (auto& m : ms) {
    const auto r = timed(m, headset.mic, headset.ref);
    std::printf(" %8.1f", hs_base - aec::si_sdr_db(r.out, headset.near, headset.eval_begin, hs_end, 0, kSdrMaxLag));
  }
  std::printf("\n\nCost per 480-sample chunk, CPU time of one core, mean over this run (us):\n%-24s |", "");
  for (const auto& m : ms) std::printf(" %8.1f", m.timing.chunks ? 1e6 * m.timing.seconds / m.timing.chunks : 0.0);
  std::printf("\n");
  return 0;
}
