// Writes the two echo-canceller models as ONNX bytes.
//
// Both models share one interface (all tensors float32, inputs fed by position,
// outputs read by name):
//   suppressor (stage 1): input_3 [1,1,257] mic magnitudes, input_5 [1,2,128,2]
//                         state, input_4 [1,1,257] reference magnitudes ->
//                         Identity [1,1,257] mask, Identity_1 [1,2,128,2] state
//   synthesis (stage 2):  input_6 [1,1,512] masked block, input_8 [1,2,128,2]
//                         state, input_7 [1,1,512] reference block ->
//                         Identity [1,1,512] block, Identity_1 [1,2,128,2] state
// IR version 8, default operator set 17.
//
// The output is deterministic: the same parameters give the same bytes, which
// the committed files under assets/models are checked against.
#pragma once

#include <string>

namespace omvi::aec_models {

// The designed echo suppressor. The 512-value state holds statistics of 128 bands
// of two bins (the Nyquist bin joins the last band): the reference envelope X, the
// smoothed cross power Pmx of mic and reference magnitudes and the smoothed
// reference power Pxx (128 values unused, zero). Per bin k of band b and per hop, with
// the mic magnitude M and the reference magnitude R:
//   X'_k = max(R_k, ref_decay * X_b)              reference envelope with a decaying tail
//   H_b  = min(Pmx_b / (Pxx_b + stat_floor), path_gain_cap)   echo path magnitude so far
//   E_k  = H_b * X'_k                              echo magnitude estimate
//   mask = clip(1 - overestimate * E_k / (M_k + mag_floor), mask_floor, 1)
//   X_b' = mean over the band of X'_k
//   Pmx' = s * Pmx + (1 - s) * mean over the band of min(M_k, update_cap * X'_k) * X'_k
//   Pxx' = s * Pxx + (1 - s) * mean over the band of X'_k^2
// A zero state has learned nothing (H = 0) and gives a transparent mask. Every
// division has a floor added, so every finite input gives a finite output.
struct SuppressorParams {
  float smoothing = 0.0f;      // s, per 128-sample hop
  float ref_decay = 0.0f;      // tail of the reference envelope, per hop
  float overestimate = 0.0f;   // beta
  float mask_floor = 0.0f;     // gmin
  float path_gain_cap = 0.0f;  // largest echo path magnitude believed
  float update_cap = 0.0f;     // mic magnitude above update_cap * X' counts as near end
  float stat_floor = 1e-6f;
  float mag_floor = 1e-6f;
};

// The constants of the shipped suppressor (see the measurement beside them).
SuppressorParams shipped_suppressor_params();

std::string build_suppressor_model(const SuppressorParams& params);
// Stage 2: the masked block times a periodic Hann window / 2, whose four 128-sample
// shifted copies sum to one; the state passes through.
std::string build_synthesis_model();

// Test-only models.
std::string build_identity_suppressor_model();  // mask 1, state passes through
std::string build_identity_synthesis_model();   // 0.25 x block, state passes through
// A suppressor without the "Identity_1" output.
std::string build_suppressor_model_without_state_output();
// A suppressor whose mask is NaN in every bin when the mic magnitude of bin 0
// exceeds `threshold`, and 1 otherwise.
std::string build_nan_trigger_suppressor_model(float threshold);
// A suppressor whose mask output is declared without a shape and holds 256 values.
std::string build_short_mask_suppressor_model();

}  // namespace omvi::aec_models
