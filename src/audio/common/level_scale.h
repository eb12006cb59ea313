// The loudness the pages show: an RMS in dBFS mapped onto 0..1, −60 dBFS and
// below to 0, −10 dBFS and above to 1 (a NaN stays NaN). Any thread;
// allocates nothing.
#pragma once

#include <algorithm>
#include <cmath>

namespace omvi::audio::common {

inline float level_of_rms(double rms) {
  const double level = (20.0 * std::log10(std::max(rms, 1e-6)) + 60.0) / 50.0;
  return static_cast<float>(std::clamp(level, 0.0, 1.0));
}

}  // namespace omvi::audio::common
