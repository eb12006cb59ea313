// The hand-over message a later start sends to the running instance.
#include "platform/gtk/single_instance.h"
#include "tests/fuzz/fuzz_check.h"

#include <nlohmann/json.hpp>

using namespace omvi::platform::gtk;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto start = read_second_start(omvi::fuzz::as_text(data, size));
  if (!start) return 0;
  // What the sender would write for it reads back the same.
  const std::string again = nlohmann::json{{"args", start->args}, {"cwd", start->cwd}}.dump(
      -1, ' ', false, nlohmann::json::error_handler_t::replace);
  const auto reread = read_second_start(again);
  OMVI_FUZZ_CHECK(reread.has_value() && reread->args.size() == start->args.size());
  return 0;
}
