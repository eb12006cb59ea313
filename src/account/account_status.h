// What the pages show of the account: refresh_account asks the web service
// whose the session is and its billing state (concurrently), keeps the
// stored e-mail and user id current, identifies the user to analytics and
// asks the translation service for plan and minutes.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "account/account_state.h"
#include "core/json.h"

namespace omvi::account {

inline constexpr std::chrono::milliseconds kAccountRequestTimeout{8'000};

// The web service's billing state.
struct Billing {
  std::optional<std::string> plan;
  std::optional<std::string> status;
  std::optional<std::string> trial_ends_at;   // passed on as text
  std::optional<std::string> period_ends_at;  // passed on as text
  bool cancel_at_period_end = false;
  bool can_trial = false;
  std::optional<std::uint32_t> trial_minutes;
  std::optional<std::uint32_t> period_minutes;
  bool available = false;
  bool required = false;
};

// Strict reading of the billing body: every member optional, unknown members
// ignored, a repeated member, trailing text or a member of the wrong type
// (null or text for a flag, a negative, fractional or over-large minutes
// number) make it unreadable. Any thread.
std::optional<Billing> parse_billing(std::string_view body);
// The ten members in camelCase, all present.
core::Json billing_json(const Billing& billing);

struct AccountStatus {
  bool signed_in = false;
  std::optional<std::string> email;
  std::optional<std::string> user_id;
  std::optional<AccountPlan> plan;  // from the translation service
  std::optional<Billing> billing;
  std::optional<std::string> billing_url;
};

// The twelve members in order: signedIn, email, userId, plan, minutesLeft,
// minutesIncluded, dubMinutesLeft, dubMinutesIncluded, dubUnlimited,
// periodEnd, billing, billingUrl. Minutes are doubles with a fractional part
// (30 -> 30.0); non-finite ones are null.
core::Json account_status_json(const AccountStatus& status);

// A minute count as the pages get it: null when absent or not finite.
core::Json minutes_json(std::optional<double> minutes);

// Never fails: every failure is folded into the status. Runtime thread.
boost::asio::awaitable<AccountStatus> refresh_account(std::shared_ptr<AccountState> state,
                                                      std::optional<std::string> translation_url);

}  // namespace omvi::account
