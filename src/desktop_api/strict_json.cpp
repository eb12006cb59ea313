/*
 * Parses JSON text while a parser callback follows the structure and keeps a set of seen keys per
 * open object. A repeated key is only noted during the parse and reported afterwards, so a syntax
 * error takes precedence.
 */
#include "desktop_api/strict_json.h"

#include <set>
#include <vector>

namespace omvi::desktop {

Result<desktop::Json, std::string> parse_strict_json(std::string_view text) {
  using json = desktop::Json;
  // Used as a stack whose back is the innermost open object: in {"a":1,"b":{"a":2}} the two "a"
  // keys land in different sets.
  std::vector<std::set<std::string>> keys;
  std::string duplicate;
  auto callback = [&](int, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
        keys.emplace_back();
        break;
      case json::parse_event_t::object_end:
        if (!keys.empty()) keys.pop_back();
        break;
      case json::parse_event_t::key:
        if (!keys.empty() && !keys.back().insert(parsed.get<std::string>()).second && duplicate.empty())
          duplicate = parsed.get<std::string>();
        break;
      default:
        break;
    }
    // Returning false would drop the value from the result.
    return true;
  };
  json value;
  try {
    value = json::parse(text.begin(), text.end(), callback);
  } catch (const json::exception& e) {
    return unexpected(std::string(e.what()));
  }
  if (!duplicate.empty()) return unexpected("duplicate field `" + duplicate + "`");
  return value;
}

}  // namespace omvi::desktop
