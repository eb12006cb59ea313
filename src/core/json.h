// JSON conventions.
//  - Writing: `Json` (nlohmann::ordered_json) keeps keys in insertion order, so a
//    payload is built in its documented key order. dump_json() never throws:
//    invalid UTF-8 in strings is replaced.
//  - Reading: parse_json() is strict: it fails with a message on bad syntax, duplicate keys, trailing text and too deep nesting, unless
//    the options allow it.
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
  std::size_t max_depth = 64;
};

// Any thread.
Result<Json, JsonError> parse_json(std::string_view text, const JsonReadOptions& options = {});

// Compact text (indent < 0) or indented. Any thread.
std::string dump_json(const Json& value, int indent = -1);

// "yourLang" -> "your_lang", "speakForMe" -> "speak_for_me".
std::string camel_to_snake(std::string_view key);
// "target_language" -> "targetLanguage".
std::string snake_to_camel(std::string_view key);

}  // namespace omvi::core
