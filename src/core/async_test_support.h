// Helpers for tests of coroutine code: run a coroutine to its end from the test
// thread, and a log sink that keeps what was written.
#pragma once

#include "core/log.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace omvi::core::testing {

// Runs `aw` on `ex` and waits up to `limit` for its result (rethrowing its
// exception). A test that hangs fails instead.
template <typename T>
T run_on(boost::asio::any_io_executor ex, boost::asio::awaitable<T> aw,
         std::chrono::seconds limit = std::chrono::seconds(20)) {
  std::optional<std::conditional_t<std::is_void_v<T>, int, T>> out;
  auto fut = boost::asio::co_spawn(
      ex,
      [&]() -> boost::asio::awaitable<void> {
        if constexpr (std::is_void_v<T>) {
          co_await std::move(aw);
          out.emplace(0);
        } else {
          out.emplace(co_await std::move(aw));
        }
      },
      boost::asio::use_future);
  if (fut.wait_for(limit) != std::future_status::ready) throw std::runtime_error("coroutine did not finish in time");
  fut.get();
  if constexpr (!std::is_void_v<T>) return std::move(*out);
}

class CapturingLogSink final : public LogSink {
 public:
  void write(LogLevel, std::string_view area, std::string_view message) noexcept override {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::string(area) + ": " + std::string(message));
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  bool contains(std::string_view part) const {
    for (const auto& l : lines()) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace omvi::core::testing
