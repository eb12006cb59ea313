/*
 * Reads the raw account value into a DubMinutes, by member name from an object or by position from
 * an array. One unreadable known field discards the whole result rather than giving a partly
 * filled one.
 */
#include "dubbing/dub_minutes.h"

namespace omvi::dubbing {

namespace {

// A number as a double (integers to the nearest double); none for anything else.
std::optional<double> number(const core::Json& v) {
  if (!v.is_number()) return std::nullopt;
  // Must come before the signed test, which also accepts unsigned values: one above the int64
  // range would be converted wrongly there.
  if (v.is_number_unsigned()) return static_cast<double>(v.get<std::uint64_t>());
  if (v.is_number_integer()) return static_cast<double>(v.get<std::int64_t>());
  return v.get<double>();
}

// "included" and "left": null (none) or a number. False: unreadable.
bool read_optional(const core::Json& v, std::optional<double>& out) {
  if (v.is_null()) {
    out.reset();
    return true;
  }
  out = number(v);
  return out.has_value();
}

bool read_used(const core::Json& v, double& out) {
  const auto n = number(v);
  if (n) out = *n;
  return n.has_value();
}

}  // namespace

std::optional<DubMinutes> deserialize_dub_minutes(const translation::Me& me) {
  const core::Json& v = me.dub_minutes;
  if (v.is_null()) return std::nullopt;
  DubMinutes m;
  if (v.is_object()) {
    for (const auto& [key, value] : v.items()) {
      // Stays true for an unknown key, which is how other members are skipped.
      bool ok = true;
      if (key == "included") ok = read_optional(value, m.included);
      else if (key == "used") ok = read_used(value, m.used);
      else if (key == "left") ok = read_optional(value, m.left);
      if (!ok) return std::nullopt;
    }
    return m;
  }
  if (v.is_array()) {
    if (v.size() > 3) return std::nullopt;
    // Each size test guards its index, so "[60,12]" sets included and used and leaves left unset.
    if (v.size() > 0 && !read_optional(v[0], m.included)) return std::nullopt;
    if (v.size() > 1 && !read_used(v[1], m.used)) return std::nullopt;
    if (v.size() > 2 && !read_optional(v[2], m.left)) return std::nullopt;
    return m;
  }
  return std::nullopt;
}

}  // namespace omvi::dubbing
