/*
 * Delivers the one answer to a page's command and reads the command's argument text. Resolving,
 * rejecting and destroying a responder all go through one function, where an atomic flag lets the
 * first caller deliver.
 */
#include "desktop/command_request.h"

#include "core/json.h"

namespace omvi::desktop {

Responder::Responder(std::string command, Deliver deliver)
    : command_(std::move(command)), deliver_(std::move(deliver)) {}

Responder::~Responder() {
  answer(false, "command " + command_ + " ended without an answer");
}

bool Responder::resolve(desktop::Json value) { return answer(true, std::move(value)); }
bool Responder::reject(desktop::Json value) { return answer(false, std::move(value)); }

bool Responder::answer(bool ok, desktop::Json value) {
  // The exchange lets exactly one thread see false, so only that thread touches `deliver_` and no
  // lock is needed.
  if (answered_.exchange(true)) return false;
  if (deliver_) {
    try {
      deliver_(ok, std::move(value));
    } catch (...) {
      // The page is gone or its window closed; the answer has nowhere to go.
    }
    // Frees whatever the callback captured now, rather than when the responder is destroyed.
    deliver_ = nullptr;
  }
  return true;
}

Result<desktop::Json, std::string> parse_command_args(std::string_view text) {
  core::JsonReadOptions options;
  options.max_depth = kPageJsonMaxDepth;
  auto parsed = core::parse_json(text, options);
  if (!parsed) {
    // A repeated key is tested first because it has its own wording for the page.
    if (!parsed.error().duplicate_key.empty()) return unexpected("duplicate field `" + parsed.error().duplicate_key + "`");
    return unexpected(std::move(parsed.error().message));
  }
  if (!parsed->is_object()) return unexpected(std::string("expected an object of arguments"));
  return std::move(*parsed);
}

}  // namespace omvi::desktop
