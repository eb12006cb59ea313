#include "aec_model_builder.h"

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
  // Chosen with tools/aec_tune on the synthetic scenes of libs/aec/synthetic_scene.h:
  // speech-like far and near talkers at 24 kHz, three rooms (direct path 1-6 ms after
  // alignment, T60 0.10 / 0.20 / 0.35 s, echo -6 / -3 / -6 dB), 10 s scenes in
  // 480-sample chunks, residual stage on. Figures are means over the rooms: ERLE on
  // echo only after 3 s; near-end SI-SDR in double talk (the microphone itself:
  // 1.8-4.9 dB); the same with no echo path (headset); near end alone: 36.7 dB for
  // every candidate (the noise floor), so the suppressor is transparent without echo.
  //
  //   mask       s      decay beta rho0 | ERLE  DT SDR  headset
  //   magnitude  0.995  0.93  2.5  -    | 27.5   7.5     -      (uncentred statistics)
  //   power      0.998  0.93  16   -    | 34.0   6.9    18.5
  //   power      0.998  0.93  24   0    | 26.6   7.6    23.8
  //   power      0.998  0.93  32   0    | 33.7   7.2    23.1
  //   power      0.998  0.93  48   0    | 40.6   6.5    22.2
  //   power      0.998  0.93  32   0.2  | 27.8   7.4    25.1
  //   power      0.998  0.93  48   0.2  | 37.4   6.9    24.6   <- shipped
  //   power      0.998  0.93  64   0.2  | 41.4   6.5    24.1
  //   power      0.998  0.93  16   0.4  | 13.4   6.9    27.0
  //   magnitude  0.998  0.93  6    0    | 39.9   6.2    20.3
  // Slower smoothing (0.999, 0.9995) gained at most 0.3 dB of SDR for 2 dB of ERLE;
  // a decay of 0.95 helped only the longest room; mask floors of 0.01 and 0.003 and
  // update caps of 2 to 100 changed nothing beyond 0.6 dB. The shipped point removes
  // as much echo as WebRTC's canceller on these scenes while keeping the near end.
  SuppressorParams p;
  p.smoothing = 0.998f;
  p.ref_decay = 0.93f;
  p.overestimate = 48.0f;
  p.power_domain = true;
  p.min_correlation = 0.2f;
  p.mask_floor = 0.003f;
  p.path_gain_cap = 4.0f;
  p.update_cap = 4.0f;
  return p;
}

namespace {

constexpr std::int64_t kIrVersion = 8;
constexpr std::int64_t kOpset = 17;  // the newest set the ONNX checker of the build knows
constexpr int kBins = 257;
constexpr int kBlock = 512;
constexpr int kStateSize = 2 * 128 * 2;  // 512 values
// The state holds per-band statistics: 64 bands of four bins each.
constexpr int kBinsPerBand = 4;
constexpr int kBands = (kBins - 1) / kBinsPerBand;
static_assert(kBands * kBinsPerBand == kBins - 1);
static_assert(6 * kBands <= kStateSize);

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
  std::string node(const std::string& op, std::initializer_list<std::string> inputs, const std::string& out) {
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
  GraphBuilder g("omvi_echo_suppressor");
  suppressor_interface(g);
  g.output("Identity", kMagShape);
  g.output("Identity_1", kStateShape);

  const auto flat_bins = g.ints("flat_bins", {kBins});
  const auto flat_state = g.ints("flat_state", {kStateSize});
  const auto mag_shape = g.ints("mag_shape", kMagShape);
  const auto state_shape = g.ints("state_shape", kStateShape);
  const auto band_grid = g.ints("band_grid", {kBands, kBinsPerBand});
  const auto band_column = g.ints("band_column", {kBands, 1});
  const auto banded_bins = g.ints("banded_bins", {kBands * kBinsPerBand});
  const auto axis0 = g.ints("axis0", {0});
  const auto range = [&](const std::string& name, std::int64_t begin, std::int64_t end) {
    return std::pair{g.ints(name + "_begin", {begin}), g.ints(name + "_end", {end})};
  };
  const auto [banded_begin, banded_end] = range("banded", 0, kBands * kBinsPerBand);
  const auto [last_band_begin, last_band_end] = range("last_band", kBands - 1, kBands);

  // Bands of four bins (the Nyquist bin joins the last band): per-band means of a
  // 257-bin vector, and a per-band vector spread back over its bins.
  const auto to_bands = [&](const std::string& v) {
    const auto banded = g.node("Slice", {v, banded_begin, banded_end, axis0}, v + "_banded");
    const auto mean = g.node("ReduceMean", {g.node("Reshape", {banded, band_grid}, v + "_grid")}, v + "_bands");
    g.int_attr("keepdims", 0);
    g.ints_attr("axes", {1});
    return mean;
  };
  const auto to_bins = [&](const std::string& v) {
    const auto column = g.node("Reshape", {v, band_column}, v + "_column");
    const auto spread =
        g.node("Reshape", {g.node("Expand", {column, band_grid}, v + "_grid"), banded_bins}, v + "_spread");
    const auto last = g.node("Slice", {v, last_band_begin, last_band_end, axis0}, v + "_last");
    const auto bins = g.node("Concat", {spread, last}, v + "_bins");
    g.int_attr("axis", 0);
    return bins;
  };
  const auto mul = [&](const std::string& a, const std::string& b, const std::string& out) {
    return g.node("Mul", {a, b}, out);
  };

  const auto m = g.node("Reshape", {"input_3", flat_bins}, "mic_mag");
  const auto r = g.node("Reshape", {"input_4", flat_bins}, "ref_mag");
  const auto s = g.node("Reshape", {"input_5", flat_state}, "state");
  const auto slice = [&](const std::string& name, int index) {
    const auto [b, e] = range(name, index * kBands, (index + 1) * kBands);
    return g.node("Slice", {s, b, e, axis0}, name);
  };
  const auto x = slice("ref_env", 0);
  const auto mean_m = slice("mic_mean", 1);
  const auto mean_x = slice("ref_mean", 2);
  const auto mean_mx = slice("cross_mean", 3);
  const auto mean_xx = slice("ref_power_mean", 4);
  const auto mean_mm = slice("mic_power_mean", 5);

  // Echo path magnitude per band from what was learned before this hop: the
  // regression of mic on reference magnitudes, Cov(M, X) / Var(X). Centring removes
  // the near end's contribution, which is uncorrelated with the reference.
  const auto zero = g.scalar("zero", 0.0f);
  const auto cov = g.node("Max", {g.node("Sub", {mean_mx, mul(mean_m, mean_x, "mean_product")}, "cov_raw"), zero},
                          "cov");
  const auto var = g.node("Max", {g.node("Sub", {mean_xx, mul(mean_x, mean_x, "mean_x_squared")}, "var_raw"), zero},
                          "var");
  const auto stat_floor = g.scalar("stat_floor", p.stat_floor);
  const auto h_raw = g.node("Div", {cov, g.node("Add", {var, stat_floor}, "var_floored")}, "path_gain_raw");
  // Trust the regression only as far as mic and reference magnitudes correlate: a
  // near end alone (a headset, or no echo yet) has no correlation with the reference.
  const auto var_m =
      g.node("Max", {g.node("Sub", {mean_mm, mul(mean_m, mean_m, "mean_m_squared")}, "var_m_raw"), zero}, "var_m");
  const auto corr = g.node(
      "Div", {cov, g.node("Sqrt", {g.node("Add", {mul(var_m, var, "var_product"), stat_floor}, "var_product_floored")},
                          "corr_norm")},
      "corr");
  const auto one = g.scalar("one", 1.0f);
  const auto trust = g.node(
      "Clip", {mul(g.node("Sub", {corr, g.scalar("min_correlation", p.min_correlation)}, "corr_excess"),
                   g.scalar("corr_scale", 1.0f / (1.0f - p.min_correlation)), "trust_raw"),
               zero, one},
      "trust");
  const auto h = to_bins(mul(g.node("Min", {h_raw, g.scalar("path_gain_cap", p.path_gain_cap)}, "path_gain_capped"),
                             trust, "path_gain"));

  // Reference envelope with a decaying tail, covering the room's reverberation.
  const auto x_new =
      g.node("Max", {r, mul(to_bins(x), g.scalar("ref_decay", p.ref_decay), "ref_env_decayed")}, "ref_env_new");

  const auto echo = mul(h, x_new, "echo_mag");
  const auto echo_ratio =
      g.node("Div", {echo, g.node("Add", {m, g.scalar("mag_floor", p.mag_floor)}, "mic_mag_floored")}, "echo_ratio");
  const auto ratio_powered = p.power_domain ? mul(echo_ratio, echo_ratio, "echo_ratio_squared") : echo_ratio;
  const auto ratio = mul(ratio_powered, g.scalar("overestimate", p.overestimate), "echo_ratio_over");
  const auto gain = g.node("Sub", {one, ratio}, "gain_raw");
  const auto mask = g.node("Clip", {gain, g.scalar("mask_floor", p.mask_floor), one}, "mask");
  g.node("Reshape", {mask, mag_shape}, "Identity");

  // Statistics update; a mic magnitude far above the reference's is not learned from.
  const auto keep = g.scalar("smoothing", p.smoothing);
  const auto take = g.scalar("smoothing_rest", 1.0f - p.smoothing);
  const auto m_capped =
      g.node("Min", {m, mul(x_new, g.scalar("update_cap", p.update_cap), "mic_cap")}, "mic_mag_capped");
  const auto smooth = [&](const std::string& old, const std::string& inst_bands, const std::string& name) {
    return g.node("Add", {mul(old, keep, name + "_kept"), mul(inst_bands, take, name + "_taken")}, name);
  };
  const auto x_bands = to_bands(x_new);
  const auto unused =
      g.floats("state_unused", {kStateSize - 6 * kBands}, std::vector<float>(kStateSize - 6 * kBands, 0.0f));
  const auto state_new = g.node("Concat",
                                {x_bands, smooth(mean_m, to_bands(m_capped), "mic_mean_new"),
                                 smooth(mean_x, x_bands, "ref_mean_new"),
                                 smooth(mean_mx, to_bands(mul(m_capped, x_new, "cross_inst")), "cross_mean_new"),
                                 smooth(mean_xx, to_bands(mul(x_new, x_new, "ref_power_inst")), "ref_power_mean_new"),
                                 smooth(mean_mm, to_bands(mul(m_capped, m_capped, "mic_power_inst")), "mic_power_mean_new"),
                                 unused},
                                "state_new");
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
