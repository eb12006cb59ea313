/*
 * Accepts posts on the capture path, stores each body under the mutex and wakes wait_bodies(),
 * which tests use to block until enough have arrived or the timeout passes.
 */
#include "tests/services/analytics/fake_analytics_collector.h"

namespace omvi::testing {
namespace {
constexpr const char* kCapturePath = "/i/v0/e/";
}

FakeAnalyticsCollector::FakeAnalyticsCollector(Mode mode) {
  server_.route("POST", kCapturePath, [this, mode](const RecordedRequest& request) {
    {
      std::lock_guard lock(mutex_);
      bodies_.push_back(request.body);
    }
    cv_.notify_all();
    HttpReply reply;
    reply.body = R"({"status":"Ok"})";
    // The body is stored before this delay, so wait_bodies() still succeeds while the client waits
    // for its answer.
    if (mode == Mode::never_answer) reply.delay = std::chrono::hours(1);
    return reply;
  });
}

FakeAnalyticsCollector::~FakeAnalyticsCollector() { server_.stop(); }

std::vector<std::string> FakeAnalyticsCollector::bodies() const {
  std::lock_guard lock(mutex_);
  return bodies_;
}

bool FakeAnalyticsCollector::wait_bodies(std::size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, timeout, [&] { return bodies_.size() >= count; });
}

}  // namespace omvi::testing
