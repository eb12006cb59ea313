// "analytics.json": the saved analytics settings, read strictly and written as
// one compact object.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace omvi::analytics {

inline constexpr std::string_view kSettingsFileName = "analytics.json";

struct Saved {
  std::string install_id;
  bool enabled = true;
  std::optional<std::string> version;
  std::optional<std::string> joined;

  bool operator==(const Saved&) const = default;
};

// The strict reading: one object; "install_id" (text) is required, "enabled"
// (true/false) is true when absent, "version" and "joined" are text, null or
// absent; other members are skipped. A repeated member, a member of the wrong
// type, malformed JSON or anything but white space after the object: none.
// Any thread.
std::optional<Saved> read_saved(std::string_view text);

// {"install_id":…,"enabled":…,"version":…,"joined":…} in that order, no
// white space. Any thread.
std::string write_saved(const Saved& saved);

}  // namespace omvi::analytics
