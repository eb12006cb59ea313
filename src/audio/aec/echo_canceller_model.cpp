#include "audio/aec/echo_canceller_model.h"

#include <onnxruntime_cxx_api.h>

#include <cstdlib>
#include <string_view>
#include <vector>

#include "audio/aec/aec_constants.h"
#include "omvi_aec_model_files/embedded.h"

namespace omvi::audio::aec {

namespace {

Ort::Env& ort_env() {
  // The ONNX Runtime build we use collects telemetry (a device id and an event
  // queue under ~/.cache, a log in the temporary folder, look-ups of its
  // collector) unless this is set before its first environment; its API switch
  // alone does not stop it. The program sets it at start too, before any thread.
  // Written only when not already set, so the program (which sets it before any
  // thread) never has the environment written while other threads read it.
  static const bool telemetry_off = [] {
    const char* v = std::getenv("ORT_DISABLE_TELEMETRY");
    return (v != nullptr && std::string_view(v) == "1") || ::setenv("ORT_DISABLE_TELEMETRY", "1", 1) == 0;
  }();
  (void)telemetry_off;
  // Failures come back as errors; the library itself stays silent on the audio path.
  static Ort::Env env(ORT_LOGGING_LEVEL_FATAL, "omvi-aec");
  return env;
}

AecError invalid(const char* stage, const std::string& what) {
  return AecError{AecErrorKind::model_invalid, std::string("echo canceller: ") + stage + " model: " + what};
}

std::string dims_text(const std::vector<std::int64_t>& dims) {
  std::string s = "[";
  for (std::size_t i = 0; i < dims.size(); ++i) s += (i ? ", " : "") + std::to_string(dims[i]);
  return s + "]";
}

// A declared shape fits when it has the expected number of values. Unknown (-1)
// dimensions and shapes ONNX Runtime does not report (it drops them for inputs a
// graph does not use) are accepted here; the value counts are enforced on every run.
bool shape_fits(const std::vector<std::int64_t>& dims, std::size_t expected) {
  if (dims.empty()) return true;
  std::size_t count = 1;
  for (auto d : dims) {
    if (d < 0) return true;
    count *= static_cast<std::size_t>(d);
  }
  return count == expected;
}

Result<std::unique_ptr<EchoCancellerModel::Stage>, AecError> load_stage(const char* stage_name,
                                                                       std::span<const std::byte> bytes,
                                                                       std::size_t io_values) {
  auto stage = std::make_unique<EchoCancellerModel::Stage>();
  try {
    Ort::SessionOptions options;
    options.SetIntraOpNumThreads(1);
    options.SetInterOpNumThreads(1);
    options.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_ALL);
    stage->session = std::make_unique<Ort::Session>(ort_env(), bytes.data(), bytes.size(), options);
    auto& session = *stage->session;
    Ort::AllocatorWithDefaultOptions allocator;

    if (session.GetInputCount() != 3) {
      return unexpected(invalid(stage_name, "expected 3 inputs, found " + std::to_string(session.GetInputCount())));
    }
    const std::size_t input_values[3] = {io_values, kStateValues, io_values};
    for (std::size_t i = 0; i < 3; ++i) {
      stage->input_names[i] = session.GetInputNameAllocated(i, allocator).get();
      const auto type = session.GetInputTypeInfo(i);  // `info` below is a view into it
      const auto info = type.GetTensorTypeAndShapeInfo();
      if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT || !shape_fits(info.GetShape(), input_values[i])) {
        return unexpected(invalid(stage_name, "input " + std::to_string(i) + " \"" + stage->input_names[i] +
                                                  "\" is not a float tensor of " + std::to_string(input_values[i]) +
                                                  " values (shape " + dims_text(info.GetShape()) + ")"));
      }
    }
    for (std::size_t i = 0; i < 3; ++i) stage->input_name_ptrs[i] = stage->input_names[i].c_str();

    const char* wanted[2] = {"Identity", "Identity_1"};
    const std::size_t output_values[2] = {io_values, kStateValues};
    for (std::size_t w = 0; w < 2; ++w) {
      bool found = false;
      for (std::size_t i = 0; i < session.GetOutputCount() && !found; ++i) {
        if (session.GetOutputNameAllocated(i, allocator).get() != std::string_view(wanted[w])) continue;
        found = true;
        const auto type = session.GetOutputTypeInfo(i);
        const auto info = type.GetTensorTypeAndShapeInfo();
        if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT ||
            !shape_fits(info.GetShape(), output_values[w])) {
          return unexpected(AecError{AecErrorKind::output_size,
                                     std::string("echo canceller: ") + stage_name + " model: output \"" + wanted[w] +
                                         "\" is not a float tensor of " + std::to_string(output_values[w]) +
                                         " values (shape " + dims_text(info.GetShape()) + ")"});
        }
      }
      if (!found) {
        return unexpected(AecError{AecErrorKind::missing_output, std::string("echo canceller: ") + stage_name +
                                                                     " model has no output \"" + wanted[w] + "\""});
      }
    }
  } catch (const Ort::Exception& e) {
    return unexpected(invalid(stage_name, e.what()));
  }
  return stage;
}

}  // namespace

EchoCancellerModel::EchoCancellerModel() = default;
EchoCancellerModel::~EchoCancellerModel() = default;

Result<std::shared_ptr<const EchoCancellerModel>, AecError> EchoCancellerModel::load(
    std::span<const std::byte> stage1_onnx, std::span<const std::byte> stage2_onnx) {
  auto stage1 = load_stage("stage 1", stage1_onnx, kNumBins);
  if (!stage1) return unexpected(std::move(stage1).error());
  auto stage2 = load_stage("stage 2", stage2_onnx, kBlockSamples);
  if (!stage2) return unexpected(std::move(stage2).error());
  std::shared_ptr<EchoCancellerModel> model(new EchoCancellerModel());
  model->stage1_ = std::move(stage1).value();
  model->stage2_ = std::move(stage2).value();
  return std::shared_ptr<const EchoCancellerModel>(std::move(model));
}

Result<std::shared_ptr<const EchoCancellerModel>, AecError> EchoCancellerModel::load_embedded() {
  return load(embedded::echo_suppressor(), embedded::echo_synthesis());
}

}  // namespace omvi::audio::aec
