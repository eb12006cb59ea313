// A local analytics collector for tests: records every body posted to the
// capture path, and answers at once, or never (a collector that hangs).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tests/services/common/test_server.h"

namespace omvi::testing {

class FakeAnalyticsCollector {
 public:
  enum class Mode { answer, never_answer };
  explicit FakeAnalyticsCollector(Mode mode = Mode::answer);
  ~FakeAnalyticsCollector();  // stops the server first: its handler uses the members

  // The base address to give the program ("http://127.0.0.1:PORT").
  std::string base_url() const { return server_.http_url(); }
  // The bodies received on the capture path, in order. Any thread.
  std::vector<std::string> bodies() const;
  // Every request received, on any path.
  std::vector<RecordedRequest> requests() const { return server_.requests(); }
  bool wait_bodies(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(20));

  TestServer& server() { return server_; }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> bodies_;
  TestServer server_;
};

}  // namespace omvi::testing
