// The strict JSON reader every outside text goes through. The first byte
// picks the options; what is accepted writes out as text that reads back to
// the same value, in both document kinds.
#include "core/json.h"
#include "tests/fuzz/fuzz_check.h"

using namespace omvi::core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const JsonReadOptions options{
      .reject_duplicate_keys = (data[0] & 1) == 0,
      .allow_trailing_text = (data[0] & 2) != 0,
      .max_depth = std::size_t(data[0] >> 2),
  };
  const auto text = omvi::fuzz::as_text(data + 1, size - 1);
  const auto ordered = parse_json(text, options);
  const auto sorted = parse_sorted_json(text, options);
  OMVI_FUZZ_CHECK(ordered.has_value() == sorted.has_value());
  if (!ordered) {
    OMVI_FUZZ_CHECK(!ordered.error().message.empty());
    OMVI_FUZZ_CHECK(ordered.error().offset <= text.size() + 1);
    return 0;
  }
  (void)describe_json(*ordered);
  const std::string compact = dump_json(*ordered);
  (void)dump_json(*ordered, 2);
  // The compact text reads back; equal to the value unless invalid UTF-8 in
  // a string was replaced on the way out.
  const auto again = parse_json(compact, {.max_depth = options.max_depth});
  OMVI_FUZZ_CHECK(again.has_value());
  bool valid_utf8 = true;
  try {
    (void)ordered->dump();
  } catch (const nlohmann::json::type_error&) {
    valid_utf8 = false;
  }
  if (valid_utf8) OMVI_FUZZ_CHECK(*again == *ordered);
  OMVI_FUZZ_CHECK(nlohmann::json(*ordered) == *sorted);
  return 0;
}
