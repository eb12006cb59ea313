/*
 * Turns the page's JSON record into StartOptions, one key at a time. Small readers each look up a
 * key, check its JSON type and return either the value or an error text naming the key.
 * read_start_options runs them in a fixed order and returns at the first error, so no partly
 * filled record reaches the caller. The starting volume is worked out separately from the finished
 * record.
 */
#include "session/start_options.h"

#include <algorithm>

namespace omvi::session {
namespace {

std::string field_error(const char* key, const core::Json& v, const char* expected) {
  return "`" + std::string(key) + "`: invalid type: " + core::describe_json(v) + ", expected " + expected;
}

// The pointer refers into obj and is valid only while obj is unchanged; null means the key is
// absent, which differs from a key holding null.
const core::Json* find(const core::Json& obj, const char* key) {
  const auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

Result<std::string, std::string> required_string(const core::Json& obj, const char* key) {
  const core::Json* v = find(obj, key);
  if (!v) return unexpected("missing field `" + std::string(key) + "`");
  if (!v->is_string()) return unexpected(field_error(key, *v, "a string"));
  return v->get<std::string>();
}

Result<std::optional<std::string>, std::string> optional_string(const core::Json& obj, const char* key) {
  const core::Json* v = find(obj, key);
  if (!v || v->is_null()) return std::optional<std::string>();
  if (!v->is_string()) return unexpected(field_error(key, *v, "a string or null"));
  return std::optional<std::string>(v->get<std::string>());
}

// Absent and null both give an empty value. A whole number out of range is an invalid value, while
// a fraction, text or boolean is an invalid type.
Result<std::optional<std::uint8_t>, std::string> optional_u8(const core::Json& obj, const char* key) {
  const core::Json* v = find(obj, key);
  if (!v || v->is_null()) return std::optional<std::uint8_t>();
  if (v->is_number_unsigned()) {
    const auto n = v->get<std::uint64_t>();
    // The range is tested before the cast, as 256 would otherwise wrap to 0.
    if (n <= 255) return std::optional<std::uint8_t>(static_cast<std::uint8_t>(n));
    return unexpected("`" + std::string(key) + "`: invalid value: integer `" + std::to_string(n) + "`, expected u8");
  }
  // Reached by integers not held as unsigned: -1 comes here and is refused with its own value in
  // the text.
  if (v->is_number_integer()) {
    const auto n = v->get<std::int64_t>();
    if (n >= 0 && n <= 255) return std::optional<std::uint8_t>(static_cast<std::uint8_t>(n));
    return unexpected("`" + std::string(key) + "`: invalid value: integer `" + std::to_string(n) + "`, expected u8");
  }
  return unexpected(field_error(key, *v, "u8"));
}

}  // namespace

Result<StartOptions, std::string> read_start_options(const core::Json& v) {
  if (!v.is_object()) return unexpected("invalid type: " + core::describe_json(v) + ", expected struct StartOptions");
  StartOptions o;
// Returns from the enclosing function on an error, so the order of the uses decides which problem
// is reported: an empty object is told about kind. The braces give each use its own r.
#define OMVI_TAKE(target, expr)                  \
  {                                              \
    auto r = (expr);                             \
    if (!r) return unexpected(std::move(r).error()); \
    target = std::move(*r);                      \
  }
  OMVI_TAKE(o.kind, required_string(v, "kind"));
  OMVI_TAKE(o.run_id, optional_string(v, "runId"));
  OMVI_TAKE(o.your_lang, required_string(v, "yourLang"));
  OMVI_TAKE(o.their_lang, required_string(v, "theirLang"));
  {
    const core::Json* s = find(v, "speakForMe");
    if (!s) return unexpected(std::string("missing field `speakForMe`"));
    if (!s->is_boolean()) return unexpected(field_error("speakForMe", *s, "a boolean"));
    o.speak_for_me = s->get<bool>();
  }
  OMVI_TAKE(o.mic_device, optional_string(v, "micDevice"));
  OMVI_TAKE(o.file, optional_string(v, "file"));
  OMVI_TAKE(o.translation_url, optional_string(v, "translationUrl"));
  // An absent testMode keeps the default false, but null is refused, as it is not a boolean.
  if (const core::Json* t = find(v, "testMode")) {
    if (!t->is_boolean()) return unexpected(field_error("testMode", *t, "a boolean"));
    o.test_mode = t->get<bool>();
  }
  OMVI_TAKE(o.target_name, optional_string(v, "targetName"));
  OMVI_TAKE(o.voices_volume, optional_u8(v, "voicesVolume"));
  OMVI_TAKE(o.context, optional_string(v, "context"));
#undef OMVI_TAKE
  if (const core::Json* g = find(v, "glossary")) {
    auto glossary = read_glossary(*g);
    if (!glossary) return unexpected(glossary.error());
    o.glossary = std::move(*glossary);
  }
  return o;
}

std::uint8_t initial_voices_volume(const StartOptions& options) {
  // Tests whether a value is present, not whether it is nonzero: 0 stays 0, 150 becomes 100.
  return options.voices_volume ? std::min(*options.voices_volume, kFullVolume) : kFullVolume;
}

}  // namespace omvi::session
