// minisign texts as they arrive with an update: the signature file (from the
// release description) and, for the key, whatever a build or the
// environment sets. The first byte picks the reader; a signature that reads
// is also checked against a fixed key and data, which it must not pass.
#include "tests/fuzz/fuzz_check.h"
#include "updates/minisign.h"

#include <array>

using namespace omvi::updates;

namespace {

// A key nobody holds the secret of (all-zero Ed25519 public key bytes).
constexpr std::string_view kKey = "RWQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const auto text = omvi::fuzz::as_text(data + 1, size - 1);
  if (data[0] & 1) {
    (void)parse_minisign_key(text);
    return 0;
  }
  const auto signature = parse_minisign_signature(text);
  if (!signature) return 0;
  static const auto key = parse_minisign_key(kKey);
  static constexpr std::array<std::uint8_t, 4> kData{'o', 'm', 'v', 'i'};
  if (key) OMVI_FUZZ_CHECK(!verify_minisign(*key, *signature, kData).has_value());
  return 0;
}
