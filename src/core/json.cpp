/*
 * Reads JSON text strictly into a document, and writes, describes and renames parts of JSON for
 * the rest of the program. Both readers share one template: the library's parser sends events to a
 * builder, which checks keys and depth before it stores anything, and a callback that returns
 * false ends the parse. The builder tracks the open containers and keeps the first fault it meets;
 * afterwards either its root or that fault is moved out.
 */
#include "core/json.h"

#include <cctype>
#include <cstdint>
#include <sstream>
#include <type_traits>
#include <unordered_set>
#include <vector>

namespace omvi::core {

namespace {

// Builds the document from parser events, checking keys and depth as it goes.
// Each open object keeps a hash set of its keys: the ordered document's
// member lookup is a linear scan, which made a 1 MiB object of short members
// take tens of seconds to read.
template <class J>
class StrictBuilder final : public nlohmann::json_sax<J> {
  using Base = nlohmann::json_sax<J>;

 public:
  using typename Base::binary_t;
  using typename Base::number_float_t;
  using typename Base::number_integer_t;
  using typename Base::number_unsigned_t;
  using typename Base::string_t;

  explicit StrictBuilder(const JsonReadOptions& options) : options_(options) {}

  bool null() override { return add(J(nullptr)); }
  bool boolean(bool v) override { return add(J(v)); }
  bool number_integer(number_integer_t v) override { return add(J(v)); }
  bool number_unsigned(number_unsigned_t v) override { return add(J(v)); }
  bool number_float(number_float_t v, const string_t&) override { return add(J(v)); }
  bool string(string_t& v) override { return add(J(std::move(v))); }
  bool binary(binary_t& v) override { return add(J::binary(std::move(v))); }

  bool start_object(std::size_t) override {
    if (!open(J::object())) return false;
    // Pushed only once open() has accepted the object. Arrays add nothing here, so keys_.back()
    // stays the innermost open object's set even after an array inside it closes.
    keys_.emplace_back();
    return true;
  }
  bool end_object() override {
    keys_.pop_back();
    return close();
  }
  bool start_array(std::size_t) override { return open(J::array()); }
  bool end_array() override { return close(); }

  bool key(string_t& k) override {
    new_key_ = keys_.back().insert(k).second;
    if (!new_key_ && options_.reject_duplicate_keys) {
      // fail() replaces the whole error_, so the key is filled in after it.
      fail("duplicate key \"" + k + "\"");
      if (error_.duplicate_key.empty()) error_.duplicate_key = k;
      return false;
    }
    // One key is enough: its value's event comes next, and place() uses it before a nested object
    // can bring another.
    key_ = std::move(k);
    return true;
  }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) override {
    if (error_.message.empty()) {
      error_.message = ex.what();
      error_.offset = position;
    }
    return false;
  }

  J take() { return std::move(root_); }
  const JsonError& error() const { return error_; }

 private:
  void fail(std::string message) {
    if (error_.message.empty()) error_ = JsonError{std::move(message), 0, {}};
  }

  // Stores v at the current position (root, end of the array, or under key_) and returns its
  // address there, which open() needs to fill a container in place.
  J* place(J v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    J& parent = *stack_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(v));
      return &parent.back();
    }
    // ordered_map is a vector underneath, so the cast reaches an emplace_back that does not
    // search. The sorted document is a tree map and goes through operator[] below for new keys
    // too.
    if constexpr (std::is_same_v<J, nlohmann::ordered_json>) {
      if (new_key_) {
        // A key not in the object yet: append without the member search.
        auto& members = static_cast<typename J::object_t::Container&>(parent.template get_ref<typename J::object_t&>());
        members.emplace_back(std::move(key_), std::move(v));
        return &members.back().second;
      }
    }
    J& slot = parent[key_];  // a repeated key (when allowed) replaces the value
    slot = std::move(v);
    return &slot;
  }

  bool add(J v) {
    place(std::move(v));
    return true;
  }

  bool open(J container) {
    // Tested before the push: with a limit of 3, the third bracket of [[[[1]]]] finds two open and
    // passes, the fourth finds three and is refused.
    if (stack_.size() >= options_.max_depth) {
      fail("nesting deeper than " + std::to_string(options_.max_depth));
      return false;
    }
    stack_.push_back(place(std::move(container)));
    return true;
  }

  bool close() {
    stack_.pop_back();
    return true;
  }

  const JsonReadOptions& options_;
  J root_;
  // Pointers into root_. They stay valid because a container gains members only while it is the
  // innermost one, so a growing vector never moves an element that is still open.
  std::vector<J*> stack_;
  std::vector<std::unordered_set<string_t>> keys_;  // of each open object
  string_t key_;
  bool new_key_ = false;
  JsonError error_;
};

template <class J>
Result<J, JsonError> read_strict(std::string_view text, const JsonReadOptions& options) {
  StrictBuilder<J> builder(options);
  bool ok = false;
  try {
    ok = J::sax_parse(text.begin(), text.end(), &builder, J::input_format_t::json, !options.allow_trailing_text);
  } catch (const std::exception& e) {
    return unexpected(JsonError{e.what(), 0, {}});
  }
  if (!ok) {
    JsonError e = builder.error();
    if (e.message.empty()) e.message = "invalid JSON";
    return unexpected(std::move(e));
  }
  return builder.take();
}

}  // namespace

Result<Json, JsonError> parse_json(std::string_view text, const JsonReadOptions& options) {
  return read_strict<Json>(text, options);
}

Result<nlohmann::json, JsonError> parse_sorted_json(std::string_view text, const JsonReadOptions& options) {
  return read_strict<nlohmann::json>(text, options);
}

std::string dump_json(const Json& value, int indent) {
  return value.dump(indent, ' ', false, Json::error_handler_t::replace);
}

std::string describe_json(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_unsigned: return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
    case Json::value_t::number_integer: return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
    case Json::value_t::number_float: {
      // Default stream precision is six significant digits: 0.1234567 is shown as 0.123457, and
      // 3.0 as 3.
      std::ostringstream s;
      s << v.get<double>();
      return "floating point `" + s.str() + "`";
    }
    case Json::value_t::string: return "string " + v.dump(-1, ' ', false, Json::error_handler_t::replace);
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

// Every capital is split off on its own, so runID gives run_i_d; a leading capital is only
// lowered.
std::string camel_to_snake(std::string_view key) {
  std::string out;
  out.reserve(key.size() + 4);
  for (char c : key) {
    if (std::isupper(static_cast<unsigned char>(c))) {
      if (!out.empty()) out += '_';
      out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    } else {
      out += c;
    }
  }
  return out;
}

// An underscore is dropped and raises the next character, so a__b gives aB and a trailing one
// vanishes. At the start it has nothing to join and is kept.
std::string snake_to_camel(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  bool upper = false;
  for (char c : key) {
    if (c == '_' && !out.empty()) {
      upper = true;
      continue;
    }
    out += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
    upper = false;
  }
  return out;
}

}  // namespace omvi::core
