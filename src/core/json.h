// JSON conventions.
//  - Writing: `Json` (nlohmann::ordered_json) keeps keys in insertion order, so a
//    payload is built in its documented key order. dump_json() never throws:
//    invalid UTF-8 in strings is replaced.
//  - Reading: every JSON text from outside the process (service answers and
//    stream events, page messages, hand-over messages, stored files) goes
//    through parse_json() or parse_sorted_json(). They are strict: they fail
//    with a message on bad syntax, duplicate keys, trailing text and nesting
//    deeper than the caller's limit, unless the options allow it.
//  - Key case: camelCase towards the web pages ("yourLang"), snake_case towards
//    the services ("target_language"); camel_to_snake()/snake_to_camel() convert.
#pragma once

#include "core/result.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>
#include <string_view>

namespace omvi::core {

using Json = nlohmann::ordered_json;

struct JsonError {
  std::string message;
  std::size_t offset = 0;  // byte offset of a syntax fault in the input (0 when not known)
  std::string duplicate_key;  // the repeated key when that is the fault, for callers that word it themselves
};

struct JsonReadOptions {
  bool reject_duplicate_keys = true;
  bool allow_trailing_text = false;  // whitespace after the value is always fine
  std::size_t max_depth = 64;  // arrays and objects open at once; a scalar alone is depth 0
};

// Any thread.
Result<Json, JsonError> parse_json(std::string_view text, const JsonReadOptions& options = {});
// The same reader for code that works on nlohmann::json (object keys sorted,
// not kept in input order). Any thread.
Result<nlohmann::json, JsonError> parse_sorted_json(std::string_view text, const JsonReadOptions& options = {});

// Compact text (indent < 0) or indented. Any thread.
std::string dump_json(const Json& value, int indent = -1);

// The argument readers' wording for a value in an error text ("integer `300`",
// "string \"x\"", "null", "map"). Any thread.
std::string describe_json(const Json& value);

// "yourLang" -> "your_lang", "speakForMe" -> "speak_for_me".
std::string camel_to_snake(std::string_view key);
// "target_language" -> "targetLanguage".
std::string snake_to_camel(std::string_view key);

}  // namespace omvi::core
