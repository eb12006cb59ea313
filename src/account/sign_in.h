// Device-code sign-in (OAuth 2.0 device authorization grant): auth_start asks
// the web service for a code, opens the verification page and starts a
// poller that waits for the user's decision and reports it once as
// "auth://status". Only the newest attempt may save a session or report:
// auth_start, auth_cancel and sign-out each advance the sign-in generation.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "account/account_state.h"
#include "core/json.h"

namespace omvi::account {

inline constexpr const char* kSignInStatusEvent = "auth://status";
inline constexpr const char* kClientId = "omvi-desktop";
inline constexpr std::chrono::milliseconds kSignInRequestTimeout{10'000};

// Where sign-in reports to: the pages and the browser. Any thread.
class SignInEvents {
 public:
  virtual ~SignInEvents() = default;
  // Sends "auth://status" with `payload` to the pages; failures are ignored.
  virtual void emit_status(const core::Json& payload) = 0;
  // Opens `uri` (http or https only) in the default browser; failures are ignored.
  virtual void open_uri(const std::string& uri) = 0;
};

// The web service's device-code answer.
struct DeviceCode {
  std::string device_code;
  std::string user_code;
  std::string verification_uri;
  std::optional<std::string> verification_uri_complete;
  std::optional<std::uint64_t> expires_in;  // seconds; none: 900
  std::optional<std::uint64_t> interval;    // seconds; none or 0: 5
};

// Strict reading: repeated members or trailing text, a missing or non-text
// code or address, or an expires_in/interval that is not null or a
// non-negative integer make it unreadable. Any thread.
std::optional<DeviceCode> parse_device_code(std::string_view body);

// Starts a sign-in attempt and returns {userCode, verificationUri, expiresIn},
// or the text the page shows. Runtime thread.
boost::asio::awaitable<Result<core::Json, std::string>> auth_start(std::shared_ptr<AccountState> state,
                                                                   std::shared_ptr<SignInEvents> events);

// Makes every pending attempt stale. Never waits: it advances the generation
// under the sign-in lock when the lock is free, else without it (a save under
// way then completes but is not reported). Any thread, the main one included.
void auth_cancel(AccountState& state);

}  // namespace omvi::account
