// The dubbing minutes of the account answer ("/v1/me"): the whole answer
// through the service reader, then its "dub_minutes" value.
#include "dubbing/dub_minutes.h"
#include "tests/fuzz/fuzz_check.h"
#include "translation/account_usage.h"

#include <cmath>

using namespace omvi;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  net::HttpResponse response;
  response.status = 200;
  response.body = std::string(fuzz::as_text(data, size));
  const auto me = translation::read_me_response(response);
  if (!me) return 0;
  const auto minutes = dubbing::deserialize_dub_minutes(*me);
  if (minutes) {
    OMVI_FUZZ_CHECK(!std::isnan(minutes->used));
    if (minutes->included) OMVI_FUZZ_CHECK(!std::isnan(*minutes->included));
    if (minutes->left) OMVI_FUZZ_CHECK(!std::isnan(*minutes->left));
  }
  return 0;
}
