/*
 * Turns the running loss counters of a tap capture into an InputGap and renders that as a JSON
 * event. Each update adds only what the counters gained since the values held in TapSeen, then
 * moves TapSeen forward, so the same loss isn't added twice.
 */
#include "session/input_gap.h"

#include <limits>

#include "audio/common/stream_format.h"

namespace omvi::session {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > kMax - b ? kMax : a + b; }
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) { return b != 0 && a > kMax / b ? kMax : a * b; }

}  // namespace

void add_lost_input(InputGap& gap, std::uint64_t samples) {
  gap.dropped = saturating_add(gap.dropped, samples);
  if (samples != 0) gap.confirmed = true;
}

void update_input_gap(const RunCapture* capture, TapSeen& seen, InputGap& gap, bool paused) {
  std::uint64_t lost = 0;
  std::uint64_t discontinuities = 0;
  if (const auto* tap = capture ? std::get_if<TapCapture>(capture) : nullptr; tap && tap->status) {
    const std::uint64_t rate = std::max<std::uint64_t>(audio::tap::kTapRateHz, 1);
    // Skipped frames count at the tap's rate, so they are scaled to stream samples. Multiplying
    // before dividing keeps the fraction that dividing first would cut off.
    const std::uint64_t device =
        saturating_mul(tap->status->skipped_frames.load(), audio::common::kStreamSampleRateHz) / rate;
    lost = saturating_add(tap->status->dropped_samples.load(), device);
    discontinuities = tap->status->discontinuities.load();
  }
  if (!paused) {
    // The comparison also keeps the unsigned subtraction from wrapping when the counter reads
    // lower than before.
    if (lost > seen.lost) add_lost_input(gap, lost - seen.lost);
    if (discontinuities > seen.discontinuities) gap.possible = true;
  }
  seen = TapSeen{lost, discontinuities};
}

core::Json input_gap_event(const InputGap& gap) {
  core::Json out = core::Json::object();
  out["type"] = "input_gap";
  // At 24 kHz, 60 samples give 60000 / 24000 = 2 ms.
  out["dropped_ms"] = saturating_mul(gap.dropped, 1000) / audio::common::kStreamSampleRateHz;
  out["confirmed"] = gap.confirmed;
  out["possible"] = gap.possible;
  return out;
}

}  // namespace omvi::session
