/*
 * Checks the JSON arguments of a command one at a time and rewrites them in a fixed shape, so that
 * bodies can read them without checking again. read_arg settles absent and null values first, then
 * read_value picks a reader by kind, and the small readers below it return either the value or a
 * text saying what was expected. Only read_arg adds the key and the command to that text. Nothing
 * is kept between calls.
 */
#include "shell/command_args.h"

#include "core/json.h"

#include <cstdint>

namespace omvi::shell {
namespace {

using json = desktop::Json;

std::string invalid_type(const json& v, std::string_view expected) {
  return "invalid type: " + core::describe_json(v) + ", expected " + std::string(expected);
}

Result<double, std::string> read_f64(const json& v) {
  if (!v.is_number()) return unexpected(invalid_type(v, "f64"));
  return v.get<double>();
}

Result<bool, std::string> read_bool(const json& v) {
  if (!v.is_boolean()) return unexpected(invalid_type(v, "a boolean"));
  return v.get<bool>();
}

// Takes whole numbers from 0 to `max`. For a u8, 255 passes, 300 and -1 are invalid values, and
// 5.0 is an invalid type because JSON stores it as a floating-point number.
Result<uint64_t, std::string> read_unsigned(const json& v, uint64_t max, std::string_view name) {
  if (v.is_number_unsigned()) {
    const uint64_t n = v.get<uint64_t>();
    if (n > max) return unexpected("invalid value: integer `" + std::to_string(n) + "`, expected " + std::string(name));
    return n;
  }
  // The unsigned case has to come first, since is_number_integer is true for unsigned numbers as
  // well. What gets here is held as signed, such as -1.
  if (v.is_number_integer())
    return unexpected("invalid value: integer `" + std::to_string(v.get<int64_t>()) + "`, expected " +
                      std::string(name));
  return unexpected(invalid_type(v, name));
}

Result<json, std::string> read_pane(const json& v) {
  constexpr std::string_view kExpected = "a pane {x, y, w, h, r, hidden} or [x, y, w, h, r, hidden]";
  Pane p;
  if (v.is_array()) {
    // The sixth element may be left out, and `hidden` then keeps its default of false.
    if (v.size() < 5 || v.size() > 6)
      return unexpected("invalid length " + std::to_string(v.size()) + ", expected " + std::string(kExpected));
    double* fields[] = {&p.x, &p.y, &p.w, &p.h, &p.r};
    for (size_t i = 0; i < 5; ++i) {
      auto d = read_f64(v[i]);
      if (!d) return unexpected(d.error());
      *fields[i] = *d;
    }
    if (v.size() == 6) {
      auto b = read_bool(v[5]);
      if (!b) return unexpected(b.error());
      p.hidden = *b;
    }
  } else if (v.is_object()) {
    const std::pair<const char*, double*> fields[] = {{"x", &p.x}, {"y", &p.y}, {"w", &p.w}, {"h", &p.h}, {"r", &p.r}};
    for (const auto& [key, out] : fields) {
      if (!v.contains(key)) return unexpected(std::string("missing field `") + key + "`");
      auto d = read_f64(v[key]);
      if (!d) return unexpected(d.error());
      *out = *d;
    }
    // An absent `hidden` means false, but one that is present and null is an error, because
    // read_bool takes only true or false.
    if (v.contains("hidden")) {
      auto b = read_bool(v["hidden"]);
      if (!b) return unexpected(b.error());
      p.hidden = *b;
    }
  } else {
    return unexpected(invalid_type(v, kExpected));
  }
  // Both input forms end as the same object with all six keys, which pane_from_json relies on: its
  // at() calls throw when a key is missing.
  return json{{"x", p.x}, {"y", p.y}, {"w", p.w}, {"h", p.h}, {"r", p.r}, {"hidden", p.hidden}};
}

Result<json, std::string> read_value(const json& v, ArgKind kind, const std::string& window) {
  switch (kind) {
    case ArgKind::boolean:
    // Optional kinds share the reader of their required twin, as read_arg has already answered
    // null and absent values for them.
    case ArgKind::opt_bool: {
      auto b = read_bool(v);
      if (!b) return unexpected(b.error());
      return json(*b);
    }
    case ArgKind::f64: {
      auto d = read_f64(v);
      if (!d) return unexpected(d.error());
      return json(*d);
    }
    case ArgKind::u8: {
      auto n = read_unsigned(v, 255, "u8");
      if (!n) return unexpected(n.error());
      return json(*n);
    }
    case ArgKind::opt_u64: {
      // With this limit the range check cannot fail, so only negative numbers and other types are
      // refused.
      auto n = read_unsigned(v, UINT64_MAX, "u64");
      if (!n) return unexpected(n.error());
      return json(*n);
    }
    case ArgKind::string:
    case ArgKind::opt_string:
      if (!v.is_string()) return unexpected(invalid_type(v, "a string"));
      return v;
    case ArgKind::opt_object:
    case ArgKind::record:
      if (!v.is_object()) return unexpected(invalid_type(v, "a map"));
      return v;
    case ArgKind::opt_value:
      return v;
    case ArgKind::rectangle: {
      if (!v.is_array()) return unexpected(invalid_type(v, "an array of 4 numbers"));
      if (v.size() != 4) return unexpected("invalid length " + std::to_string(v.size()) + ", expected 4 numbers");
      json out = json::array();
      // One bad element rejects the whole rectangle. Whole numbers become doubles here, so [0, 0,
      // 10, 20] comes out as four floating-point values.
      for (const auto& e : v) {
        auto d = read_f64(e);
        if (!d) return unexpected(d.error());
        out.push_back(*d);
      }
      return out;
    }
    case ArgKind::panes: {
      if (!v.is_array()) return unexpected(invalid_type(v, "a sequence of panes"));
      json out = json::array();
      for (const auto& e : v) {
        auto p = read_pane(e);
        if (!p) return unexpected(p.error());
        out.push_back(std::move(*p));
      }
      return out;
    }
    case ArgKind::channel: {
      // The object must hold this one key and nothing else. The calling window is stored beside
      // the id, so the body knows which page the channel belongs to.
      if (v.is_object() && v.size() == 1 && v.contains("__omviChannel") && v["__omviChannel"].is_number_unsigned())
        return json{{"window", window}, {"id", v["__omviChannel"].get<uint64_t>()}};
      return unexpected(invalid_type(v, "a channel"));
    }
  }
  return unexpected(std::string("unknown argument kind"));
}

bool is_optional(ArgKind kind) {
  return kind == ArgKind::opt_bool || kind == ArgKind::opt_string || kind == ArgKind::opt_u64 ||
         kind == ArgKind::opt_object || kind == ArgKind::opt_value;
}

}  // namespace

Result<json, std::string> read_arg(std::string_view command, const json& payload, const ArgSpec& wanted,
                                   const std::string& window) {
  const std::string key(wanted.key);
  auto fail = [&](const std::string& what) { return unexpected(arg_error(command, key, what)); };
  // A payload that is not an object counts as having no keys. The lookup on the next line depends
  // on this test, because operator[] on a const object must not be given a missing key.
  const bool present = payload.is_object() && payload.contains(key);
  if (!present || payload[key].is_null()) {
    if (is_optional(wanted.kind)) return json(nullptr);
    // A required key that is present but null passes on to read_value, which reports a type error
    // instead of a missing key.
    if (!present) return fail("command " + std::string(command) + " missing required key " + key);
  }
  auto value = read_value(payload[key], wanted.kind, window);
  if (!value) return fail(value.error());
  return value;
}

std::string arg_error(std::string_view command, std::string_view key, std::string_view what) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(what);
}

Pane pane_from_json(const json& n) {
  return Pane{n.at("x").get<double>(), n.at("y").get<double>(), n.at("w").get<double>(),
              n.at("h").get<double>(), n.at("r").get<double>(), n.at("hidden").get<bool>()};
}

}  // namespace omvi::shell
