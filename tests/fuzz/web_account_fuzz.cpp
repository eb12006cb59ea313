// The web account service's answers: the device code of a sign-in and the
// billing body of the account status.
#include "account/account_status.h"
#include "account/sign_in.h"
#include "account/web_request.h"
#include "tests/fuzz/fuzz_check.h"

using namespace omvi::account;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = omvi::fuzz::as_text(data, size);
  if (const auto object = parse_object(text)) OMVI_FUZZ_CHECK(object->is_object());
  if (const auto code = parse_device_code(text)) {
    OMVI_FUZZ_CHECK(parse_object(text).has_value());
  }
  if (const auto billing = parse_billing(text)) {
    const auto body = billing_json(*billing);
    OMVI_FUZZ_CHECK(body.is_object() && body.size() == 10);
  }
  return 0;
}
