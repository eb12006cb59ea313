#include "desktop_api/command_request.h"

namespace omvi::desktop {

Responder::Responder(std::string command, Deliver deliver)
    : command_(std::move(command)), deliver_(std::move(deliver)) {}

Responder::~Responder() {
  answer(false, "command " + command_ + " ended without an answer");
}

bool Responder::resolve(desktop::Json value) { return answer(true, std::move(value)); }
bool Responder::reject(desktop::Json value) { return answer(false, std::move(value)); }

bool Responder::answer(bool ok, desktop::Json value) {
  if (answered_.exchange(true)) return false;
  if (deliver_) {
    try {
      deliver_(ok, std::move(value));
    } catch (...) {
      // The page is gone or its window closed; the answer has nowhere to go.
    }
    deliver_ = nullptr;
  }
  return true;
}

}  // namespace omvi::desktop
