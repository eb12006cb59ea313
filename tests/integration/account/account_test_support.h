// Shared pieces of the account tests: a runtime, the real keyring entry of
// the test (its own service name), a hand-moved steady clock that tells when
// a sleep has begun, a settable wall clock, and recorders for the pages'
// events and for analytics.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "account/account_state.h"
#include "account/sign_in.h"
#include "account/stored_session.h"
#include "core/async_test_support.h"
#include "core/clock.h"
#include "core/runtime.h"
#include "core/wall_clock.h"
#include "tests/services/account/fake_account_service.h"

namespace omvi::account::flow_test {

using namespace std::chrono_literals;

// A ManualClock that counts the asynchronous sleeps begun on it.
class StepClock final : public core::Clock {
 public:
  time_point now() const override { return inner_.now(); }
  bool sleep_until(time_point deadline, std::stop_token stop = {}) override { return inner_.sleep_until(deadline, stop); }
  std::optional<std::chrono::steady_clock::time_point> steady_deadline(time_point) const override { return std::nullopt; }
  std::shared_ptr<void> on_moved(time_point wake_at, std::function<void()> fn) override;

  void advance(duration d) { inner_.advance(d); }
  // Waits until `n` sleeps have begun in all.
  bool wait_sleeps(std::size_t n, std::chrono::milliseconds timeout = 20s);
  std::size_t sleeps() const;
  // Sleeps begun and not yet ended (their listener is still registered).
  std::size_t pending() const;

 private:
  core::ManualClock inner_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::weak_ptr<void>> handles_;
};

class RecordingEvents final : public SignInEvents {
 public:
  void emit_status(const core::Json& payload) override;
  void open_uri(const std::string& uri) override;
  bool wait_statuses(std::size_t n, std::chrono::milliseconds timeout = 20s);
  std::vector<core::Json> statuses() const;
  std::vector<std::string> opened() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<core::Json> statuses_;
  std::vector<std::string> opened_;
};

class RecordingAnalytics final : public AnalyticsIdentity {
 public:
  void identify(const std::string& user_id, const std::optional<std::string>& email) override;
  void reset_identity() override;
  std::vector<std::pair<std::string, std::optional<std::string>>> identified() const;
  int resets() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::optional<std::string>>> identified_;
  int resets_ = 0;
};

// Unix second at which every test's wall clock starts.
inline constexpr std::int64_t kStart = 1'900'000'000;

class AccountTest : public ::testing::Test {
 protected:
  AccountTest();
  ~AccountTest() override;

  // Runs a coroutine on the runtime and waits for it.
  template <typename T>
  T run(boost::asio::awaitable<T> aw) {
    return core::testing::run_on(runtime.executor(), std::move(aw), std::chrono::seconds(60));
  }

  // Starts a coroutine on the runtime; the future holds its result.
  template <typename T>
  std::future<std::optional<T>> spawn(boost::asio::awaitable<T> aw) {
    return boost::asio::co_spawn(runtime.executor(), wrap(std::move(aw)), boost::asio::use_future);
  }
  template <typename T>
  static boost::asio::awaitable<std::optional<T>> wrap(boost::asio::awaitable<T> aw) {
    co_return co_await std::move(aw);
  }

  // Stores a session of the fake for `user` (no expiry) and returns it.
  Stored sign_in_directly(omvi::testing::FakeAccountService::User user = {"u1", "a@example.org"});
  std::optional<std::string> stored_text();

  core::Runtime runtime;
  omvi::testing::FakeAccountService web;
  std::shared_ptr<CredentialStore> store;
  StepClock clock;
  core::ManualWallClock wall{std::chrono::system_clock::time_point(std::chrono::seconds(kStart))};
  std::shared_ptr<RecordingAnalytics> analytics = std::make_shared<RecordingAnalytics>();
  std::shared_ptr<AccountState> state;
  std::shared_ptr<RecordingEvents> events = std::make_shared<RecordingEvents>();
};

}  // namespace omvi::account::flow_test
