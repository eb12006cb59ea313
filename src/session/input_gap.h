// How much of what was captured never reached the translation service, per
// run: samples known to be lost, and whether some input was certainly or
// possibly lost. Reported as "input_gap" whenever it changed.
#pragma once

#include <cstdint>

#include "core/json.h"
#include "session/capture_item.h"

namespace omvi::session {

struct InputGap {
  std::uint64_t dropped = 0;  // 24 kHz samples, saturating
  bool confirmed = false;
  bool possible = false;

  bool operator==(const InputGap&) const = default;
};

// The tap's counters as last read: lost samples (24 kHz) and discontinuities.
struct TapSeen {
  std::uint64_t lost = 0;
  std::uint64_t discontinuities = 0;
};

// Adds `samples` known to be lost (saturating); confirmed when not 0.
void add_lost_input(InputGap& gap, std::uint64_t samples);

// Brings `gap` up to date with a tap capture's counters: what the tap lost
// since `seen` counts unless paused; `seen` follows the counters in any case,
// so losses during a pause are never counted. Other captures (and none)
// change nothing. Session loop's task.
void update_input_gap(const RunCapture* capture, TapSeen& seen, InputGap& gap, bool paused);

// {"type":"input_gap","dropped_ms","confirmed","possible"}; dropped_ms
// rounded down.
core::Json input_gap_event(const InputGap& gap);

}  // namespace omvi::session
