// The one secret the program keeps: the signed-in session, stored in the
// desktop's secret service under the application identifier and the user
// "omvi-session". Calls block the caller (never the main thread) and are
// bounded by a time-out.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "core/result.h"

namespace omvi::account {

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // Any thread but the main one. None when no entry is stored.
  virtual Result<std::optional<std::string>, std::string> load(std::chrono::milliseconds timeout) = 0;
  virtual Result<void, std::string> store(const std::string& secret, std::chrono::milliseconds timeout) = 0;
  virtual Result<void, std::string> clear(std::chrono::milliseconds timeout) = 0;
};

inline constexpr std::chrono::milliseconds kCredentialTimeout{5000};
inline constexpr const char* kCredentialUser = "omvi-session";

}  // namespace omvi::account
