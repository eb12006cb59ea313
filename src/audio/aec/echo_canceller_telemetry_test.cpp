// Loading and running the echo canceller leaves nothing of ONNX Runtime's
// telemetry behind: no device id or event queue under the home folder's cache,
// no debug log in the temporary folder. Its own program, so that no ONNX
// Runtime environment exists before the test points HOME and TMPDIR elsewhere.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

#include "audio/aec/echo_canceller.h"
#include "audio/aec/echo_canceller_model.h"
#include "tests/support/temp_dir.h"

namespace omvi::audio::aec {
namespace {

namespace fs = std::filesystem;

TEST(EchoCancellerTelemetry, ASessionLeavesNoTelemetryFiles) {
  const omvi::testing::TempDir temp("omvi-ort-telemetry");
  const fs::path& root = temp.path();
  fs::create_directories(root / "home");
  fs::create_directories(root / "tmp");
  ::setenv("HOME", (root / "home").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (root / "home" / ".cache").c_str(), 1);
  ::setenv("TMPDIR", (root / "tmp").c_str(), 1);
  ::unsetenv("ORT_DISABLE_TELEMETRY");

  auto model = EchoCancellerModel::load_embedded();
  ASSERT_TRUE(model) << model.error().message;
  auto canceller = EchoCanceller::create(*model);
  ASSERT_TRUE(canceller);
  std::vector<float> mic(480, 0.1f), ref(480, 0.1f), out(480);
  for (int i = 0; i < 10; ++i) (void)canceller->process(mic, ref, out);

  std::vector<std::string> left;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file() || e.path().filename() == "Microsoft") left.push_back(e.path().string());
  }
  EXPECT_TRUE(left.empty()) << (left.empty() ? "" : left.front());
}

}  // namespace
}  // namespace omvi::audio::aec
