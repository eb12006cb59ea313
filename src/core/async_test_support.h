// Helper for tests of coroutine code: run a coroutine to its end from the test
// thread. (The log sink that keeps what was written is tests/support's.)
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>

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

// Runs `aw` on a private single-threaded context until it waits with nothing
// left to run: then it is suspended in its wait, and the test can act on that
// wait from another thread. The caller finishes it with ctx.run_for(); the
// result is set once `aw` has returned.
template <typename T>
std::shared_ptr<std::optional<T>> start_until_waiting(boost::asio::io_context& ctx, boost::asio::awaitable<T> aw) {
  auto out = std::make_shared<std::optional<T>>();
  boost::asio::co_spawn(
      ctx,
      [](boost::asio::awaitable<T> aw, std::shared_ptr<std::optional<T>> out) -> boost::asio::awaitable<void> {
        out->emplace(co_await std::move(aw));
      }(std::move(aw), out),
      boost::asio::detached);
  ctx.poll();
  return out;
}

}  // namespace omvi::core::testing
