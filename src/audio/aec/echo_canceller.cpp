/*
 * Removes the loudspeaker's echo from microphone audio with two neural models in sequence.
 * `process` splits a chunk into pieces, `process_piece` collects samples into hops of 128, and
 * `run_hop` runs the models on the last 512 samples and adds the result to an output FIFO. Stage 1
 * yields a mask for the microphone's spectrum, stage 2 refines the masked block in the time
 * domain. A delayed copy of the reference then drives the residual suppressor. All of it shares
 * one `State`, and an error in a hop silences the chunk and resets the stream.
 */
#include "audio/aec/echo_canceller.h"

#include <onnxruntime_cxx_api.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <cstring>
#include <optional>
#include <vector>

#include "audio/dsp/real_fft.h"

namespace omvi::audio::aec {
namespace {


constexpr std::array<std::int64_t, 3> kMagShape = {1, 1, static_cast<std::int64_t>(kNumBins)};
constexpr std::array<std::int64_t, 3> kBlockShape = {1, 1, static_cast<std::int64_t>(kBlockSamples)};
constexpr std::array<std::int64_t, 4> kStateShape = {1, 2, 128, 2};
// The output tensors are listed in the same order: the result first, the next recurrent state
// second.
constexpr const char* kOutputNames[2] = {"Identity", "Identity_1"};
// Between steps `out_fifo_size + hop_fill` is 127. The fullest moment is a whole hop arriving at
// once: 127 + 128 = 255 samples, which fits in 256.
constexpr std::size_t kOutFifoCapacity = 2 * kHopSamples;

bool all_finite(std::span<const float> v) {
  for (float x : v)
    if (!std::isfinite(x)) return false;
  return true;
}

// Slides a 512-sample block by one hop and appends the hop's samples.
void slide_in(std::array<float, kBlockSamples>& block, const float* hop) {
  // Source and target overlap, so `memcpy` would not do here.
  std::memmove(block.data(), block.data() + kHopSamples, (kBlockSamples - kHopSamples) * sizeof(float));
  std::memcpy(block.data() + kBlockSamples - kHopSamples, hop, kHopSamples * sizeof(float));
}

// Runs one model into its preallocated outputs and checks that they are finite. A
// wrong output size fails the run: ONNX Runtime checks the shape of an output it
// writes into a preallocated tensor.
Result<void, AecError> run_stage(EchoCancellerModel::Stage& stage, const char* name,
                                 std::array<Ort::Value, 3>& inputs, std::array<Ort::Value, 2>& outputs,
                                 const Ort::RunOptions& options, std::span<const float> output,
                                 std::span<const float> state) {
  try {
    stage.session->Run(options, stage.input_name_ptrs.data(), inputs.data(), inputs.size(), kOutputNames,
                       outputs.data(), outputs.size());
  } catch (const Ort::Exception& e) {
    return unexpected(AecError{AecErrorKind::inference_failed, std::string("echo canceller: ") + name + ": " + e.what()});
  }
  // A NaN in the state would be fed back into the following hops, so it is caught before the
  // caller adopts the state.
  if (!all_finite(output) || !all_finite(state)) {
    return unexpected(
        AecError{AecErrorKind::non_finite_output, std::string("echo canceller: ") + name + " returned a non-finite value"});
  }
  return {};
}

}  // namespace

// Lives on the heap behind a `unique_ptr`: the tensors hold the addresses of these arrays, so
// moving an `EchoCanceller` must not move them.
struct EchoCanceller::State {
  std::shared_ptr<const EchoCancellerModel> model;
  EchoCancellerConfig config;
  std::optional<dsp::RealFft> fft;

  // Blocks and recurrent states.
  std::array<float, kBlockSamples> mic_block{};
  // Also read directly as an input tensor of stage 2.
  std::array<float, kBlockSamples> ref_block{};
  // Overlap-add accumulator: its first hop is complete after each run, the other three still await
  // later blocks.
  std::array<float, kBlockSamples> out_block{};
  std::array<float, kStateValues> state1{};
  std::array<float, kStateValues> state2{};

  // Per-hop scratch; the ONNX Runtime tensors below point into these arrays.
  std::array<std::complex<float>, kNumBins> mic_spectrum{};
  std::array<std::complex<float>, kNumBins> ref_spectrum{};
  std::array<float, kNumBins> mic_mag{};
  std::array<float, kNumBins> ref_mag{};
  std::array<float, kNumBins> mask{};
  std::array<float, kStateValues> state1_next{};
  std::array<float, kBlockSamples> masked_block{};
  std::array<float, kBlockSamples> stage2_block{};
  std::array<float, kStateValues> state2_next{};
  std::array<Ort::Value, 3> stage1_inputs{Ort::Value{nullptr}, Ort::Value{nullptr}, Ort::Value{nullptr}};
  std::array<Ort::Value, 2> stage1_outputs{Ort::Value{nullptr}, Ort::Value{nullptr}};
  std::array<Ort::Value, 3> stage2_inputs{Ort::Value{nullptr}, Ort::Value{nullptr}, Ort::Value{nullptr}};
  std::array<Ort::Value, 2> stage2_outputs{Ort::Value{nullptr}, Ort::Value{nullptr}};
  Ort::RunOptions run_options{nullptr};

  // The hop being collected, the output FIFO and the reference delay line of the
  // residual stage.
  std::array<float, kHopSamples> hop_mic{};
  std::array<float, kHopSamples> hop_ref{};
  // Samples collected so far, 0 to 127 between pieces.
  std::size_t hop_fill = 0;
  std::array<float, kOutFifoCapacity> out_fifo{};
  std::size_t out_fifo_read = 0;
  std::size_t out_fifo_size = 0;
  // A ring of which the first `ref_delay_length` entries are used; that length must not exceed the
  // array.
  std::array<float, kLatencySamples + LinearEchoFilter::kPartitionSamples> ref_delay{};
  std::size_t ref_delay_length = kLatencySamples;
  std::size_t ref_delay_pos = 0;
  std::vector<float> ref_aligned;  // sized max_chunk_samples at creation

  ResidualEchoSuppressor residual;
  std::optional<LinearEchoFilter> linear;
  // Counts over the canceller's whole life; `reset` leaves it alone.
  std::uint64_t failed_chunks = 0;
};

EchoCanceller::EchoCanceller(std::unique_ptr<State> state) : s_(std::move(state)) {}
// Defaulted here because the `unique_ptr` needs the complete `State` to destroy it.
EchoCanceller::EchoCanceller(EchoCanceller&&) noexcept = default;
EchoCanceller& EchoCanceller::operator=(EchoCanceller&&) noexcept = default;
EchoCanceller::~EchoCanceller() = default;

Result<EchoCanceller, AecError> EchoCanceller::create(std::shared_ptr<const EchoCancellerModel> model,
                                                      EchoCancellerConfig config) {
  if (!model) return unexpected(AecError{AecErrorKind::model_invalid, "echo canceller: no model"});
  // This is the step of the loop in `process`, which would never advance with 0.
  config.max_chunk_samples = std::max<std::size_t>(config.max_chunk_samples, 1);
  auto s = std::make_unique<State>();
  s->model = std::move(model);
  s->config = config;
  try {
    s->fft.emplace(kBlockSamples);
  } catch (const std::exception&) {
    return unexpected(AecError{AecErrorKind::model_invalid, "echo canceller: cannot plan the FFTs"});
  }
  s->ref_aligned.assign(config.max_chunk_samples, 0.0f);
  if (config.linear) {
    try {
      s->linear.emplace(*config.linear);
      // The linear filter delays the microphone further, so the reference has to wait equally long
      // to stay aligned with the output.
      s->ref_delay_length = kLatencySamples + s->linear->mic_delay_samples();
    } catch (const std::exception&) {
      return unexpected(AecError{AecErrorKind::model_invalid, "echo canceller: cannot make the linear filter"});
    }
  }
  try {
    const auto mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    // The tensor wraps the array without copying or owning it. Values written into the array later
    // are what the next run sees.
    const auto tensor = [&](auto& array, const auto& shape) {
      return Ort::Value::CreateTensor<float>(mem, array.data(), array.size(), shape.data(), shape.size());
    };
    // The order, magnitude, state, reference, has to match the model's input names, which are
    // passed alongside in `run_stage`.
    s->stage1_inputs = {tensor(s->mic_mag, kMagShape), tensor(s->state1, kStateShape), tensor(s->ref_mag, kMagShape)};
    s->stage1_outputs = {tensor(s->mask, kMagShape), tensor(s->state1_next, kStateShape)};
    s->stage2_inputs = {tensor(s->masked_block, kBlockShape), tensor(s->state2, kStateShape),
                        tensor(s->ref_block, kBlockShape)};
    s->stage2_outputs = {tensor(s->stage2_block, kBlockShape), tensor(s->state2_next, kStateShape)};
    s->run_options = Ort::RunOptions();
  } catch (const Ort::Exception& e) {
    return unexpected(AecError{AecErrorKind::model_invalid, std::string("echo canceller: ") + e.what()});
  }
  EchoCanceller canceller(std::move(s));
  // Primes the FIFO; with a size of 0 the first samples read would take the count below zero.
  canceller.reset();
  return canceller;
}

// Clears what carries over from hop to hop. The scratch arrays are left as they are, since each
// hop overwrites them before use, and so is the configuration.
void EchoCanceller::reset() {
  State& s = *s_;
  s.mic_block.fill(0.0f);
  s.ref_block.fill(0.0f);
  s.out_block.fill(0.0f);
  s.state1.fill(0.0f);
  s.state2.fill(0.0f);
  s.hop_fill = 0;
  s.out_fifo.fill(0.0f);
  s.out_fifo_read = 0;
  s.out_fifo_size = kFifoLatencySamples;
  s.ref_delay.fill(0.0f);
  s.ref_delay_pos = 0;
  s.residual.reset();
  if (s.linear) s.linear->reset();
}

void EchoCanceller::set_residual_enabled(bool enabled) { s_->config.residual_enabled = enabled; }
bool EchoCanceller::residual_enabled() const { return s_->config.residual_enabled; }
std::uint64_t EchoCanceller::num_failed_chunks() const { return s_->failed_chunks; }
// 511 samples without the linear filter, more by its microphone delay with it.
std::size_t EchoCanceller::latency_samples() const { return s_->ref_delay_length; }

Result<void, AecError> EchoCanceller::process(std::span<const float> mic, std::span<const float> ref,
                                              std::span<float> out) {
  // The shorter input decides; output beyond `n` is left untouched.
  const std::size_t n = std::min(mic.size(), ref.size());
  // Refused before any state changes, so the stream goes on undisturbed and the chunk is not
  // counted as failed.
  if (out.size() < n) {
    return unexpected(AecError{AecErrorKind::chunk_too_long, "echo canceller: output span shorter than the chunk"});
  }
  // `ref_aligned` holds `max_chunk_samples` values, so longer input is cut up: with a limit of
  // 480, 1000 samples run as 480, 480 and 40.
  for (std::size_t begin = 0; begin < n; begin += s_->config.max_chunk_samples) {
    const std::size_t len = std::min(s_->config.max_chunk_samples, n - begin);
    auto result = process_piece(mic.subspan(begin, len), ref.subspan(begin, len), out.subspan(begin, len));
    if (!result) {
      // Pieces already written are silenced too. The reset is essential: a failed hop leaves
      // `hop_fill` at 128, so the next call would take 0 samples and loop forever.
      std::fill(out.begin(), out.begin() + n, 0.0f);
      reset();
      ++s_->failed_chunks;
      return result;
    }
  }
  return {};
}

Result<void, AecError> EchoCanceller::process_piece(std::span<const float> mic, std::span<const float> ref,
                                                    std::span<float> out) {
  State& s = *s_;
  const std::size_t n = mic.size();
  // One NaN or infinity would spread through the spectrum into the recurrent states.
  const auto clean = [](float v) { return std::isfinite(v) ? v : 0.0f; };

  for (std::size_t i = 0; i < n;) {
    // From an empty hop, a 480-sample chunk is taken as 128, 128, 128 and 96; the next chunk then
    // starts with 32.
    const std::size_t take = std::min(kHopSamples - s.hop_fill, n - i);
    for (std::size_t k = 0; k < take; ++k) {
      s.hop_mic[s.hop_fill + k] = clean(mic[i + k]);
      s.hop_ref[s.hop_fill + k] = clean(ref[i + k]);
    }
    s.hop_fill += take;
    // The hop must run before the output is read: with 96 samples collected the FIFO holds 31, one
    // fewer than the 32 that complete the hop.
    if (s.hop_fill == kHopSamples) {
      if (auto r = run_hop(); !r) return r;
      s.hop_fill = 0;
    }
    // The FIFO was primed with hop - 1 samples, so it always holds `take` of them.
    for (std::size_t k = 0; k < take; ++k) {
      out[i + k] = s.out_fifo[s.out_fifo_read];
      s.out_fifo_read = (s.out_fifo_read + 1) % kOutFifoCapacity;
    }
    s.out_fifo_size -= take;
    i += take;
  }

  // The reference as it was when the output's samples entered the canceller.
  for (std::size_t i = 0; i < n; ++i) {
    // Reading a slot before overwriting it delays the reference by exactly `ref_delay_length`
    // samples.
    s.ref_aligned[i] = s.ref_delay[s.ref_delay_pos];
    s.ref_delay[s.ref_delay_pos] = clean(ref[i]);
    s.ref_delay_pos = (s.ref_delay_pos + 1) % s.ref_delay_length;
  }
  // Works in place on the output. The delay line above advances even while this is off, so
  // switching it on finds an aligned reference.
  if (s.config.residual_enabled) s.residual.process(out.first(n), std::span<const float>(s.ref_aligned).first(n));
  return {};
}

Result<void, AecError> EchoCanceller::run_hop() {
  State& s = *s_;
  if (s.linear) {
    // The filter's output replaces its microphone input, and the reference it hands back replaces
    // the hop's. That reference must fit in one hop.
    s.linear->process_hop(s.hop_mic, s.hop_ref, s.hop_mic);
    const auto held = s.linear->held_reference();
    std::copy(held.begin(), held.end(), s.hop_ref.begin());
  }
  slide_in(s.mic_block, s.hop_mic.data());
  slide_in(s.ref_block, s.hop_ref.data());

  s.fft->forward(s.mic_block, s.mic_spectrum);
  s.fft->forward(s.ref_block, s.ref_spectrum);
  for (std::size_t k = 0; k < kNumBins; ++k) {
    // The model sees magnitudes only; the complex microphone spectrum is kept for applying the
    // mask.
    s.mic_mag[k] = std::hypot(s.mic_spectrum[k].real(), s.mic_spectrum[k].imag());
    s.ref_mag[k] = std::hypot(s.ref_spectrum[k].real(), s.ref_spectrum[k].imag());
  }

  if (auto r = run_stage(s.model->stage1(), "stage 1", s.stage1_inputs, s.stage1_outputs, s.run_options, s.mask,
                         s.state1_next);
      !r) {
    return r;
  }
  // Copied rather than swapped, because the input tensor points to this very array. The same holds
  // for `state2`.
  s.state1 = s.state1_next;

  constexpr float kInverseScale = 1.0f / kBlockSamples;  // the inverse transform is unnormalised
  // The real mask scales each bin and leaves the microphone's phase in place.
  for (std::size_t k = 0; k < kNumBins; ++k) s.mic_spectrum[k] *= s.mask[k];
  s.fft->inverse(s.mic_spectrum, s.masked_block);
  for (float& v : s.masked_block) v *= kInverseScale;

  if (auto r = run_stage(s.model->stage2(), "stage 2", s.stage2_inputs, s.stage2_outputs, s.run_options,
                         s.stage2_block, s.state2_next);
      !r) {
    return r;
  }
  s.state2 = s.state2_next;

  // Overlap-add; the first hop of the accumulator is complete.
  std::memmove(s.out_block.data(), s.out_block.data() + kHopSamples, (kBlockSamples - kHopSamples) * sizeof(float));
  // The newest hop starts from silence, otherwise the sum below would add to samples left behind
  // by the move.
  std::fill(s.out_block.end() - kHopSamples, s.out_block.end(), 0.0f);
  for (std::size_t i = 0; i < kBlockSamples; ++i) s.out_block[i] += s.stage2_block[i];
  // The first free place after the stored samples. For the first hop after a reset that is index
  // 127, however the input was divided.
  std::size_t write = (s.out_fifo_read + s.out_fifo_size) % kOutFifoCapacity;
  for (std::size_t i = 0; i < kHopSamples; ++i) {
    s.out_fifo[write] = s.out_block[i];
    write = (write + 1) % kOutFifoCapacity;
  }
  s.out_fifo_size += kHopSamples;
  return {};
}

// Loads the model anew on each call; to share one model between cancellers, pass it to `create`.
Result<EchoCanceller, AecError> new_echo_canceller() {
  auto model = EchoCancellerModel::load_embedded();
  if (!model) return unexpected(std::move(model).error());
  return EchoCanceller::create(std::move(model).value());
}

void reset_echo_canceller(EchoCanceller& canceller) { canceller.reset(); }

}  // namespace omvi::audio::aec
