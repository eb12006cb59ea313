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
#include <vector>

namespace omvi::aec_models {

// The designed echo suppressor. Statistics live in bands (four bins wide up to bin
// narrow_until, wider above; the Nyquist bin joins the last band). Per band the state
// holds the smoothed means of the mic magnitude M and of M^2, and per reverberation
// regressor i the reference power envelope P_i and the smoothed means of X_i, M*X_i and
// X_i^2, then the noise floor N when it is on, then the hops since a reset when the
// floor's start counts them (the rest of the 512 values is zero). Per
// bin k of band b and per hop, with the reference magnitude R:
//   P_i,k' = leak_i * P_i,b + (1 - leak_i) * R_k^2    the reference power through a room
//   X_i,k  = sqrt(P_i,k')                              whose reverberation decays by leak_i
//   H_i,b  = min(max(Cov(M, X_i), 0) / (max(Var(X_i), 0) + stat_floor), path_gain_cap)
//            times clip((rho_i - min_correlation) / trust_span, 0, 1), where rho_i is
//            the correlation of M and X_i, and by the path gate on the correlation
//            pooled over all bands (below): the echo path learned before this hop;
//            centring removes the near end, which does not follow the reference
//   E_k    = max_i H_i,b * X_i,k                       echo magnitude estimate
//   mask   = clip((1 - beta_eff * (E_k / (M_k + mag_floor))^ratio_exponent) * noise_gain_k,
//                 mask_floor, 1)
//   beta_eff = overestimate * min(1, double_talk_ratio * sum E^2 / sum M^2)^double_talk_exponent
//            (sums over all bins, floored): a mic far louder than the echo estimate
//            holds a near end, and the mask relaxes
// then every mean moves by (1 - s) towards the band mean of this hop's value, with M_k
// taken as min(M_k, update_cap * max_i X_i,k), and P_i,b' = band mean of P_i,k'.
// A zero state has learned nothing (H = 0): the mask is 1.
struct SuppressorParams {
  float smoothing = 0.0f;          // s, per 128-sample hop
  std::vector<float> power_leaks;  // one reverberation regressor per value (at most two fit)
  float overestimate = 0.0f;       // beta
  int ratio_exponent = 2;          // 1, 2, 4, ...
  float mask_floor = 0.0f;         // gmin
  float path_gain_cap = 0.0f;      // largest echo path magnitude believed
  float update_cap = 0.0f;         // mic magnitude above update_cap * X counts as near end
  float min_correlation = 0.0f;    // correlation below which no echo path is believed
  float trust_span = 0.8f;         // the echo path is fully believed at min_correlation + trust_span
  float double_talk_ratio = 0.0f;  // 0: no double-talk relaxation
  int double_talk_exponent = 1;
  int narrow_band_bins = 4;
  int narrow_until = 144;
  int wide_band_bins = 8;
  float stat_floor = 1e-6f;
  float mag_floor = 1e-6f;
  // Stationary noise (0: off). Per band the state keeps a floor N of the mic power
  // (band mean of M^2): N' = min(P, rise * N), started at the first non-zero P, so it
  // drops at once to a quieter hop and climbs by noise_rise a hop. Per bin, with the
  // floor learned before this hop (none in a zero state),
  //   noise_gain = clip(1 - noise_overestimate * min(N_b, P_b) / (M_k^2 + mag_floor), noise_gain_floor, 1)
  // multiplies the echo mask.
  float noise_overestimate = 0.0f;
  float noise_rise = 1.002f;
  float noise_gain_floor = 1.0f;
  // The floor's start after a reset, counted in hops in one more state value
  // (0: off): for the first noise_start_hops hops the floor climbs by
  // noise_start_rise a hop (it follows the power) and removes nothing. The
  // first samples after a reset may be quieter than the room (a device that
  // starts with near silence), and a floor started there would climb out of it
  // only at noise_rise.
  int noise_start_hops = 0;
  float noise_start_rise = 1.0f;
  // The whole path (0: off): every band's trust is also multiplied by
  // clip((rho_all - path_min_correlation) / path_trust_span, 0, 1), where rho_all is the
  // bands' correlations of M and X_i weighted by their deviations' product (sum of the
  // covariances over sum of sqrt(Var(M) Var(X_i))). A real echo path moves the loud
  // bands together; two talkers that merely overlap correlate in a few bands by chance.
  float path_min_correlation = 0.0f;
  float path_trust_span = 0.0f;
  // Below speech (0: off): the lowest low_cut_bins bins hold a microphone's offset
  // and slow drift, which no reference predicts. Their mask is multiplied by
  //   min(1, (low_cut_keep * A + mag_floor) / (M_k + mag_floor)),
  // where A is the mean over the four bins above them of mask * M (what the mask
  // keeps there), so they pass where they are no louder than the kept signal's
  // own leakage into them.
  int low_cut_bins = 0;
  float low_cut_keep = 0.0f;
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
