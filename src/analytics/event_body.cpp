/*
 * Builds the JSON text of one analytics event and decides what a page may put into one.
 * `event_body` copies the properties into a key-sorted object, lays the fixed ones over them and
 * writes the result. It does no filtering itself: for a page's event the caller first checks the
 * name and reduces the properties with the two functions at the end. They share no state.
 */
#include "analytics/event_body.h"

#include <map>

#include "core/build_info.h"

namespace omvi::analytics {
namespace {

constexpr std::size_t kMaxPageNameBytes = 64;
constexpr std::size_t kMaxPageTextBytes = 64;
constexpr std::size_t kMaxPageProperties = 16;

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// nlohmann::json keeps object keys in a std::map<std::string>: ascending byte
// order, which is the order the body is written in.
nlohmann::json sorted(const core::Json& value) {
  if (value.is_object()) {
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [key, item] : value.items()) out[key] = sorted(item);
    return out;
  }
  if (value.is_array()) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& item : value) out.push_back(sorted(item));
    return out;
  }
  if (value.is_string()) return value.get_ref<const std::string&>();
  if (value.is_boolean()) return value.get<bool>();
  // Tested before the signed case, because `is_number_integer` is also true for unsigned values
  // and those above the int64 range would not survive it.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) return value.get<double>();
  return nullptr;
}

}  // namespace

std::string event_body(std::string_view api_key, std::string_view event, std::string_view distinct_id,
                       const core::Json& properties) {
  nlohmann::json props = properties.is_object() ? sorted(properties) : nlohmann::json::object();
  // Assigned after the copy, so a caller's value under the same key is overwritten.
  props["$lib"] = kLibName;
  props["$lib_version"] = core::kAppVersion;
  props["$app_version"] = core::kAppVersion;
  props["$os"] = kOsName;
  props["arch"] = kArch;
  nlohmann::json body = nlohmann::json::object();
  body["api_key"] = api_key;
  body["distinct_id"] = distinct_id;
  body["event"] = event;
  body["properties"] = std::move(props);
  // No indentation and no ASCII escaping; invalid UTF-8 becomes U+FFFD instead of throwing.
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool is_valid_page_event_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxPageNameBytes || !is_ascii_letter(name.front())) return false;
  for (char c : name)
    if (!is_ascii_letter(c) && !is_ascii_digit(c) && c != '_') return false;
  return true;
}

core::Json page_event_properties(const core::Json* properties) {
  core::Json out = core::Json::object();
  if (!properties || !properties->is_object()) return out;
  // Points into `properties`, which stays unchanged during the call.
  std::map<std::string, const core::Json*> by_key;  // ascending byte order
  for (const auto& [key, value] : properties->items()) by_key.emplace(key, &value);
  for (const auto& [key, value] : by_key) {
    // Counts kept entries, so dropped ones use no place.
    if (out.size() == kMaxPageProperties) break;
    const bool keep = value->is_boolean() || value->is_number() ||
                      (value->is_string() && value->get_ref<const std::string&>().size() <= kMaxPageTextBytes);
    if (keep) out[key] = *value;
  }
  return out;
}

}  // namespace omvi::analytics
