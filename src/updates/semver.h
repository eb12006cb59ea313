// Semantic versions (MAJOR.MINOR.PATCH, optional pre-release and build) and
// their precedence.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace omvi::updates {

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;  // dot-separated pre-release identifiers; empty: a release
};

// None for anything that is not a valid semantic version (leading zeros,
// empty identifiers, a "v" prefix, white space). Any thread.
std::optional<SemVer> parse_semver(std::string_view text);

// <0, 0, >0 by semantic-version precedence (build metadata ignored).
int compare_semver(const SemVer& a, const SemVer& b);

// True when `offered` is a valid version strictly greater than `ours`.
bool is_newer_version(std::string_view offered, std::string_view ours);

}  // namespace omvi::updates
