// Writes the echo canceller's two models:
//   aec_models OUT_DIR            -> OUT_DIR/echo_suppressor.onnx, OUT_DIR/echo_synthesis.onnx
//   aec_models --identity OUT_DIR -> the test-only identity pair
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "tools/aec_models/aec_model_builder.h"

namespace {

// Returns false after reporting the failure, so the caller only has to choose the exit code.
bool write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes the buffered bytes, so the check after it covers a failed open, a failed write
  // and a failed final flush alike.
  out.close();
  if (!out) {
    std::fprintf(stderr, "aec_models: cannot write %s\n", path.c_str());
    return false;
  }
  std::printf("%s (%zu bytes)\n", path.c_str(), bytes.size());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace omvi::aec_models;
  bool identity = false;
  std::filesystem::path dir;
  // The option may stand before or after the directory. A second directory or an unknown option
  // clears dir and ends the loop, so "a b" prints the usage text instead of writing into a.
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--identity") {
      identity = true;
    } else if (dir.empty() && !arg.starts_with("-")) {
      dir = arg;
    } else {
      dir.clear();
      break;
    }
  }
  if (dir.empty()) {
    std::fprintf(stderr, "usage: aec_models [--identity] OUT_DIR\n");
    return 2;
  }
  std::error_code ec;
  // With an error code instead of exceptions, an existing directory counts as success.
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    std::fprintf(stderr, "aec_models: cannot create %s: %s\n", dir.c_str(), ec.message().c_str());
    return 1;
  }
  // The && skips the second file when the first could not be written, and either failure gives
  // exit code 1.
  const bool ok =
      identity ? write_file(dir / "identity_suppressor.onnx", build_identity_suppressor_model()) &&
                     write_file(dir / "identity_synthesis.onnx", build_identity_synthesis_model())
               : write_file(dir / "echo_suppressor.onnx", build_suppressor_model(shipped_suppressor_params())) &&
                     write_file(dir / "echo_synthesis.onnx", build_synthesis_model());
  return ok ? 0 : 1;
}
