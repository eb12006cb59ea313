// The per-stream echo canceller: removes the loudspeaker's echo (the reference)
// from the microphone signal at 24 kHz with the two models of EchoCancellerModel,
// hop by hop, optionally followed by the residual echo suppressor on each chunk. A
// linear adaptive filter (LinearEchoFilter) can run ahead of the models; the models
// then receive its residual in place of the microphone block. The program runs the
// models on the microphone block itself: the filter is off unless configured.
//
// Chunks of any length are accepted. The samples after the last whole 128-sample hop
// wait in a FIFO for the next chunk, so the output is the input delayed by a fixed
// kLatencySamples (511 samples, 21.3 ms): 384 from the overlap-add and 127 from the
// FIFO, plus the microphone hold of the linear stage when it runs and has one. The
// residual stage compares the output with the reference delayed by the same latency,
// so both describe the same instant.
//
// Failures (an ONNX Runtime error, a wrong output size, a non-finite output) fail the
// chunk: its output is zeroed, the canceller resets itself so the next chunk starts
// cleanly at the same latency, and the error is returned. No NaN or infinity ever
// leaves process(); non-finite input samples are taken as silence.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "audio/aec/aec_constants.h"
#include "audio/aec/aec_error.h"
#include "audio/aec/echo_canceller_model.h"
#include "audio/aec/linear_echo_filter.h"
#include "audio/aec/residual_echo_suppressor.h"
#include "core/result.h"

namespace omvi::audio::aec {

struct EchoCancellerConfig {
  // The residual stage subtracts a scaled copy of the reference wherever a chunk of
  // the output correlates with it. Where no echo reaches the microphone (a headset),
  // chance correlation of two talkers makes it subtract the far end's voice from the
  // user's own: 18.6 dB of near-end SI-SDR lost in the generated headset scene, while
  // on real recordings it added nothing (mean ERLE 11.3 dB with it, 11.5 without;
  // double talk +2.7 dB either way). It is off unless asked for.
  bool residual_enabled = false;
  // Longer chunks are processed (and residual-suppressed) in pieces of this length.
  std::size_t max_chunk_samples = 4800;
  // A linear adaptive filter ahead of the models: the models then see the microphone
  // minus the filter's echo estimate. Off when not set, as in the program, whose
  // models take the microphone block; aec_dev_eval measures the difference (README).
  std::optional<LinearEchoFilterConfig> linear{};
};

class EchoCanceller {
 public:
  // Control thread. Allocates everything the stream needs: FFT plans, blocks, states,
  // FIFOs and the ONNX Runtime tensors bound to them.
  static Result<EchoCanceller, AecError> create(std::shared_ptr<const EchoCancellerModel> model,
                                                EchoCancellerConfig config = {});

  EchoCanceller(EchoCanceller&&) noexcept;
  EchoCanceller& operator=(EchoCanceller&&) noexcept;
  ~EchoCanceller();

  // Audio thread. Cancels n = min(mic.size(), ref.size()) samples into out[0, n);
  // `out` must hold n samples. On an error out[0, n) is zeros and the canceller reset.
  Result<void, AecError> process(std::span<const float> mic, std::span<const float> ref, std::span<float> out);

  // Audio thread. Back to the state right after create(): zero blocks, states and
  // FIFOs (the FIFO primed with its fixed delay) and no residual gain.
  void reset();

  // Audio thread.
  void set_residual_enabled(bool enabled);
  bool residual_enabled() const;
  // Any thread reading after the audio thread stopped; counts chunks that failed.
  std::uint64_t num_failed_chunks() const;

  // Output sample i is input sample i - latency_samples(): kLatencySamples, plus the
  // linear stage's hold on the microphone when that stage runs.
  std::size_t latency_samples() const;

 private:
  struct State;
  explicit EchoCanceller(std::unique_ptr<State> state);
  Result<void, AecError> process_piece(std::span<const float> mic, std::span<const float> ref, std::span<float> out);
  Result<void, AecError> run_hop();
  std::unique_ptr<State> s_;
};

// Builds a canceller over the embedded models; an error when a model cannot be loaded.
Result<EchoCanceller, AecError> new_echo_canceller();
void reset_echo_canceller(EchoCanceller& canceller);

}  // namespace omvi::audio::aec
