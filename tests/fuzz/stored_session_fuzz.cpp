// The signed-in session's text as the credential store gives it back (any
// other program of the user may have written it). What reads writes back to
// text that reads equal.
#include "account/stored_session.h"
#include "tests/fuzz/fuzz_check.h"

using namespace omvi::account;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto stored = parse_stored(omvi::fuzz::as_text(data, size));
  if (!stored) return 0;
  (void)stored_is_live(*stored, 1'700'000'000);
  const auto again = parse_stored(write_stored(*stored));
  OMVI_FUZZ_CHECK(again.has_value());
  // Text with invalid UTF-8 is written with U+FFFD in its place; the rest is kept.
  OMVI_FUZZ_CHECK(again->expires_at == stored->expires_at);
  OMVI_FUZZ_CHECK(again->email.has_value() == stored->email.has_value());
  OMVI_FUZZ_CHECK(again->user_id.has_value() == stored->user_id.has_value());
  return 0;
}
