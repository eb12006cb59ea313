// The release description the update check downloads, with the version and
// signature texts it carries.
#include "tests/fuzz/fuzz_check.h"
#include "updates/minisign.h"
#include "updates/semver.h"
#include "updates/updater.h"

using namespace omvi::updates;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = omvi::fuzz::as_text(data, size);
  // The whole input is tried as a bare version first, then the same bytes as a release
  // description.
  if (const auto version = parse_semver(text)) {
    OMVI_FUZZ_CHECK(compare_semver(*version, *version) == 0);
    OMVI_FUZZ_CHECK(!is_newer_version(text, text));
    const bool newer = is_newer_version(text, "0.1.9");
    const bool older = is_newer_version("0.1.9", text);
    // Both may be false, as when the text is "0.1.9" itself, but two versions cannot each be newer
    // than the other.
    OMVI_FUZZ_CHECK(!(newer && older));
  }
  const auto release = parse_release(text);
  if (!release) return 0;
  // An accepted release always carries a version that parses on its own.
  OMVI_FUZZ_CHECK(parse_semver(release->version).has_value());
  (void)parse_minisign_signature(release->signature);
  return 0;
}
