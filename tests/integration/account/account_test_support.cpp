/*
 * Gives the account tests their fixture and thread-safe recorders. Code under test runs on the
 * runtime's threads and reports into the clock, events and analytics objects, each of which guards
 * its records with its own mutex. The test thread then waits for a count to be reached or takes a
 * copy. The fixture wires these objects into one shared AccountState and stops the runtime before
 * any of them is destroyed.
 */
#include "tests/integration/account/account_test_support.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include "platform/secret/secret_credential_store.h"

namespace omvi::account::flow_test {

// The listener is registered before it is counted, so a test woken by wait_sleeps() can advance
// the clock at once and still reach it. Only a weak reference is kept, so recording a sleep does
// not prolong its registration.
std::shared_ptr<void> StepClock::on_moved(time_point wake_at, std::function<void()> fn) {
  auto handle = inner_.on_moved(wake_at, std::move(fn));
  std::lock_guard lock(mutex_);
  handles_.push_back(handle);
  cv_.notify_all();
  return handle;
}

bool StepClock::wait_sleeps(std::size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, timeout, [&] { return handles_.size() >= n; });
}

std::size_t StepClock::sleeps() const {
  std::lock_guard lock(mutex_);
  return handles_.size();
}

std::size_t StepClock::pending() const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  // Ended sleeps stay in the list as expired entries, which lets sleeps() count all of them while
  // this counts the live ones.
  for (const auto& h : handles_) n += h.expired() ? 0 : 1;
  return n;
}

void RecordingEvents::emit_status(const core::Json& payload) {
  std::lock_guard lock(mutex_);
  statuses_.push_back(payload);
  cv_.notify_all();
}

void RecordingEvents::open_uri(const std::string& uri) {
  std::lock_guard lock(mutex_);
  opened_.push_back(uri);
}

bool RecordingEvents::wait_statuses(std::size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, timeout, [&] { return statuses_.size() >= n; });
}

std::vector<core::Json> RecordingEvents::statuses() const {
  std::lock_guard lock(mutex_);
  return statuses_;
}

std::vector<std::string> RecordingEvents::opened() const {
  std::lock_guard lock(mutex_);
  return opened_;
}

void RecordingAnalytics::identify(const std::string& user_id, const std::optional<std::string>& email) {
  std::lock_guard lock(mutex_);
  identified_.emplace_back(user_id, email);
}

void RecordingAnalytics::reset_identity() {
  std::lock_guard lock(mutex_);
  ++resets_;
}

std::vector<std::pair<std::string, std::optional<std::string>>> RecordingAnalytics::identified() const {
  std::lock_guard lock(mutex_);
  return identified_;
}

int RecordingAnalytics::resets() const {
  std::lock_guard lock(mutex_);
  return resets_;
}

namespace {
std::string entry_name() {
  // The process id separates test programs running side by side, the counter separates fixtures
  // within one process.
  static std::atomic<int> n{0};
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return "com.ulmar.omvi.test-" + std::to_string(::getpid()) + "-" + std::to_string(n++) + "-" +
         (info ? std::string(info->name()) : std::string());
}
}  // namespace

AccountTest::AccountTest()
    : runtime(core::null_log_sink(), core::RuntimeConfig{.num_workers = 2, .num_blocking = 4, .name = "test"}),
      store(platform::secret::make_secret_credential_store(entry_name())) {
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) ADD_FAILURE() << "needs the test services (scripts/services.sh)";
  state = std::make_shared<AccountState>(store, runtime, core::null_log_sink());
  // The state gets plain pointers to fixture members, so nothing may use it once the fixture is
  // gone.
  state->clock = &clock;
  state->wall = &wall;
  state->analytics = analytics;
  ::setenv("OMVI_WEB_URL", web.base_url().c_str(), 1);
}

AccountTest::~AccountTest() {
  // Stops the runtime first, because its coroutines may still use the clocks, the store and the
  // fake service.
  runtime.shutdown(std::chrono::seconds(5));
  (void)store->clear(kCredentialTimeout);
}

Stored AccountTest::sign_in_directly(omvi::testing::FakeAccountService::User user) {
  Stored s{web.add_session(std::move(user)), std::nullopt, web.base_url(), std::nullopt, std::nullopt};
  EXPECT_TRUE(save_stored_session(*store, s));
  return s;
}

std::optional<std::string> AccountTest::stored_text() {
  auto loaded = store->load(kCredentialTimeout);
  EXPECT_TRUE(loaded);
  // A failed load and an absent entry both return nullopt, but the failure has also been recorded
  // by the check above.
  return loaded ? *loaded : std::nullopt;
}

}  // namespace omvi::account::flow_test
