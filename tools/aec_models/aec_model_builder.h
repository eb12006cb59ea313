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

// The designed echo suppressor. The 512-value state holds statistics of 64 bands
// of four bins (the Nyquist bin joins the last band): the reference envelope X and
// the smoothed means of the mic magnitude M, of X, of M*X, of X^2 and of M^2 (128
// values unused, zero). Per bin k of band b and per hop, with the reference
// magnitude R:
//   X'_k = max(R_k, ref_decay * X_b)              reference envelope with a decaying tail
//   H_b  = min(max(Cov(M, X), 0) / (max(Var(X), 0) + stat_floor), path_gain_cap)
//          echo path magnitude learned so far; centring removes the near end, which
//          does not follow the reference
//          ... times clip((rho - min_correlation) / (1 - min_correlation), 0, 1), where
//          rho = Cov(M, X) / sqrt(Var(M) Var(X) + stat_floor) is their correlation
//   E_k  = H_b * X'_k                              echo magnitude estimate
//   mask = clip(1 - overestimate * (E_k / (M_k + mag_floor))^p, mask_floor, 1),
//          p = 2 in the power domain, else 1
//   then every mean moves by (1 - s) towards the band mean of this hop's value,
//   with M_k taken as min(M_k, update_cap * X'_k), and X_b' = band mean of X'_k.
struct SuppressorParams {
  float smoothing = 0.0f;      // s, per 128-sample hop
  float ref_decay = 0.0f;      // tail of the reference envelope, per hop
  float overestimate = 0.0f;   // beta
  float mask_floor = 0.0f;     // gmin
  float path_gain_cap = 0.0f;  // largest echo path magnitude believed
  float update_cap = 0.0f;     // mic magnitude above update_cap * X' counts as near end
  bool power_domain = false;   // the mask subtracts powers rather than magnitudes
  float min_correlation = 0.0f;  // correlation below which no echo path is believed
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
// A suppressor whose mask holds 256 values, a length known only when it runs.
std::string build_short_mask_suppressor_model();

}  // namespace omvi::aec_models
