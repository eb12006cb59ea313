// The dubbing minutes of the account's current period, as the translation
// service's account answer (GET "/v1/me") carries them in "dub_minutes".
#pragma once

#include <optional>

#include "translation/account_usage.h"

namespace omvi::dubbing {

struct DubMinutes {
  std::optional<double> included;  // minutes the plan includes; none: not stated
  double used = 0.0;
  std::optional<double> left;      // minutes left; none: not stated
  bool operator==(const DubMinutes&) const = default;

  // Neither included nor left stated: dubbing is not counted.
  bool unlimited() const { return !included && !left; }
};

// Reads the "dub_minutes" value kept in `me`: an object with any of
// "included", "used", "left" (other members skipped), or an array of up to
// three elements in that order; missing fields take their defaults. "included"
// and "left" take null or a number, "used" a number only. Anything else, or
// no value at all, gives none. Never fails. Any thread.
std::optional<DubMinutes> deserialize_dub_minutes(const translation::Me& me);

}  // namespace omvi::dubbing
