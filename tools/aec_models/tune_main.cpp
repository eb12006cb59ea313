// aec_dev_tune: scores suppressor constants on the tuning half of the echo
// development set (files at even positions in name order; aec_dev_eval reports
// the other half apart) and on generated scenes with the tuning seeds 1-3, for
// choosing shipped_suppressor_params(). Constants are overridden by arguments:
//
//   aec_dev_tune [--dev DIR] [--per-item] [--write FILE] [smoothing=0.99] [overestimate=64] [trust_span=0.5] ...
//
// --per-item prints every file, set and seed as well as the means; --write FILE
// also writes the candidate first model, for aec_dev_eval --suppressor FILE.
// Prints the mean real far-end ERLE (and the worst file), the mean double-talk
// SI-SDR gain, the headset SI-SDR loss and the double-talk SI-SDR gain of the
// generated rooms (tuning seeds), all through the capture pipeline's path.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "audio/aec/echo_canceller_model.h"
#include "audio/aec/synthetic_scene.h"
#include "tools/aec_models/aec_model_builder.h"
#include "tools/aec_replay/real_path.h"

namespace {

namespace fs = std::filesystem;
namespace aec = omvi::audio::aec;
constexpr int kRate = 24'000;
// 24,000 * 75 / 1000 = 1800 samples, or 75 ms. Multiplying first keeps the integer arithmetic
// exact. The scored ranges below also stop this many samples before the end of the signal.
constexpr std::size_t kMaxLag = kRate * 75 / 1000;

// Applies one key=value argument on top of the values already in p, so a repeated key takes its
// last value. Returns false without "=" or for an unknown key, which main reports as an unknown
// argument.
bool set_param(omvi::aec_models::SuppressorParams& p, std::string_view arg) {
  const auto eq = arg.find('=');
  if (eq == std::string_view::npos) return false;
  const std::string key(arg.substr(0, eq));
  // strtof needs a terminated string, which a string_view does not promise, hence the copy.
  const float v = std::strtof(std::string(arg.substr(eq + 1)).c_str(), nullptr);
  // Integer constants are cut towards zero, so 2.9 becomes 2. The order of the leak keys matters:
  // leaks=0.9 replaces the whole list by one value, after which leak0 can be set but leak1 throws
  // from at(). A value of zero or less for leaks empties the list.
  if (key == "smoothing") p.smoothing = v;
  else if (key == "leak0") p.power_leaks.at(0) = v;
  else if (key == "leak1") p.power_leaks.at(1) = v;
  else if (key == "overestimate") p.overestimate = v;
  else if (key == "ratio_exponent") p.ratio_exponent = static_cast<int>(v);
  else if (key == "mask_floor") p.mask_floor = v;
  else if (key == "path_gain_cap") p.path_gain_cap = v;
  else if (key == "update_cap") p.update_cap = v;
  else if (key == "min_correlation") p.min_correlation = v;
  else if (key == "trust_span") p.trust_span = v;
  else if (key == "double_talk_ratio") p.double_talk_ratio = v;
  else if (key == "double_talk_exponent") p.double_talk_exponent = static_cast<int>(v);
  else if (key == "narrow_band_bins") p.narrow_band_bins = static_cast<int>(v);
  else if (key == "narrow_until") p.narrow_until = static_cast<int>(v);
  else if (key == "leaks") p.power_leaks = v > 0.0f ? std::vector<float>{v} : std::vector<float>{};
  else if (key == "wide_band_bins") p.wide_band_bins = static_cast<int>(v);
  else if (key == "noise_overestimate") p.noise_overestimate = v;
  else if (key == "noise_rise") p.noise_rise = v;
  else if (key == "noise_gain_floor") p.noise_gain_floor = v;
  else if (key == "noise_start_hops") p.noise_start_hops = static_cast<int>(v);
  else if (key == "noise_start_rise") p.noise_start_rise = v;
  else if (key == "path_min_correlation") p.path_min_correlation = v;
  else if (key == "path_trust_span") p.path_trust_span = v;
  else if (key == "low_cut_bins") p.low_cut_bins = static_cast<int>(v);
  else if (key == "low_cut_keep") p.low_cut_keep = v;
  else return false;
  return true;
}

// Ends the program when a recording cannot be loaded, so the scoring loops need no error path and
// no mean is taken over a partial set.
std::vector<float> load(const fs::path& p) {
  auto r = omvi::tools::load_mono_recording(p, kRate);
  if (!r) {
    std::fprintf(stderr, "aec_dev_tune: %s\n", r.error().c_str());
    std::exit(1);
  }
  return std::move(r->samples);
}

// Lists the ids of the matching files and keeps those at positions 0, 2, 4 and so on. Any change
// to the files in the directory can move ids between the halves.
std::vector<std::string> ids(const fs::path& dir, std::string_view prefix, std::string_view suffix) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string n = e.path().filename().string();
    // Only the part between prefix and suffix is kept: nearend_mic_fileid_7.wav gives 7. The
    // callers put the id back into the names of the related files.
    if (n.starts_with(prefix) && n.ends_with(suffix)) out.push_back(n.substr(prefix.size(), n.size() - prefix.size() - suffix.size()));
  }
  // Directory iteration has no fixed order, so without sorting the split could differ between
  // machines. The order is that of text: ids 1, 2 and 10 sort as 1, 10, 2, and the tuning half is
  // 1 and 2.
  std::sort(out.begin(), out.end());
  std::vector<std::string> tuning;
  for (std::size_t i = 0; i < out.size(); i += 2) tuning.push_back(out[i]);
  return tuning;
}

}  // namespace

int main(int argc, char** argv) {
  auto params = omvi::aec_models::shipped_suppressor_params();
  bool per_item = false;
  fs::path write_to;
  // The --dev argument overrides the environment variable, which overrides the default. The
  // default is relative to the working directory.
  fs::path dev = std::getenv("OMVI_AEC_DEV_DIR") ? fs::path(std::getenv("OMVI_AEC_DEV_DIR")) : fs::path("../shared/aec-dev");
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // Without a value after it, --dev falls through to set_param, which finds no "=" and so ends
    // the run with exit code 2. The same holds for --write.
    if (arg == "--dev" && i + 1 < argc) {
      dev = argv[++i];
    } else if (arg == "--per-item") {
      per_item = true;
    } else if (arg == "--write" && i + 1 < argc) {
      write_to = argv[++i];
    } else if (!set_param(params, arg)) {
      std::fprintf(stderr, "aec_dev_tune: unknown argument %s\n", argv[i]);
      return 2;
    }
  }
  const std::string s1 = omvi::aec_models::build_suppressor_model(params);
  const std::string s2 = omvi::aec_models::build_synthesis_model();
  // The candidate is written before it is loaded and scored, so the file is there even if the
  // loading below fails.
  if (!write_to.empty()) {
    std::ofstream out(write_to, std::ios::binary | std::ios::trunc);
    out.write(s1.data(), static_cast<std::streamsize>(s1.size()));
    // Flushing here brings a write error to light before the long scoring run starts.
    if (!out.flush()) {
      std::fprintf(stderr, "aec_dev_tune: cannot write %s\n", write_to.c_str());
      return 1;
    }
  }
  // The spans are views into s1 and s2, which live until main returns.
  auto model = aec::EchoCancellerModel::load(std::as_bytes(std::span(s1)), std::as_bytes(std::span(s2)));
  if (!model) {
    std::fprintf(stderr, "aec_dev_tune: %s\n", model.error().message.c_str());
    return 1;
  }
  omvi::tools::RealPathOptions options;
  // With a model set, run_real_path does not load the embedded one, so every score below belongs
  // to the candidate.
  options.model = *model;
  // Each call builds a new canceller and estimator inside run_real_path, so nothing learned on one
  // recording reaches the next. The result has the microphone's length with the latency removed,
  // and can be compared with it sample by sample.
  const auto run = [&](const std::vector<float>& mic, const std::vector<float>& ref) {
    auto r = omvi::tools::run_real_path(mic, ref, options);
    if (!r) std::exit(1);
    return std::move(r->cleaned);
  };

  const fs::path real = dev / "real" / "farend_singletalk";
  // The large start value for worst is replaced by the first file's score.
  double erle = 0, worst = 1e9;
  const auto real_ids = ids(real, "", "_farend_singletalk_mic.wav");
  for (const auto& id : real_ids) {
    const auto mic = load(real / (id + "_farend_singletalk_mic.wav"));
    // 2 * kRate is 48,000 samples, two seconds at this rate.
    const double e = aec::erle_db(mic, run(mic, load(real / (id + "_farend_singletalk_lpb.wav"))), 2 * kRate);
    erle += e;
    worst = std::min(worst, e);
    if (per_item) std::printf("  %-24s ERLE %5.1f dB\n", id.c_str(), e);
  }
  const fs::path dt = dev / "synthetic" / "doubletalk";
  double gain = 0;
  const auto dt_ids = ids(dt, "nearend_mic_fileid_", ".wav");
  for (const auto& id : dt_ids) {
    const auto mic = load(dt / ("nearend_mic_fileid_" + id + ".wav"));
    const auto near = load(dt / ("nearend_speech_fileid_" + id + ".wav"));
    // The two recordings may differ in length, so the range is set by the shorter one: 240,000 and
    // 239,000 samples give an end of 237,200.
    const std::size_t end = std::min(mic.size(), near.size()) - kMaxLag;
    // The score of the cleaned signal minus that of the raw microphone, over the same range; a
    // positive value means the canceller brought the signal closer to the near-end speech.
    const double g = aec::si_sdr_db(run(mic, load(dt / ("farend_speech_fileid_" + id + ".wav"))), near, 0, end, 0, kMaxLag) -
                     aec::si_sdr_db(mic, near, 0, end, 0, kMaxLag);
    gain += g;
    if (per_item) std::printf("  fileid_%-17s DT gain %5.1f dB\n", id.c_str(), g);
  }
  // The generated rooms' double talk (speech-spectrum test signal, tuning seeds): what
  // the canceller's own test bounds on the measuring seed.
  double generated = 0;
  // Counts the scenes as they run, so the mean stays right if the rooms or seeds change.
  int generated_scenes = 0;
  for (const auto& room : aec::standard_rooms()) {
    for (std::uint32_t seed = 1; seed <= 3; ++seed) {
      const auto s = aec::make_scene(aec::SceneKind::double_talk, room, 10.0, seed);
      const std::size_t end = s.mic.size() - kMaxLag;
      // Unlike the recorded sets above, the raw microphone is scored here with 0 as the last
      // argument, while the cleaned signal still gets kMaxLag.
      const double g = aec::si_sdr_db(run(s.mic, s.ref), s.near, s.eval_begin, end, 0, kMaxLag) -
                       aec::si_sdr_db(s.mic, s.near, s.eval_begin, end, 0, 0);
      generated += g;
      ++generated_scenes;
      if (per_item) std::printf("  %-10s seed %u          generated DT gain %5.1f dB\n", room.name.c_str(), seed, g);
    }
  }
  double headset = 0;
  for (std::uint32_t seed = 1; seed <= 3; ++seed) {
    const auto s = aec::make_scene(aec::SceneKind::double_talk, aec::headset_room(), 12.0, seed);
    const std::size_t end = s.mic.size() - kMaxLag;
    // The sign is turned round against the gains above: raw 20 dB and cleaned 18 dB give a loss of
    // 2 dB, so smaller is better.
    const double loss = aec::si_sdr_db(s.mic, s.near, s.eval_begin, end, 0, 0) -
                        aec::si_sdr_db(run(s.mic, s.ref), s.near, s.eval_begin, end, 0, kMaxLag);
    headset += loss;
    if (per_item) std::printf("  headset seed %u            loss %5.1f dB\n", seed, loss);
  }
  // The means are taken over decibel values, not energies. The headset sum is divided by a literal
  // 3, which has to change together with the seed loop above.
  std::printf("tuning half: real ERLE mean %.1f worst %.1f dB (%zu files) | DT gain %.1f dB (%zu sets) | headset loss %.1f dB (seeds 1-3)"
              " | generated DT gain %.1f dB\n",
              erle / real_ids.size(), worst, real_ids.size(), gain / dt_ids.size(), dt_ids.size(), headset / 3,
              generated / generated_scenes);
  return 0;
}
