// "analytics.json" as found on disk. What reads writes back to text that
// reads equal.
#include "analytics/analytics_file.h"
#include "tests/fuzz/fuzz_check.h"

using namespace omvi::analytics;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto saved = read_saved(omvi::fuzz::as_text(data, size));
  if (!saved) return 0;
  const auto again = read_saved(write_saved(*saved));
  OMVI_FUZZ_CHECK(again.has_value());
  OMVI_FUZZ_CHECK(again->enabled == saved->enabled);
  OMVI_FUZZ_CHECK(again->version.has_value() == saved->version.has_value());
  OMVI_FUZZ_CHECK(again->joined.has_value() == saved->joined.has_value());
  return 0;
}
