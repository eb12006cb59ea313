// The echo canceller's two loaded models: immutable once built and shareable by
// every stream (the capture pipeline and any other user); per-stream state lives in
// EchoCanceller.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <span>
#include <string>

#include "audio/aec/aec_error.h"
#include "core/result.h"

namespace Ort {
struct Session;
}

namespace omvi::audio::aec {

class EchoCancellerModel {
 public:
  // Control thread. Builds two ONNX Runtime sessions from the model bytes (one intra-op
  // and one inter-op thread, all graph optimisations, CPU execution) and checks their
  // interface: three float inputs of [1,1,257] / [1,2,128,2] / [1,1,257] (stage 1) and
  // [1,1,512] / [1,2,128,2] / [1,1,512] (stage 2), fed by position, and the outputs
  // "Identity" and "Identity_1" with the matching sizes. The error names what is missing.
  static Result<std::shared_ptr<const EchoCancellerModel>, AecError> load(std::span<const std::byte> stage1_onnx,
                                                                           std::span<const std::byte> stage2_onnx);
  // Control thread. The two models embedded in the program.
  static Result<std::shared_ptr<const EchoCancellerModel>, AecError> load_embedded();

  ~EchoCancellerModel();
  EchoCancellerModel(const EchoCancellerModel&) = delete;
  EchoCancellerModel& operator=(const EchoCancellerModel&) = delete;

  // One model's session and its input names in position order. Runs are safe from
  // several threads at once (ONNX Runtime sessions are).
  struct Stage {
    std::unique_ptr<Ort::Session> session;
    std::array<std::string, 3> input_names;
    std::array<const char*, 3> input_name_ptrs{};
  };
  Stage& stage1() const { return *stage1_; }
  Stage& stage2() const { return *stage2_; }

 private:
  EchoCancellerModel();
  std::unique_ptr<Stage> stage1_;
  std::unique_ptr<Stage> stage2_;
};

}  // namespace omvi::audio::aec
