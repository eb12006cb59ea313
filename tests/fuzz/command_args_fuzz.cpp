// A page's command arguments: the argument text through the strict reader,
// then every member read as every kind of argument. A read either gives the
// normal form of its kind or an error naming the key and the command.
#include "desktop/command_request.h"
#include "shell/command_args.h"
#include "tests/fuzz/fuzz_check.h"

#include <array>
#include <string>

using namespace omvi;
using shell::ArgKind;

namespace {

// Every key is read as each kind listed here; a kind left out of the list is not exercised.
constexpr std::array kKinds = {ArgKind::boolean,  ArgKind::f64,        ArgKind::u8,         ArgKind::string,
                               ArgKind::opt_bool, ArgKind::opt_string, ArgKind::opt_u64,    ArgKind::opt_object,
                               ArgKind::rectangle, ArgKind::panes,     ArgKind::channel,    ArgKind::record,
                               ArgKind::opt_value};

// Expects a value that is not null; the caller skips nulls first, since an optional kind may give
// one.
void check_normal(ArgKind kind, const desktop::Json& v) {
  switch (kind) {
    case ArgKind::boolean: OMVI_FUZZ_CHECK(v.is_boolean()); break;
    case ArgKind::f64: OMVI_FUZZ_CHECK(v.is_number()); break;
    // The value must be held as an integer: 255 passes, while 256, -1 and 5.0 fail.
    case ArgKind::u8: OMVI_FUZZ_CHECK(v.is_number_integer() && v.get<std::int64_t>() >= 0 && v.get<std::int64_t>() <= 255); break;
    case ArgKind::string: OMVI_FUZZ_CHECK(v.is_string()); break;
    case ArgKind::rectangle:
      OMVI_FUZZ_CHECK(v.is_array() && v.size() == 4);
      for (const auto& x : v) OMVI_FUZZ_CHECK(x.is_number());
      break;
    case ArgKind::panes:
      OMVI_FUZZ_CHECK(v.is_array());
      // Each pane has to be an object before it goes to pane_from_json, whose result is dropped:
      // that call only has to return without crashing.
      for (const auto& p : v) {
        OMVI_FUZZ_CHECK(p.is_object());
        (void)shell::pane_from_json(p);
      }
      break;
    case ArgKind::channel: OMVI_FUZZ_CHECK(v.is_object() && v.contains("window") && v.contains("id")); break;
    // The optional kinds and record have no check of their form here; for them the run only shows
    // that the read ends in a value or a proper error.
    default: break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto payload = desktop::parse_command_args(fuzz::as_text(data, size));
  if (!payload) {
    OMVI_FUZZ_CHECK(!payload.error().empty());
    return 0;
  }
  OMVI_FUZZ_CHECK(payload->is_object());
  // "absent" makes sure that a missing member is read as every kind, even when the payload is an
  // empty object. Should the input hold that key itself, it is merely read twice.
  std::vector<std::string> keys{"absent"};
  for (const auto& [key, value] : payload->items()) keys.push_back(key);
  for (const auto& key : keys) {
    for (ArgKind kind : kKinds) {
      const auto read = shell::read_arg("fuzz_command", *payload, {key, kind}, "main");
      if (read) {
        if (read->is_null()) continue;  // an optional left out
        check_normal(kind, *read);
      } else {
        OMVI_FUZZ_CHECK(read.error().find("fuzz_command") != std::string::npos);
      }
    }
  }
  return 0;
}
