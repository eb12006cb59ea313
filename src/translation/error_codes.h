// What the user sees of a failed translation service session, and whether
// translation starts a new service session. Codes are compared exactly.
#pragma once

#include <string>
#include <string_view>

namespace omvi::translation {

// True for the codes after which a new service session is worth starting.
bool is_restartable_error(std::string_view code);

// True for the restartable codes of a lost or refused connection, whose
// restart waits at most 5 s instead of 30 s.
bool is_resumable_error(std::string_view code);

// The fixed English message of a code; "Translation stopped ({code})" for a
// code without one. `language` fills the unsupported_language message.
std::string error_message(std::string_view code, std::string_view language);

// The status text shown while translation restarts after `code`.
std::string reconnecting_message(std::string_view code, std::string_view language);

}  // namespace omvi::translation
