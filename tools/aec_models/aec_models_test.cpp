// The committed models are exactly what the generator writes, and they pass the
// ONNX checker.
#include <gtest/gtest.h>
#include <onnx/checker.h>
#include <onnx/onnx_pb.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "tools/aec_models/aec_model_builder.h"

namespace omvi::aec_models {
namespace {

// Reads in binary mode so that no byte is translated before the comparison. A file that cannot be
// opened gives an empty string, so the equality tests below fail instead of throwing.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

const std::filesystem::path kModels = std::filesystem::path(OMVI_SOURCE_DIR) / "assets" / "models";

TEST(AecModels, CommittedFilesEqualGeneratorOutput) {
  const std::string suppressor = build_suppressor_model(shipped_suppressor_params());
  const std::string synthesis = build_synthesis_model();
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing the raw model bytes; only the
  // message with the command to run appears.
  EXPECT_TRUE(read_file(kModels / "echo_suppressor.onnx") == suppressor)
      << "assets/models/echo_suppressor.onnx is stale: run aec_models assets/models";
  EXPECT_TRUE(read_file(kModels / "echo_synthesis.onnx") == synthesis)
      << "assets/models/echo_synthesis.onnx is stale: run aec_models assets/models";
  // A second build in the same process shows up anything carried over from the first call.
  EXPECT_EQ(build_suppressor_model(shipped_suppressor_params()), suppressor) << "output is not deterministic";
}

TEST(AecModels, EveryGeneratedModelPassesTheChecker) {
  // The model without a state output is left out, because every entry here must have two outputs.
  const std::pair<const char*, std::string> models[] = {
      {"suppressor", build_suppressor_model(shipped_suppressor_params())},
      {"synthesis", build_synthesis_model()},
      {"identity suppressor", build_identity_suppressor_model()},
      {"identity synthesis", build_identity_synthesis_model()},
      {"nan trigger", build_nan_trigger_suppressor_model(1.0f)},
      {"short mask", build_short_mask_suppressor_model()},
  };
  for (const auto& [name, bytes] : models) {
    SCOPED_TRACE(name);
    onnx::ModelProto model;
    ASSERT_TRUE(model.ParseFromString(bytes));
    EXPECT_LE(model.ir_version(), 8);
    // This has to stop the test on failure, since the next check reads entry 0.
    ASSERT_EQ(model.opset_import_size(), 1);
    EXPECT_LE(model.opset_import(0).version(), 18);
    EXPECT_NO_THROW(onnx::checker::check_model(model));
    // Stops before the indexed reads below if an output is absent. The checks also fix the order,
    // mask or block first and state second.
    ASSERT_EQ(model.graph().output_size(), 2);
    EXPECT_EQ(model.graph().output(0).name(), "Identity");
    EXPECT_EQ(model.graph().output(1).name(), "Identity_1");
  }
}

}  // namespace
}  // namespace omvi::aec_models
