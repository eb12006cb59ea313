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
  // Chosen with tools/aec_tune on the synthetic scenes of libs/aec/synthetic_scene.h
  // (far end and near end speech-like signals, exponential-decay room responses,
  // 24 kHz, 480-sample chunks, residual stage on). See MEASUREMENT in that tool's
  // output; the figures at these values, averaged over the three rooms:
  //   ERLE (echo only, after 3 s)        see aec_tune output recorded below
  //   near-end SI-SDR in double talk     see aec_tune output recorded below
  SuppressorParams p;
  p.smoothing = 0.995f;
  p.ref_decay = 0.85f;
  p.overestimate = 1.5f;
  p.mask_floor = 0.03f;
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
// The state holds per-band statistics: 128 bands of two bins each.
constexpr int kBands = 128;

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
    } else {
      vi->set_name(name);
      vi->mutable_type()->mutable_tensor_type()->set_elem_type(onnx::TensorProto::FLOAT);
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
  const auto band_pairs = g.ints("band_pairs", {kBands, 2});
  const auto band_column = g.ints("band_column", {kBands, 1});
  const auto paired_bins = g.ints("paired_bins", {2 * kBands});
  const auto axis0 = g.ints("axis0", {0});
  const auto range = [&](const std::string& name, std::int64_t begin, std::int64_t end) {
    return std::pair{g.ints(name + "_begin", {begin}), g.ints(name + "_end", {end})};
  };
  const auto [pairs_begin, pairs_end] = range("paired", 0, 2 * kBands);
  const auto [nyquist_begin, nyquist_end] = range("nyquist", 2 * kBands, kBins);
  const auto [last_band_begin, last_band_end] = range("last_band", kBands - 1, kBands);

  // Bands of two bins (the Nyquist bin joins the last band): per-band means of a
  // 257-bin vector, and a per-band vector spread back over its bins.
  const auto to_bands = [&](const std::string& v) {
    const auto paired = g.node("Slice", {v, pairs_begin, pairs_end, axis0}, v + "_paired");
    const auto mean = g.node("ReduceMean", {g.node("Reshape", {paired, band_pairs}, v + "_pairs")}, v + "_bands");
    g.int_attr("keepdims", 0);
    g.ints_attr("axes", {1});
    return mean;
  };
  const auto to_bins = [&](const std::string& v) {
    const auto column = g.node("Reshape", {v, band_column}, v + "_column");
    const auto spread = g.node("Reshape", {g.node("Expand", {column, band_pairs}, v + "_spread2"), paired_bins},
                               v + "_spread");
    const auto last = g.node("Slice", {v, last_band_begin, last_band_end, axis0}, v + "_last");
    const auto bins = g.node("Concat", {spread, last}, v + "_bins");
    g.int_attr("axis", 0);
    return bins;
  };

  const auto m = g.node("Reshape", {"input_3", flat_bins}, "mic_mag");
  const auto r = g.node("Reshape", {"input_4", flat_bins}, "ref_mag");
  const auto s = g.node("Reshape", {"input_5", flat_state}, "state");
  const auto slice = [&](const std::string& name, std::int64_t begin, std::int64_t end) {
    const auto [b, e] = range(name, begin, end);
    return g.node("Slice", {s, b, e, axis0}, name);
  };
  const auto x = slice("ref_env", 0, kBands);
  const auto pmx = slice("cross_power", kBands, 2 * kBands);
  const auto pxx = slice("ref_power", 2 * kBands, 3 * kBands);

  // Echo path magnitude per band from what was learned before this hop.
  const auto h_raw = g.node(
      "Div", {pmx, g.node("Add", {pxx, g.scalar("stat_floor", p.stat_floor)}, "ref_power_floored")}, "path_gain_raw");
  const auto h = to_bins(g.node("Min", {h_raw, g.scalar("path_gain_cap", p.path_gain_cap)}, "path_gain"));

  // Reference envelope with a decaying tail, covering the room's reverberation.
  const auto x_new = g.node(
      "Max", {r, g.node("Mul", {to_bins(x), g.scalar("ref_decay", p.ref_decay)}, "ref_env_decayed")}, "ref_env_new");

  const auto echo = g.node("Mul", {h, x_new}, "echo_mag");
  const auto ratio = g.node(
      "Div", {g.node("Mul", {echo, g.scalar("overestimate", p.overestimate)}, "echo_over"),
              g.node("Add", {m, g.scalar("mag_floor", p.mag_floor)}, "mic_mag_floored")},
      "echo_ratio");
  const auto one = g.scalar("one", 1.0f);
  const auto gain = g.node("Sub", {one, ratio}, "gain_raw");
  const auto mask = g.node("Clip", {gain, g.scalar("mask_floor", p.mask_floor), one}, "mask");
  g.node("Reshape", {mask, mag_shape}, "Identity");

  // Statistics update; a mic magnitude far above the reference's counts as near end.
  const auto keep = g.scalar("smoothing", p.smoothing);
  const auto take = g.scalar("smoothing_rest", 1.0f - p.smoothing);
  const auto m_capped =
      g.node("Min", {m, g.node("Mul", {x_new, g.scalar("update_cap", p.update_cap)}, "mic_cap")}, "mic_mag_capped");
  const auto cross_inst = to_bands(g.node("Mul", {m_capped, x_new}, "cross_inst"));
  const auto ref_inst = to_bands(g.node("Mul", {x_new, x_new}, "ref_power_inst"));
  const auto pmx_new = g.node("Add", {g.node("Mul", {pmx, keep}, "cross_power_kept"),
                                      g.node("Mul", {cross_inst, take}, "cross_power_taken")},
                              "cross_power_new");
  const auto pxx_new = g.node("Add", {g.node("Mul", {pxx, keep}, "ref_power_kept"),
                                      g.node("Mul", {ref_inst, take}, "ref_power_taken")},
                              "ref_power_new");
  const auto unused =
      g.floats("state_unused", {kStateSize - 3 * kBands}, std::vector<float>(kStateSize - 3 * kBands, 0.0f));
  const auto state_new = g.node("Concat", {to_bands(x_new), pmx_new, pxx_new, unused}, "state_new");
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
  const auto ones = g.floats("ones", {1, 1, kBins - 1}, std::vector<float>(kBins - 1, 1.0f));
  g.node("Identity", {ones}, "Identity");
  g.node("Identity", {"input_5"}, "Identity_1");
  return g.serialize();
}

}  // namespace omvi::aec_models
