#include "tools/aec_models/aec_model_builder.h"

#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <numbers>
#include <optional>
#include <utility>
#include <stdexcept>
#include <vector>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <onnx/onnx_pb.h>

namespace omvi::aec_models {

SuppressorParams shipped_suppressor_params() {
  // Chosen with tools/aec_tune on the synthetic scenes of src/audio/aec/synthetic_scene.h:
  // speech-like far and near talkers at 24 kHz, three rooms (direct path 1-6 ms after
  // alignment, T60 0.10 / 0.20 / 0.35 s, echo -6 / -3 / -6 dB), 12 s scenes in
  // 480-sample chunks, residual stage on. Figures: mean over the rooms of ERLE on echo
  // only after 3 s, of near-end SI-SDR in double talk, and SI-SDR of a headset (double
  // talk, no echo path); first averaged over scene seeds 1-3, then seed 1 alone (the
  // benchmark's scenes). Near end alone stays at the noise floor (35.7-40.5 dB) for
  // every candidate.
  //
  //   candidate                                          | seeds 1-3          | seed 1
  //                                                      | ERLE  DT    hs     | ERLE  DT    hs
  //   one max-hold envelope, decay 0.93/hop, p 2, beta 48,
  //     s 0.998, ucap 4, floor 0.003 (the previous model) | 32.8   9.7  28.3   | 31.5   9.4  26.7
  //   leaky power regressors 0.6 + 0.9, larger estimate,
  //     p 4, beta 2048, s 0.999, ucap 12, floor 0.003     | 36.9   9.8  29.9   | 39.7   9.5  28.4
  //   ... floor 0.0003 (0.0001 and 0.00001: the same)     | 38.8   9.8  29.9   | 42.7   9.5  28.4
  //   ... double-talk relaxation, ratio 2                 | 34.6  11.9  32.5   | 35.7  10.8  30.1
  //   ... ratio 4                                         | 37.4  11.3  32.3   | 39.7  10.5  30.0
  //   ... ratio 8                                         | 38.7  10.7  32.1   | 42.6  10.1  30.0
  //   ... ratio 4 squared                                 | 36.4  12.1  32.8   | 37.9  10.8  30.2
  //   ... ratio 4 squared, beta 4096                      | 39.3  11.7  32.7   | 42.5  10.5  30.2  <- shipped
  //   ... ratio 4 squared, beta 6000                      | 40.8  11.4  32.6   | 43.6  10.3  30.2
  //   ... ratio 4 squared, beta 8192                      | 41.4  11.1  32.5   | 43.8  10.1  30.1
  //   ... beta 6000, s 0.998 / 0.9995                     | 39.5 / 41.3, DT 11.1 / 11.3, hs 32.2 / 32.0
  //   ... beta 6000, min correlation 0.25                 | 37.9  11.8  32.9   | 39.8  10.5  30.4
  // Single regressors fit one room each (seed 1, beta 48, p 2): leak 0.7 gave
  // 37.7 / 39.4 / 19.0 dB ERLE per room, 0.9 gave 25.8 / 34.0 / 40.6. Taking the better
  // correlated of two regressors per band fell short of either alone (30.7 dB mean); the
  // larger of the two echo estimates gave 42.5. Bands of eight bins everywhere lost about
  // 6 dB of ERLE against four; eight-bin bands above 6.75 kHz lost nothing and make room
  // for the second regressor. A fourth-power ratio with beta 2048 gave 40.1 / 9.1 / 26.7
  // (seed 1) where the square with beta 40 gave 40.1 / 8.9 / 25.9. Update caps of 8-16
  // gained 0.3-0.4 dB of double-talk SDR over 4 (64 and above lost it again); a
  // trust span of 0.2-0.5 instead of 0.8 bought 1-3 dB of ERLE for 1-2 dB of
  // double-talk SDR; path gain caps above 4 changed nothing.
  //
  // Then on real recordings, through the capture pipeline's path (estimator, alignment,
  // canceller), with tools/aec_models/aec_dev_tune: the tuning half of the echo
  // development set (5 real far-end recordings, 5 double-talk sets; the other half is
  // held out for aec_dev_eval) and headset scenes of seeds 1-3.
  //
  //   candidate                                  | real ERLE mean (worst) | DT gain | headset loss
  //   the constants above                        | 11.6 (0.1)             | 2.6     | 5.3
  //   smoothing 0.99 / 0.99 + trust span 0.4     |  9.1 / 10.4            | 3.0/4.9 | 11.9 / 19.9
  //   smoothing 0.995, double-talk ratio 8       | 10.3                   | 3.7     | 8.4
  //   no double-talk relaxation                  | 13.6 (0.7)             | 3.6     | 9.2
  //   min correlation 0.1, trust span 0.3        | 16.5                   | 3.9     | 12.7
  //   leak 0.97 for the slow regressor, s 0.997  |  9.0                   | 1.9     | 6.6
  //   beta 65536 / 262144 / 1e6                  | 15.5 / 16.6 / 17.1     | 3.6/3.8/3.5 | 6.0 / 6.6 / 7.2
  //   beta 65536, double-talk ratio 8            | 16.3 (0.3)             | 3.9     | 6.6
  // The last gains 4.7 dB of real ERLE but drops the generated double-talk SI-SDR gain to
  // 3.8-5.0 dB (the canceller's test asks for more than 5), so the constants stay. None of
  // these reaches the real-recording targets: the design's echo estimate itself falls
  // short there (see the development-set table in README.md).
  //
  // What the recordings showed: on several of them the quietest frames lie only 3-15 dB
  // under the mic's mean, so a canceller that leaves the room's noise in scores no more
  // than that; one (0B-YT...) has echo 25-35 dB louder than the reference at 4.5-7 kHz,
  // beyond the path gain and update caps; and a trust span short enough to believe real
  // paths made chance correlation of two talkers in a headset cost their voice. So: a
  // stationary-noise floor per band (bands of eight bins from bin 112 to make room in
  // the state), larger caps, and a gate on the correlation pooled over all bands, which
  // a real path raises and two overlapping talkers do not. Same tool, same half:
  //
  //   candidate (each row adds to the one above)           | real ERLE mean (worst) | DT gain | headset loss
  //   the constants above                                  | 11.4 (0.2)             | 3.8     | 3.5
  //   eight-bin bands from bin 112                          | 11.4 (0.2)             | 3.8     | 3.5
  //   path gain cap 64, update cap 200                      | 12.8 (7.8)             | 3.9     | 2.4
  //   noise floor: overestimate 16, rise 1.005, floor 0.03  | 17.1 (7.6)             | 3.2     | 0.9
  //     (overestimate 4 / 8 / 32 / 64: ERLE 12.7-23.3, DT 3.6-2.2, headset 2.6-4.2 dB)
  //   pooled-correlation gate 0.2 + 0.1                     | 17.1 (7.6)             | 3.2     | -2.4
  //     (pooled as sum cov / sqrt(sum var_m * sum var_x): 0B-YT fell to 0.5 dB)
  //   trust span 0.4                                        | 25.0 (10.2)            | 3.2     | -2.1
  //     (0.2: 25.8, DT 2.8; beta 65536 instead: 24.9, DT 3.3)
  //   noise overestimate 64, rise 1.002                     | 28.7 (10.2)            | 3.1     | -0.7
  //     (128 with rise 1.001: 30.8, DT 3.0, headset 0.6; relaxing the noise term in
  //     double talk as beta is relaxed bought DT only with ERLE, on the same line)
  //   smoothing 0.997                                       | 27.0 (10.5)            | 3.9     | -0.6  <- shipped
  //     (0.998: 27.8, DT 3.5; 0.996: 25.5, DT 4.2, one headset seed 2.1 dB; 0.995: 23.3,
  //     DT 4.3, headset 2.0; noise overestimate 128 at 0.997: 29.4, DT 3.8, headset 1.6)
  // Tried on the way and left out: a regressor on the reference power summed over all
  // bins (for echo a loudspeaker driven hard puts where the reference has little)
  // gained nothing on 0B-YT; a gain on the whole hop, all of it removed when the echo
  // and noise estimates explain the mic, bought ERLE only with double talk (19.1 / DT
  // 2.1 against 17.1 / 3.2). From the shipped constants: a first leaky stage (0.6-0.8)
  // before either decay, for echo that builds up over a few hops, 23.6-25.1 / DT
  // 3.6-4.0; the path gain through the origin (mean(M X) / mean(X^2)) instead of the
  // centred slope, 14.8-25.4 / DT 1.9-3.6 over beta 16-4096; the band power smoothed
  // (0.7-0.95 a hop) before the noise floor follows it, with noise overestimates of
  // 8-32, 23.4-27.8 / DT 4.0-2.9, on the line the unsmoothed floor draws. The bands
  // for these (eight bins from bin 80, to fit the state) alone give 24.9 / 3.9.
  //
  // Then, with a small move of the lock (within 24 samples) no longer resetting the
  // canceller (the pipeline's change, not the model's: tuning half 26.3 dB, DT 4.6,
  // headset -0.7), a fault of the noise floor: it starts at the first hop after a
  // reset, and a recording that opens with 5 ms at -74 dBFS (5Glx...) pins it far
  // under the room, whence it climbs at 1.6 dB/s; with the whole-file delay given
  // (no reset at the lock) that file kept 6.2 dB. A hop count in the state now
  // starts the floor over the first hops after a reset (it follows the power, x2 a
  // hop, and removes nothing), then it falls to the quietest hop as before:
  //
  //   candidate                                         | real ERLE mean (worst) | DT gain | headset loss
  //   start over 24 hops (0.13 s)                       | 27.0 (10.5)            | 4.5     | -0.6  <- shipped
  //   start over 12 / 16 hops, or 24 at x1.5 a hop       | 26.1 (10.5)            | 4.5     | -0.6
  //   start over 32 hops                                 | 27.0 (10.5)            | 4.4     | -0.6
  //   start over 47 hops                                 | 26.9 (10.5)            | 4.3     | -0.6
  //   47 hops, removing under the starting floor too     | 27.3 (10.5)            | 4.2     | -0.6
  //     (it removes 30 dB of everything for 0.25 s after each reset)
  //   94 / 188 hops at x1.05 / x1.03 a hop               | 26.3 (10.5)            | 4.2/4.1 | -0.6
  //     (climbs too little: 5Glx given the delay stays at 6.2)
  //   while the hop's power is 30-40 dB over the floor, climb 8-25 dB/s instead
  //                                                      | 26.3-26.4 (10.5)       | 4.5-4.6 | 0.1-1.6
  //   the means as plain averages of the hops seen after a reset until that is
  //   slower than the smoothing (learning in tenths of a second, not seconds)
  //                                                      | 22.6 (10.9)            | 5.2     | -0.7
  //     (-mqTm 49.3 -> 33.9: a path learnt from the first hops is believed too soon)
  //   only part of the means' product taken out of Cov and Var (0.95 / 0.9 / 0.8 /
  //   0.6; a fresh state, whose means are still small, does this and removes 20-40
  //   dB more of 2vdS for a few seconds after each reset)
  //                                                      | 27.2 / 27.3 / 27.9 / 29.0 | 4.4 / 4.3 / 4.1 / 3.7 | -0.3 / 0.1 / 2.9 / 10.8
  //   the means' step scaled by max(0.03-0.3, min(1, 2-8 x the power the untrusted
  //   path gains predict / the mic's)), learning less while a near end talks
  //                                                      | 25.5-26.9 (9.3-10.3)   | 3.2-4.2 | -0.9
  //   from the shipped constants, one at a time: double-talk ratio 2 / 8, exponent
  //   1 / 3, beta 1024 / 16384, update cap 32 / 64, trust span 0.6, min correlation
  //   0.3, mask floor 0.003, ratio exponent 2 with beta 64, leak1 0.93 / 0.95, leak0
  //   0.8: ERLE 22.4-27.4, DT 3.7-4.6: none gains double talk without ERLE.
  //
  // Then what the double-talk sets that lost (5033, 7478) hold: their echo carries a
  // slow drift of the microphone's zero (+-0.1 to 0.18 of full scale over seconds,
  // -16 to -20 dBFS, nearly all of it under 20 Hz), which is most of their "echo while
  // the far end is silent" and which no reference predicts. SpeexDSP's echo canceller
  // alone (no preprocessor) gains 11.0 / 6.9 dB there because its input notch takes
  // that offset out. Several real recordings hold room rumble there as well. So the
  // two bins under speech (0 and 47 Hz) are now cut where they stand well over what
  // the mask keeps of the four bins above them; where they do not, they hold the
  // kept speech's own leakage into a block's lowest bins and pass (a headset's voice
  // loses nothing). Tuning half:
  //
  //   candidate                                         | real ERLE mean (worst) | DT gain | headset loss
  //   bin 0 cut outright, left out of the statistics too | 22.8 (10.5)            | 6.5     | 13.4
  //     (the band's noise floor then misses that bin's room noise: -mqTm 48.7 -> 38.8)
  //   bins 0-1 the same                                  | 21.7 (10.5)            | 6.6     | 12.0
  //   bin 0 cut outright (mask only)                     | 27.5 (10.5)            | 6.4     | 13.4
  //     (a block's mean is part of the voice too: its SI-SDR 45.7 -> 32 dB)
  //   bin 0 kept up to keep x the mean of bins 1-4,
  //     keep 0.1 / 0.3 / 1 / 1.5 / 2                     | 27.5-27.2 (10.5)       | 6.4-6.3 | 11.2 / 6.3 / 1.6 / 0.3 / -0.3
  //     keep 3 / 4 / 10                                  | 27.1 / 27.1 / 27.0     | 6.2 / 6.1 / 5.4 | -0.6
  //   bins 0-1 kept up to 3 x the mean of bins 2-5        | 29.3 (10.5)            | 6.1     | -0.4
  //   ... keep 2                                         | 30.3 (10.5)            | 6.2     | 0.4 (one seed 1.0)
  //   bins 0-2 (up to 141 Hz, a low voice's pitch), keep 3 | 29.8 (10.5)          | 5.9     | -0.4
  //   bins 0-1 kept up to 3 x the mean of what the mask
  //     keeps of bins 2-5 (where echo goes, they follow)  | 32.4 (10.5)            | 6.4     | -0.4  <- shipped
  //     keep 1 / 2 / 4 / 6                               | 32.5 / 32.5 / 32.4 / 32.4 | 6.4 / 6.4 / 6.3 / 6.2 | 3.5 / 0.4 / -0.6 / -0.6
  //     bin 0 only / bins 0-2                            | 27.4 / 32.8            | 6.4 / 6.3 | -0.6 / -0.4
  //   then one at a time: double-talk ratio 3 / 6, overestimate 2048 / 8192, noise
  //   overestimate 32 / 128, trust span 0.3, mask floor 0.001: ERLE 30.6-33.3, DT
  //   5.9-6.5, headset -1.5-1.7 dB; none gains both ERLE and DT.
  //   Before the low cut, the same relaxation per band instead of (or with) the whole
  //   hop's, ratio 1-8: ERLE 22.0-26.5, DT 5.0-6.2 (the first low cut: 29.3, 6.1).
  SuppressorParams p;
  p.smoothing = 0.997f;
  p.power_leaks = {0.6f, 0.9f};
  p.overestimate = 4096.0f;
  p.ratio_exponent = 4;
  p.mask_floor = 0.0003f;
  p.path_gain_cap = 64.0f;
  p.update_cap = 200.0f;
  p.min_correlation = 0.2f;
  p.trust_span = 0.4f;
  p.double_talk_ratio = 4.0f;
  p.double_talk_exponent = 2;
  p.narrow_until = 112;
  p.noise_overestimate = 64.0f;
  p.noise_rise = 1.002f;
  p.noise_gain_floor = 0.03f;
  p.noise_start_hops = 24;
  p.noise_start_rise = 2.0f;
  p.path_min_correlation = 0.2f;
  p.path_trust_span = 0.1f;
  p.low_cut_bins = 2;
  p.low_cut_keep = 3.0f;
  return p;
}

namespace {

constexpr std::int64_t kIrVersion = 8;
constexpr std::int64_t kOpset = 17;  // the newest set the ONNX checker of the build knows
constexpr int kBins = 257;
constexpr int kBlock = 512;
constexpr int kStateSize = 2 * 128 * 2;  // 512 values

class GraphBuilder {
 public:
  explicit GraphBuilder(const char* name) {
    model_.set_ir_version(kIrVersion);
    model_.set_producer_name("omvi-aec-models");
    model_.set_producer_version("1");
    auto* opset = model_.add_opset_import();
    opset->set_domain("");
    opset->set_version(kOpset);
    graph_ = model_.mutable_graph();
    graph_->set_name(name);
  }

  void input(const std::string& name, std::initializer_list<std::int64_t> dims) {
    set_type(graph_->add_input(), name, std::vector<std::int64_t>(dims));
  }
  void output(const std::string& name, std::optional<std::vector<std::int64_t>> dims) {
    auto* vi = graph_->add_output();
    if (dims) {
      set_type(vi, name, *dims);
    } else {  // [1, 1, length known when run]
      set_type(vi, name, {1, 1});
      vi->mutable_type()->mutable_tensor_type()->mutable_shape()->add_dim()->set_dim_param("length");
    }
  }

  std::string floats(const std::string& name, const std::vector<std::int64_t>& dims, const std::vector<float>& v) {
    auto* t = graph_->add_initializer();
    t->set_name(name);
    t->set_data_type(onnx::TensorProto::FLOAT);
    for (auto d : dims) t->add_dims(d);
    for (float x : v) t->add_float_data(x);
    return name;
  }
  std::string scalar(const std::string& name, float v) { return floats(name, {}, {v}); }
  std::string ints(const std::string& name, const std::vector<std::int64_t>& v) {
    auto* t = graph_->add_initializer();
    t->set_name(name);
    t->set_data_type(onnx::TensorProto::INT64);
    t->add_dims(static_cast<std::int64_t>(v.size()));
    for (auto x : v) t->add_int64_data(x);
    return name;
  }

  // Adds a node with one output named `out` and returns that name.
  std::string node(const std::string& op, const std::vector<std::string>& inputs, const std::string& out) {
    auto* n = graph_->add_node();
    n->set_op_type(op);
    n->set_name(out + "_" + op);
    for (const auto& i : inputs) n->add_input(i);
    n->add_output(out);
    return out;
  }
  // Attributes of the node added last.
  void int_attr(const char* name, std::int64_t v) {
    auto* a = last_node()->add_attribute();
    a->set_name(name);
    a->set_type(onnx::AttributeProto::INT);
    a->set_i(v);
  }
  void ints_attr(const char* name, std::initializer_list<std::int64_t> v) {
    auto* a = last_node()->add_attribute();
    a->set_name(name);
    a->set_type(onnx::AttributeProto::INTS);
    for (auto x : v) a->add_ints(x);
  }

  std::string serialize() const {
    std::string bytes;
    {
      google::protobuf::io::StringOutputStream stream(&bytes);
      google::protobuf::io::CodedOutputStream coded(&stream);
      coded.SetSerializationDeterministic(true);
      if (!model_.SerializeToCodedStream(&coded)) throw std::runtime_error("model serialisation failed");
    }
    return bytes;
  }

 private:
  static void set_type(onnx::ValueInfoProto* vi, const std::string& name, const std::vector<std::int64_t>& dims) {
    vi->set_name(name);
    auto* tt = vi->mutable_type()->mutable_tensor_type();
    tt->set_elem_type(onnx::TensorProto::FLOAT);
    auto* shape = tt->mutable_shape();
    for (auto d : dims) shape->add_dim()->set_dim_value(d);
  }

  onnx::NodeProto* last_node() { return graph_->mutable_node(graph_->node_size() - 1); }

  onnx::ModelProto model_;
  onnx::GraphProto* graph_ = nullptr;
};

const std::vector<std::int64_t> kMagShape = {1, 1, kBins};
const std::vector<std::int64_t> kBlockShape = {1, 1, kBlock};
const std::vector<std::int64_t> kStateShape = {1, 2, 128, 2};

void suppressor_interface(GraphBuilder& g) {
  g.input("input_3", {1, 1, kBins});
  g.input("input_5", {1, 2, 128, 2});
  g.input("input_4", {1, 1, kBins});
}
void synthesis_interface(GraphBuilder& g) {
  g.input("input_6", {1, 1, kBlock});
  g.input("input_8", {1, 2, 128, 2});
  g.input("input_7", {1, 1, kBlock});
}

}  // namespace

std::string build_suppressor_model(const SuppressorParams& p) {
  // Band edges: bands of narrow_band_bins bins up to narrow_until, wide_band_bins
  // above; the Nyquist bin joins the last band.
  std::vector<int> edges = {0};
  while (edges.back() < kBins - 1) {
    const int width = edges.back() < p.narrow_until ? p.narrow_band_bins : p.wide_band_bins;
    edges.push_back(std::min(edges.back() + width, kBins - 1));
  }
  edges.back() = kBins;
  const int bands = static_cast<int>(edges.size()) - 1;
  const int regressors = static_cast<int>(p.power_leaks.size());
  const bool noise = p.noise_overestimate > 0.0f && p.noise_gain_floor < 1.0f;
  const bool counted = p.noise_start_hops > 0;
  const int counter_slot = (2 + 4 * regressors + (noise ? 1 : 0)) * bands;
  const int used_state = counter_slot + (counted ? 1 : 0);
  if (used_state > kStateSize) throw std::invalid_argument("suppressor statistics do not fit the state");
  GraphBuilder g("omvi_echo_suppressor");
  suppressor_interface(g);
  g.output("Identity", kMagShape);
  g.output("Identity_1", kStateShape);

  const auto flat_bins = g.ints("flat_bins", {kBins});
  const auto flat_state = g.ints("flat_state", {kStateSize});
  const auto mag_shape = g.ints("mag_shape", kMagShape);
  const auto state_shape = g.ints("state_shape", kStateShape);
  const auto axis0 = g.ints("axis0", {0});
  const auto range = [&](const std::string& name, std::int64_t begin, std::int64_t end) {
    return std::pair{g.ints(name + "_begin", {begin}), g.ints(name + "_end", {end})};
  };
  // Per-band means of a 257-bin vector, and a per-band vector spread over its bins,
  // as products with constant matrices.
  std::vector<float> averaging(static_cast<std::size_t>(kBins * bands), 0.0f);
  std::vector<float> spreading(static_cast<std::size_t>(bands * kBins), 0.0f);
  for (int b = 0; b < bands; ++b) {
    for (int k = edges[b]; k < edges[b + 1]; ++k) {
      averaging[static_cast<std::size_t>(k * bands + b)] = 1.0f / static_cast<float>(edges[b + 1] - edges[b]);
      spreading[static_cast<std::size_t>(b * kBins + k)] = 1.0f;
    }
  }
  const auto band_means = g.floats("band_means", {kBins, bands}, averaging);
  const auto band_spread = g.floats("band_spread", {bands, kBins}, spreading);
  const auto to_bands = [&](const std::string& v) { return g.node("MatMul", {v, band_means}, v + "_bands"); };
  const auto to_bins = [&](const std::string& v) { return g.node("MatMul", {v, band_spread}, v + "_bins"); };
  const auto mul = [&](const std::string& a, const std::string& b, const std::string& out) {
    return g.node("Mul", {a, b}, out);
  };

  // Bounded inputs keep every product below float overflow, and the state's values
  // (means of non-negative quantities) non-negative, so that any finite input gives a
  // finite output. Audio magnitudes stay far below the caps (at most 512 for samples
  // in [-1, 1]).
  const auto zero = g.scalar("zero", 0.0f);
  const auto m = g.node(
      "Clip", {g.node("Reshape", {"input_3", flat_bins}, "mic_mag_raw"), zero, g.scalar("mag_cap", 1e6f)}, "mic_mag");
  const auto r = g.node("Clip", {g.node("Reshape", {"input_4", flat_bins}, "ref_mag_raw"), zero, "mag_cap"}, "ref_mag");
  const auto s = g.node(
      "Clip", {g.node("Reshape", {"input_5", flat_state}, "state_raw"), zero, g.scalar("state_cap", 1e12f)}, "state");
  int next_slot = 0;
  const auto slice = [&](const std::string& name) {
    const auto [b, e] = range(name, next_slot * bands, (next_slot + 1) * bands);
    ++next_slot;
    return g.node("Slice", {s, b, e, axis0}, name);
  };
  const auto one = g.scalar("one", 1.0f);
  const auto stat_floor = g.scalar("stat_floor", p.stat_floor);
  // Hops since the last reset (a zero state), for the noise floor's start.
  std::string hops;
  if (counted) {
    const auto [b, e] = range("hop_count", counter_slot, counter_slot + 1);
    hops = g.node("Slice", {s, b, e, axis0}, "hop_count");
  }
  const auto keep = g.scalar("smoothing", p.smoothing);
  const auto take = g.scalar("smoothing_rest", 1.0f - p.smoothing);
  const auto smooth = [&](const std::string& old, const std::string& inst_bands, const std::string& name) {
    return g.node("Add", {mul(old, keep, name + "_kept"), mul(inst_bands, take, name + "_taken")}, name);
  };
  const auto centred = [&](const std::string& mean_ab, const std::string& mean_a, const std::string& mean_b,
                           const std::string& name) {
    return g.node("Max", {g.node("Sub", {mean_ab, mul(mean_a, mean_b, name + "_means")}, name + "_raw"), zero}, name);
  };

  const auto mean_m = slice("mic_mean");
  const auto mean_mm = slice("mic_power_mean");
  const auto var_m = centred(mean_mm, mean_m, mean_m, "var_m");
  const auto ref_power = mul(r, r, "ref_power");
  // The mic magnitude learned from: far above every regressor's prediction it is near end.
  std::string max_env;

  struct Regressor {
    std::string power_env, env, mean_x, mean_mx, mean_xx;
  };
  std::vector<Regressor> regs;
  std::string best_echo;
  for (int i = 0; i < regressors; ++i) {
    const std::string tag = "reg" + std::to_string(i) + "_";
    Regressor reg;
    const auto power_env_old = slice(tag + "power_env");
    reg.mean_x = slice(tag + "ref_mean");
    reg.mean_mx = slice(tag + "cross_mean");
    reg.mean_xx = slice(tag + "ref_power_mean");
    // Leaky integral of the reference power: the echo of a room whose reverberation
    // loses (1 - leak) of its power per hop.
    const float leak = p.power_leaks[static_cast<std::size_t>(i)];
    reg.power_env = g.node("Add",
                           {mul(to_bins(power_env_old), g.scalar(tag + "leak", leak), tag + "power_kept"),
                            mul(ref_power, g.scalar(tag + "leak_rest", 1.0f - leak), tag + "power_taken")},
                           tag + "power_env_new");
    reg.env = g.node("Sqrt", {reg.power_env}, tag + "env");
    // Echo path gain from what was learned before this hop, trusted as far as mic and
    // regressor correlate.
    const auto cov = centred(reg.mean_mx, mean_m, reg.mean_x, tag + "cov");
    const auto var = centred(reg.mean_xx, reg.mean_x, reg.mean_x, tag + "var");
    const auto h_raw = g.node("Div", {cov, g.node("Add", {var, stat_floor}, tag + "var_floored")}, tag + "gain_raw");
    const auto corr = g.node(
        "Div",
        {cov, g.node("Sqrt", {g.node("Add", {mul(var_m, var, tag + "var_product"), stat_floor}, tag + "var_product_floored")},
                     tag + "corr_norm")},
        tag + "corr");
    const auto trust = g.node(
        "Clip", {mul(g.node("Sub", {corr, g.scalar(tag + "min_correlation", p.min_correlation)}, tag + "corr_excess"),
                     g.scalar(tag + "corr_scale", 1.0f / p.trust_span), tag + "trust_raw"),
                 zero, one},
        tag + "trust");
    auto trusted = trust;
    if (p.path_trust_span > 0.0f) {
      const auto pooled = [&](const std::string& v, const std::string& name) {
        const auto sum = g.node("ReduceSum", {v, axis0}, name);
        g.int_attr("keepdims", 1);
        return sum;
      };
      // The bands' correlations weighted by their deviations' product: sums of
      // covariances over sums of the deviations' products.
      const auto rho_all = g.node(
          "Div",
          {pooled(cov, tag + "cov_all"),
           g.node("Add", {pooled(g.node("Sqrt", {mul(var_m, var, tag + "var_product_bands")}, tag + "dev_product"),
                                 tag + "dev_product_all"),
                          stat_floor},
                  tag + "dev_product_all_floored")},
          tag + "corr_all");
      const auto path_trust = g.node(
          "Clip",
          {mul(g.node("Sub", {rho_all, g.scalar(tag + "path_min_correlation", p.path_min_correlation)},
                      tag + "corr_all_excess"),
               g.scalar(tag + "path_corr_scale", 1.0f / p.path_trust_span), tag + "path_trust_raw"),
           zero, one},
          tag + "path_trust");
      trusted = mul(trust, path_trust, tag + "trust_all");
    }
    const auto h = to_bins(mul(g.node("Min", {h_raw, g.scalar(tag + "gain_cap", p.path_gain_cap)}, tag + "gain_capped"),
                               trusted, tag + "gain"));
    const auto echo = mul(h, reg.env, tag + "echo");
    // Each regressor fits one range of reverberation times; the larger estimate covers
    // the room.
    best_echo = i == 0 ? echo : g.node("Max", {echo, best_echo}, tag + "larger_echo");
    max_env = i == 0 ? reg.env : g.node("Max", {reg.env, max_env}, tag + "larger_env");
    regs.push_back(reg);
  }

  const auto echo_ratio = g.node(
      "Div", {best_echo, g.node("Add", {m, g.scalar("mag_floor", p.mag_floor)}, "mic_mag_floored")}, "echo_ratio");
  // Capped so that its power stays finite.
  auto ratio_powered = g.node("Min", {echo_ratio, g.scalar("echo_ratio_cap", 1e3f)}, "echo_ratio_capped");
  for (int e = 1; e < p.ratio_exponent; e *= 2) {
    ratio_powered = mul(ratio_powered, ratio_powered, "echo_ratio_pow" + std::to_string(2 * e));
  }
  auto over = g.scalar("overestimate", p.overestimate);
  if (p.double_talk_ratio > 0.0f) {
    // Double talk: when the whole hop's mic power exceeds double_talk_ratio times the
    // echo estimate's, the near end is speaking, and the mask relaxes in proportion.
    const auto total = [&](const std::string& v, const std::string& name) {
      const auto sum = g.node("ReduceSum", {mul(v, v, name + "_power"), axis0}, name);
      g.int_attr("keepdims", 0);
      return sum;
    };
    const auto floor = g.scalar("total_power_floor", p.stat_floor);
    const auto mic_total = g.node("Add", {total(m, "mic_total_raw"), floor}, "mic_total");
    const auto echo_total = g.node("Add", {total(best_echo, "echo_total_raw"), floor}, "echo_total");
    const auto relax_base = g.node(
        "Min", {one, g.node("Div", {mul(echo_total, g.scalar("double_talk_ratio", p.double_talk_ratio), "echo_total_over"),
                                    mic_total}, "relax_raw")},
        "relax");
    auto relax = relax_base;
    for (int e = 1; e < p.double_talk_exponent; ++e) relax = mul(relax, relax_base, "relax_pow" + std::to_string(e + 1));
    over = mul(over, relax, "overestimate_relaxed");
  }
  const auto ratio = mul(ratio_powered, over, "echo_ratio_over");
  auto echo_gain = g.node("Sub", {one, ratio}, "gain_raw");
  std::string noise_floor_new;
  if (noise) {
    // The quietest recent mic power per band: it drops at once and climbs slowly, so
    // speech and echo, which come and go, leave it at the room's steady noise.
    const auto noise_floor_old = slice("noise_floor");
    const auto mic_power = mul(m, m, "mic_power");
    const auto band_power = to_bands(mic_power);
    const auto started = g.node(
        "Where", {g.node("Equal", {noise_floor_old, zero}, "noise_unset"), band_power, noise_floor_old}, "noise_started");
    auto rise = g.scalar("noise_rise", p.noise_rise);
    std::string noise_starting;
    if (p.noise_start_hops > 0) {
      // The first hops after a reset may be quieter than the room (a device's first
      // samples): for noise_start_hops the floor follows the power up.
      noise_starting = g.node("Less", {hops, g.scalar("noise_start_hops", static_cast<float>(p.noise_start_hops))},
                              "noise_starting");
      rise = g.node("Where", {noise_starting, g.scalar("noise_start_rise", p.noise_start_rise), rise}, "noise_rise_start");
    }
    noise_floor_new = g.node("Min", {band_power, mul(started, rise, "noise_risen")}, "noise_floor_new");
    // The floor learned before this hop (none in a zero state, which passes everything),
    // at most this hop's power.
    auto noise_known = g.node("Min", {noise_floor_old, band_power}, "noise_known");
    // While it starts, the floor follows the power and removes nothing.
    if (!noise_starting.empty()) noise_known = g.node("Where", {noise_starting, zero, noise_known}, "noise_known_started");
    const auto noise_ratio = g.node(
        "Div", {mul(to_bins(noise_known), g.scalar("noise_overestimate", p.noise_overestimate), "noise_over"),
                g.node("Add", {mic_power, g.scalar("power_floor", p.mag_floor)}, "mic_power_floored")},
        "noise_ratio");
    const auto noise_gain = g.node(
        "Clip", {g.node("Sub", {one, noise_ratio}, "noise_gain_raw"), g.scalar("noise_gain_floor", p.noise_gain_floor), one},
        "noise_gain");
    echo_gain = mul(echo_gain, noise_gain, "gain_with_noise");
  }
  auto mask = g.node("Clip", {echo_gain, g.scalar("mask_floor", p.mask_floor), one}, "mask");
  // Below speech (a microphone's offset and slow drift): the lowest bins are kept
  // only up to low_cut_keep times the mean magnitude the mask keeps of the four bins
  // above them, so where the mask takes echo out there, the low bins follow.
  if (p.low_cut_bins > 0) {
    const auto low_level = mul(mask, m, "low_cut_level");
    std::vector<float> is_low(kBins, 0.0f);
    for (int k = 0; k < std::min(p.low_cut_bins, kBins); ++k) is_low[static_cast<std::size_t>(k)] = 1.0f;
    const auto low = g.floats("low_bins", {kBins}, is_low);
    const auto [b, e] = range("low_cut_reference", p.low_cut_bins, p.low_cut_bins + 4);
    const auto above =
        g.node("ReduceMean", {g.node("Slice", {low_level, b, e, axis0}, "low_cut_above")}, "low_cut_reference");
    g.int_attr("keepdims", 1);
    const auto kept = g.node(
        "Clip",
        {g.node("Div", {g.node("Add", {mul(above, g.scalar("low_cut_keep", p.low_cut_keep), "low_cut_allowed_raw"),
                                       g.scalar("low_cut_floor", p.mag_floor)},
                               "low_cut_allowed"),
                        g.node("Add", {m, "low_cut_floor"}, "low_cut_mic_floored")},
                "low_cut_ratio"),
         zero, g.scalar("low_cut_one", 1.0f)},
        "low_cut_kept");
    // 1 above the cut, the kept share in the low bins.
    const auto low_cut = g.node(
        "Add", {g.node("Sub", {g.scalar("low_cut_unit", 1.0f), low}, "low_cut_pass"), mul(low, kept, "low_cut_low")},
        "low_cut");
    mask = mul(mask, low_cut, "mask_low_cut");
  }

  g.node("Reshape", {mask, mag_shape}, "Identity");

  const auto m_capped =
      g.node("Min", {m, mul(max_env, g.scalar("update_cap", p.update_cap), "mic_cap")}, "mic_mag_capped");
  std::vector<std::string> parts = {smooth(mean_m, to_bands(m_capped), "mic_mean_new"),
                                    smooth(mean_mm, to_bands(mul(m_capped, m_capped, "mic_power_inst")),
                                           "mic_power_mean_new")};
  for (int i = 0; i < regressors; ++i) {
    const std::string tag = "reg" + std::to_string(i) + "_";
    const auto& reg = regs[static_cast<std::size_t>(i)];
    parts.push_back(to_bands(reg.power_env));
    parts.push_back(smooth(reg.mean_x, to_bands(reg.env), tag + "ref_mean_new"));
    parts.push_back(smooth(reg.mean_mx, to_bands(mul(m_capped, reg.env, tag + "cross_inst")), tag + "cross_mean_new"));
    parts.push_back(
        smooth(reg.mean_xx, to_bands(mul(reg.env, reg.env, tag + "ref_power_inst")), tag + "ref_power_mean_new"));
  }
  if (noise) parts.push_back(noise_floor_new);
  if (counted) {
    parts.push_back(g.node("Min", {g.node("Add", {hops, g.scalar("hop_step", 1.0f)}, "hop_count_next"),
                                   g.scalar("hop_count_cap", 1e6f)},
                           "hop_count_new"));
  }
  if (used_state < kStateSize) {
    parts.push_back(g.floats("state_unused", {kStateSize - used_state},
                             std::vector<float>(static_cast<std::size_t>(kStateSize - used_state), 0.0f)));
  }
  const auto state_new = g.node("Concat", parts, "state_new");
  g.int_attr("axis", 0);
  g.node("Reshape", {state_new, state_shape}, "Identity_1");
  return g.serialize();
}

std::string build_synthesis_model() {
  GraphBuilder g("omvi_echo_synthesis");
  synthesis_interface(g);
  g.output("Identity", kBlockShape);
  g.output("Identity_1", kStateShape);
  std::vector<float> window(kBlock);
  for (int n = 0; n < kBlock; ++n) {
    // Periodic Hann / 2: the four copies shifted by 128 samples sum to exactly one.
    window[n] = static_cast<float>(0.25 - 0.25 * std::cos(2.0 * std::numbers::pi * n / kBlock));
  }
  const auto w = g.floats("synthesis_window", kBlockShape, window);
  g.node("Mul", {"input_6", w}, "Identity");
  g.node("Identity", {"input_8"}, "Identity_1");
  return g.serialize();
}

std::string build_identity_suppressor_model() {
  GraphBuilder g("omvi_identity_suppressor");
  suppressor_interface(g);
  g.output("Identity", kMagShape);
  g.output("Identity_1", kStateShape);
  const auto ones = g.floats("ones", kMagShape, std::vector<float>(kBins, 1.0f));
  g.node("Identity", {ones}, "Identity");
  g.node("Identity", {"input_5"}, "Identity_1");
  return g.serialize();
}

std::string build_identity_synthesis_model() {
  GraphBuilder g("omvi_identity_synthesis");
  synthesis_interface(g);
  g.output("Identity", kBlockShape);
  g.output("Identity_1", kStateShape);
  g.node("Mul", {"input_6", g.scalar("quarter", 0.25f)}, "Identity");
  g.node("Identity", {"input_8"}, "Identity_1");
  return g.serialize();
}

std::string build_suppressor_model_without_state_output() {
  GraphBuilder g("omvi_suppressor_without_state");
  suppressor_interface(g);
  g.output("Identity", kMagShape);
  const auto ones = g.floats("ones", kMagShape, std::vector<float>(kBins, 1.0f));
  g.node("Identity", {ones}, "Identity");
  return g.serialize();
}

std::string build_nan_trigger_suppressor_model(float threshold) {
  GraphBuilder g("omvi_nan_trigger_suppressor");
  suppressor_interface(g);
  g.output("Identity", kMagShape);
  g.output("Identity_1", kStateShape);
  const auto first = g.node("Slice", {"input_3", g.ints("first_begin", {0}), g.ints("first_end", {1}), g.ints("axis2", {2})},
                            "first_bin");
  const auto trigger = g.node("Greater", {first, g.scalar("threshold", threshold)}, "trigger");
  const auto nans = g.floats("nans", kMagShape, std::vector<float>(kBins, std::numeric_limits<float>::quiet_NaN()));
  const auto ones = g.floats("ones", kMagShape, std::vector<float>(kBins, 1.0f));
  g.node("Where", {trigger, nans, ones}, "Identity");
  g.node("Identity", {"input_5"}, "Identity_1");
  return g.serialize();
}

std::string build_short_mask_suppressor_model() {
  GraphBuilder g("omvi_short_mask_suppressor");
  suppressor_interface(g);
  g.output("Identity", std::nullopt);
  g.output("Identity_1", kStateShape);
  // The mask's length is computed from the input (always 256), so no shape
  // inference can see it before a run.
  const auto first = g.node("Slice", {"input_3", g.ints("first_begin", {0}), g.ints("first_end", {1}), g.ints("axis2", {2})},
                            "first_bin");
  const auto zero = g.node("Reshape", {g.node("Mul", {first, g.scalar("zero", 0.0f)}, "zero_3d"), g.ints("one_value", {1})},
                           "zero_1d");
  const auto end = g.node("Cast", {g.node("Add", {zero, g.scalar("short_length", kBins - 1)}, "end_float")}, "end");
  g.int_attr("to", onnx::TensorProto::INT64);
  const auto ones = g.floats("ones", {kBins}, std::vector<float>(kBins, 1.0f));
  const auto mask = g.node("Slice", {ones, g.ints("mask_begin", {0}), end, g.ints("axis0", {0})}, "mask");
  g.node("Reshape", {mask, g.ints("mask_shape", {1, 1, -1})}, "Identity");
  g.node("Identity", {"input_5"}, "Identity_1");
  return g.serialize();
}

}  // namespace omvi::aec_models
