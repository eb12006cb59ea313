// What one analytics event looks like on the wire, and the filter for the
// events the pages send.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"

namespace omvi::analytics {

// The properties every event carries, replacing a caller's of the same name.
inline constexpr std::string_view kLibName = "omvi-desktop";
inline constexpr std::string_view kOsName = "Linux";
inline constexpr std::string_view kArch = "x86_64";

// {"api_key","distinct_id","event","properties"} as compact JSON with the keys
// of every object in ascending byte order. `properties` counts when it is an
// object (anything else: none); the fixed properties are added to it. Any
// thread.
std::string event_body(std::string_view api_key, std::string_view event, std::string_view distinct_id,
                       const core::Json& properties);

// A page's event name: 1 to 64 bytes, an ASCII letter first, then letters,
// digits and "_".
bool is_valid_page_event_name(std::string_view name);

// A page's properties (an object, or null/absent): the entries whose value is
// a boolean, a number or a text of at most 64 bytes, the first 16 of them in
// ascending byte order of their keys. Any thread.
core::Json page_event_properties(const core::Json* properties);

}  // namespace omvi::analytics
