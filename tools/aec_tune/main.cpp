// Measures candidate constants of the echo suppressor model on the synthetic scenes:
//   aec_tune [key=v1,v2,...]...   keys: smoothing leak1 leak2 (0: one regressor)
//            overestimate ratio_exp mask_floor path_gain_cap update_cap min_corr
//            trust_span dt_ratio (0: off) dt_exp narrow_until wide_bins residual
//            seconds seed
// Unset keys keep the shipped value. Each key takes a comma-separated list; every
// combination is measured, and the line names the keys that vary, except `seed`:
// its list gives the scenes every combination is measured on (by default the
// tuning seeds; the measuring seed is refused, it stays unseen). Prints per room,
// averaged over the seeds: ERLE on echo only (after 3 s), near-end SI-SDR on
// double talk and on near end alone, and the averages.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "audio/aec/echo_canceller.h"
#include "audio/aec/synthetic_scene.h"
#include "tools/aec_models/aec_model_builder.h"

using namespace omvi;

namespace {

// Splits the text at commas, so "8,16" gives {8, 16}. An empty text gives an empty list, which is
// how `seed=` reaches the check for missing seeds in main.
std::vector<float> parse_list(const std::string& text) {
  std::vector<float> v;
  std::stringstream ss(text);
  for (std::string item; std::getline(ss, item, ',');) v.push_back(std::stof(item));
  return v;
}

// Feeds the scene through the canceller in whole chunks of 480; a tail shorter than that is not
// processed and stays zero in the output. The canceller is taken by reference and keeps what
// earlier chunks left in it, so callers pass a new one per scene. A failed chunk ends the program,
// because a score over a half-processed scene could not be compared with the others.
std::vector<float> run(audio::aec::EchoCanceller& c, const audio::aec::SyntheticScene& s) {
  std::vector<float> out(s.mic.size(), 0.0f);
  for (std::size_t i = 0; i + 480 <= s.mic.size(); i += 480) {
    auto r = c.process(std::span(s.mic).subspan(i, 480), std::span(s.ref).subspan(i, 480),
                       std::span(out).subspan(i, 480));
    if (!r) {
      std::fprintf(stderr, "chunk failed: %s\n", r.error().message.c_str());
      std::exit(1);
    }
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  // Every key is filled in before the arguments are read, so the map also serves as the list of
  // accepted names. A key added here must also be copied from `pick` into the parameters in `rec`,
  // or it changes nothing.
  std::map<std::string, std::vector<float>> grid;
  const auto base = aec_models::shipped_suppressor_params();
  grid["smoothing"] = {base.smoothing};
  grid["leak1"] = {base.power_leaks.at(0)};
  // A shipped model with a single leak is shown as leak2 = 0, the value `rec` turns back into a
  // single leak.
  grid["leak2"] = {base.power_leaks.size() > 1 ? base.power_leaks[1] : 0.0f};
  grid["overestimate"] = {base.overestimate};
  grid["ratio_exp"] = {float(base.ratio_exponent)};
  grid["mask_floor"] = {base.mask_floor};
  grid["path_gain_cap"] = {base.path_gain_cap};
  grid["update_cap"] = {base.update_cap};
  grid["min_corr"] = {base.min_correlation};
  grid["trust_span"] = {base.trust_span};
  grid["dt_ratio"] = {base.double_talk_ratio};
  grid["dt_exp"] = {float(base.double_talk_exponent)};
  grid["narrow_until"] = {float(base.narrow_until)};
  grid["wide_bins"] = {float(base.wide_band_bins)};
  grid["residual"] = {1};
  grid["seconds"] = {12};
  grid["seed"] = {};
  // Seeds share the float lists of the other keys and are cast back below; float holds whole
  // numbers exactly up to 16,777,216.
  for (std::uint32_t seed : audio::aec::kTuningSeeds) grid["seed"].push_back(float(seed));
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    const auto eq = arg.find('=');
    if (eq == std::string::npos || !grid.count(arg.substr(0, eq))) {
      std::fprintf(stderr, "unknown argument %s\n", arg.c_str());
      return 2;
    }
    // The given list replaces the preset one rather than adding to it, so `seed=5` drops all
    // tuning seeds.
    grid[arg.substr(0, eq)] = parse_list(arg.substr(eq + 1));
  }
  // The scenes are built once, ahead of the combinations, so their length comes from the first
  // value alone.
  const double seconds = grid["seconds"][0];
  std::vector<std::uint32_t> seeds;
  for (float v : grid["seed"]) {
    const auto seed = static_cast<std::uint32_t>(v);
    if (seed == audio::aec::kMeasuringSeed) {
      std::fprintf(stderr, "seed %u is the measuring seed: tune on others\n", seed);
      return 2;
    }
    seeds.push_back(seed);
  }
  if (seeds.empty()) {
    std::fprintf(stderr, "seed needs at least one value\n");
    return 2;
  }
  // The seeds must leave the grid before `keys` is collected from it. Otherwise three seeds would
  // measure each combination three times over, though its averages already cover all of them.
  grid.erase("seed");
  struct Scenes {
    audio::aec::Room room;
    audio::aec::SyntheticScene echo, dt, near;
  };
  // Per room, one set of scenes per seed.
  std::vector<std::vector<Scenes>> scenes;
  // Scenes are made up front and shared by all combinations, so a difference between two printed
  // lines comes from the constants and not from the signals.
  for (const auto& room : audio::aec::standard_rooms()) {
    scenes.emplace_back();
    for (std::uint32_t seed : seeds)
      scenes.back().push_back({room, audio::aec::make_scene(audio::aec::SceneKind::echo_only, room, seconds, seed),
                               audio::aec::make_scene(audio::aec::SceneKind::double_talk, room, seconds, seed),
                               audio::aec::make_scene(audio::aec::SceneKind::near_only, room, 6.0, seed)});
  }
  // A headset: the far end plays but never reaches the microphone.
  std::vector<audio::aec::SyntheticScene> headsets;
  for (std::uint32_t seed : seeds)
    headsets.push_back(
        audio::aec::make_scene(audio::aec::SceneKind::double_talk, audio::aec::headset_room(), seconds, seed));
  // The synthesis model takes no tuned constant, so one build serves every combination.
  const std::string synthesis = aec_models::build_synthesis_model();

  std::vector<std::string> keys;
  for (const auto& [k, v] : grid) keys.push_back(k);
  std::map<std::string, float> pick;
  // Walks the grid depth first: level `ki` fixes one value of `keys[ki]` and recurses, and past
  // the last key `pick` holds one value per key and the combination is measured. Keys come in the
  // map's sorted order, so `smoothing=0.8,0.9 min_corr=0.1,0.2` gives four lines with min_corr
  // changing slowest. A std::function is used because the lambda has to call itself.
  std::function<void(std::size_t)> rec = [&](std::size_t ki) {
    if (ki < keys.size()) {
      for (float v : grid[keys[ki]]) {
        pick[keys[ki]] = v;
        rec(ki + 1);
      }
      return;
    }
    // Starting from the shipped parameters keeps any field without a key at its shipped value.
    aec_models::SuppressorParams p = base;
    p.smoothing = pick["smoothing"];
    p.power_leaks = {pick["leak1"]};
    if (pick["leak2"] > 0) p.power_leaks.push_back(pick["leak2"]);
    p.overestimate = pick["overestimate"];
    p.ratio_exponent = static_cast<int>(pick["ratio_exp"]);
    p.mask_floor = pick["mask_floor"];
    p.path_gain_cap = pick["path_gain_cap"];
    p.update_cap = pick["update_cap"];
    p.min_correlation = pick["min_corr"];
    p.trust_span = pick["trust_span"];
    p.double_talk_ratio = pick["dt_ratio"];
    p.double_talk_exponent = static_cast<int>(pick["dt_exp"]);
    p.narrow_until = static_cast<int>(pick["narrow_until"]);
    p.wide_band_bins = static_cast<int>(pick["wide_bins"]);
    std::string suppressor;
    // The builder throws on constants it cannot use. Only that combination is skipped, so the rest
    // of a long grid still runs; a built model that fails to load ends the program instead.
    try {
      suppressor = aec_models::build_suppressor_model(p);
    } catch (const std::exception& e) {
      std::printf("skipped: %s\n", e.what());
      return;
    }
    auto model = audio::aec::EchoCancellerModel::load(std::as_bytes(std::span(suppressor.data(), suppressor.size())),
                                               std::as_bytes(std::span(synthesis.data(), synthesis.size())));
    if (!model) {
      std::fprintf(stderr, "%s\n", model.error().message.c_str());
      std::exit(1);
    }
    double sum_erle = 0, sum_dt = 0, sum_near = 0;
    for (const auto& [k, v] : pick) {
      if (grid[k].size() > 1) std::printf("%s=%g ", k.c_str(), v);
    }
    std::printf("|");
    // Each scene gets its own canceller, so nothing adapted on one scene carries over into the
    // score of the next.
    const auto fresh = [&] {
      return audio::aec::EchoCanceller::create(model.value(), {.residual_enabled = pick["residual"] != 0}).value();
    };
    const std::size_t lat = audio::aec::kLatencySamples;
    for (const auto& per_seed : scenes) {
      double erle = 0, dt = 0, nr = 0;
      for (const auto& s : per_seed) {
        auto c1 = fresh();
        // Dividing each term by the seed count makes the sum a mean: 30, 33 and 36 dB over three
        // seeds add 10 + 11 + 12 = 33.
        erle += audio::aec::erle_db(s.echo.mic, run(c1, s.echo), s.echo.eval_begin) / per_seed.size();
        auto c2 = fresh();
        dt += audio::aec::si_sdr_db(run(c2, s.dt), s.dt.near, s.dt.eval_begin, s.dt.mic.size() - 1000, lat, lat) /
              per_seed.size();
        auto c3 = fresh();
        // Near end alone is scored from a fixed sample 24000 instead of the scene's `eval_begin`;
        // like double talk, it stops 1000 samples before the end.
        nr += audio::aec::si_sdr_db(run(c3, s.near), s.near.near, 24000, s.near.mic.size() - 1000, lat, lat) /
              per_seed.size();
      }
      std::printf(" %5.1f %5.1f %5.1f |", erle, dt, nr);
      sum_erle += erle;
      sum_dt += dt;
      sum_near += nr;
    }
    // The headset result is averaged over the seeds on its own and stays out of the room means,
    // which divide by the number of rooms.
    double hs = 0;
    for (const auto& headset : headsets) {
      auto c4 = fresh();
      hs += audio::aec::si_sdr_db(run(c4, headset), headset.near, headset.eval_begin, headset.mic.size() - 1000, lat,
                                  lat) /
            headsets.size();
    }
    const double n = double(scenes.size());
    std::printf(" mean ERLE %5.1f  DT SDR %5.1f  near SDR %5.1f  headset DT SDR %5.1f\n", sum_erle / n, sum_dt / n,
                sum_near / n, hs);
    // Flushing per combination shows progress during a long grid, even when the output goes to a
    // pipe or file.
    std::fflush(stdout);
  };
  std::printf("seeds");
  for (std::uint32_t seed : seeds) std::printf(" %u", seed);
  std::printf("; per room, averaged over them: ERLE dB, double-talk SI-SDR dB, near-only SI-SDR dB\n");
  rec(0);
  return 0;
}
