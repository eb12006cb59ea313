// Measures candidate constants of the echo suppressor model on the synthetic scenes:
//   aec_tune [smoothing=..] [ref_decay=..] [overestimate=..] [mask_floor=..]
//            [path_gain_cap=..] [update_cap=..] [power=0|1] [min_corr=..] [residual=0|1] [seconds=..]
// Each key takes a comma-separated list; every combination is measured. Prints per
// room: ERLE on echo only (after 3 s), near-end SI-SDR on double talk and on near
// end alone, and the averages.
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "aec/echo_canceller.h"
#include "aec/synthetic_scene.h"
#include "aec_model_builder.h"

using namespace omvi;

namespace {

std::vector<float> parse_list(const std::string& text) {
  std::vector<float> v;
  std::stringstream ss(text);
  for (std::string item; std::getline(ss, item, ',');) v.push_back(std::stof(item));
  return v;
}

std::vector<float> run(aec::EchoCanceller& c, const aec::SyntheticScene& s) {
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
  std::map<std::string, std::vector<float>> grid;
  const auto base = aec_models::shipped_suppressor_params();
  grid["smoothing"] = {base.smoothing};
  grid["ref_decay"] = {base.ref_decay};
  grid["overestimate"] = {base.overestimate};
  grid["mask_floor"] = {base.mask_floor};
  grid["path_gain_cap"] = {base.path_gain_cap};
  grid["update_cap"] = {base.update_cap};
  grid["power"] = {base.power_domain ? 1.0f : 0.0f};
  grid["min_corr"] = {base.min_correlation};
  grid["residual"] = {1};
  grid["seconds"] = {12};
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    const auto eq = arg.find('=');
    if (eq == std::string::npos || !grid.count(arg.substr(0, eq))) {
      std::fprintf(stderr, "unknown argument %s\n", arg.c_str());
      return 2;
    }
    grid[arg.substr(0, eq)] = parse_list(arg.substr(eq + 1));
  }
  const double seconds = grid["seconds"][0];
  struct Scenes {
    aec::Room room;
    aec::SyntheticScene echo, dt, near;
  };
  std::vector<Scenes> scenes;
  for (const auto& room : aec::standard_rooms()) {
    scenes.push_back({room, aec::make_scene(aec::SceneKind::echo_only, room, seconds),
                      aec::make_scene(aec::SceneKind::double_talk, room, seconds),
                      aec::make_scene(aec::SceneKind::near_only, room, 6.0)});
  }
  // A headset: the far end plays but never reaches the microphone.
  const auto headset = aec::make_scene(aec::SceneKind::double_talk, aec::headset_room(), seconds);
  const std::string synthesis = aec_models::build_synthesis_model();

  std::vector<std::string> keys;
  for (const auto& [k, v] : grid) keys.push_back(k);
  std::map<std::string, float> pick;
  std::function<void(std::size_t)> rec = [&](std::size_t ki) {
    if (ki < keys.size()) {
      for (float v : grid[keys[ki]]) {
        pick[keys[ki]] = v;
        rec(ki + 1);
      }
      return;
    }
    aec_models::SuppressorParams p = base;
    p.smoothing = pick["smoothing"];
    p.ref_decay = pick["ref_decay"];
    p.overestimate = pick["overestimate"];
    p.mask_floor = pick["mask_floor"];
    p.path_gain_cap = pick["path_gain_cap"];
    p.update_cap = pick["update_cap"];
    p.power_domain = pick["power"] != 0;
    p.min_correlation = pick["min_corr"];
    const std::string suppressor = aec_models::build_suppressor_model(p);
    auto model = aec::EchoCancellerModel::load(std::as_bytes(std::span(suppressor.data(), suppressor.size())),
                                               std::as_bytes(std::span(synthesis.data(), synthesis.size())));
    if (!model) {
      std::fprintf(stderr, "%s\n", model.error().message.c_str());
      std::exit(1);
    }
    double sum_erle = 0, sum_dt = 0, sum_near = 0;
    std::printf("s=%.4f decay=%.2f beta=%.2f pow=%d rho0=%.2f gmin=%.3f hcap=%.1f ucap=%.1f res=%d |", p.smoothing,
                p.ref_decay, p.overestimate, int(p.power_domain), p.min_correlation, p.mask_floor, p.path_gain_cap,
                p.update_cap, int(pick["residual"]));
    for (const auto& s : scenes) {
      const auto fresh = [&] {
        return aec::EchoCanceller::create(model.value(), {.residual_enabled = pick["residual"] != 0}).value();
      };
      auto c1 = fresh();
      const double erle = aec::erle_db(s.echo.mic, run(c1, s.echo), s.echo.eval_begin);
      auto c2 = fresh();
      const std::size_t lat = aec::kLatencySamples;
      const double dt = aec::si_sdr_db(run(c2, s.dt), s.dt.near, s.dt.eval_begin, s.dt.mic.size() - 1000, lat, lat);
      auto c3 = fresh();
      const double nr = aec::si_sdr_db(run(c3, s.near), s.near.near, 24000, s.near.mic.size() - 1000, lat, lat);
      std::printf(" %5.1f %5.1f %5.1f |", erle, dt, nr);
      sum_erle += erle;
      sum_dt += dt;
      sum_near += nr;
    }
    auto c4 = aec::EchoCanceller::create(model.value(), {.residual_enabled = pick["residual"] != 0}).value();
    const double hs = aec::si_sdr_db(run(c4, headset), headset.near, headset.eval_begin, headset.mic.size() - 1000,
                                     aec::kLatencySamples, aec::kLatencySamples);
    const double n = double(scenes.size());
    std::printf(" mean ERLE %5.1f  DT SDR %5.1f  near SDR %5.1f  headset DT SDR %5.1f\n", sum_erle / n, sum_dt / n,
                sum_near / n, hs);
    std::fflush(stdout);
  };
  std::printf("per room: ERLE dB, double-talk SI-SDR dB, near-only SI-SDR dB\n");
  rec(0);
  return 0;
}
