// Reading a command's arguments from the page's JSON object. Each argument has
// a kind; a value that does not fit is an argument error whose text names the
// key and the command: "invalid args `KEY` for command `NAME`: WHAT".
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "desktop/command_request.h"

namespace omvi::shell {

enum class ArgKind {
  boolean,       // true or false
  f64,           // any number
  u8,            // an integer 0..255
  string,        // text; null is an error
  opt_bool,      // bool, null or absent
  opt_string,    // text, null or absent
  opt_u64,       // unsigned integer, null or absent
  opt_object,    // object, null or absent (also a record that may be null)
  rectangle,     // [left, top, width, height]
  panes,         // array of Pane (object or array form)
  channel,       // the page's channel object
  record,        // a record object read by its owner (StartOptions, WatchConfig)
  opt_value,     // any value, null or absent, read by its owner (TalkStart)
};

struct ArgSpec {
  std::string_view key;
  ArgKind kind;
};

// A glass pane in logical pixels.
struct Pane {
  double x = 0, y = 0, w = 0, h = 0, r = 0;
  bool hidden = false;
};

// Reads one argument of `command` from `payload` (an object) and returns it
// in a normal form: absent optionals as null, rectangles as four doubles,
// panes as objects {x, y, w, h, r, hidden}, a channel as {window, id}.
// `window` is the calling window (for channels). Any thread.
Result<desktop::Json, std::string> read_arg(std::string_view command, const desktop::Json& payload,
                                             const ArgSpec& wanted, const std::string& window);

// "invalid args `KEY` for command `NAME`: WHAT": the wording of an argument
// that cannot be read, for bodies that read a record themselves.
std::string arg_error(std::string_view command, std::string_view key, std::string_view what);

// A Pane from its normal form.
Pane pane_from_json(const desktop::Json& normal);

}  // namespace omvi::shell
