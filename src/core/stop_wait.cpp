#include "core/stop_wait.h"

#include "core/detail/async_wait.h"

#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace omvi::core {

namespace {

struct StopState {
  // The pending wait keeps the state alive until it ends (by the stop or by
  // Asio cancellation).
  using Queue = detail::WaitQueue<bool, std::shared_ptr<StopState>>;
  std::mutex mutex;
  Queue waits;
};

}  // namespace

boost::asio::awaitable<void> until_stopped(std::stop_token stop) {
  namespace asio = boost::asio;
  if (stop.stop_requested()) co_return;
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(bool)>(
      [](auto handler, std::stop_token st) {
        auto s = std::make_shared<StopState>();
        StopState::Queue::start(
            s, &StopState::waits, std::move(handler), s, std::move(st),
            [](StopState&, std::shared_ptr<StopState>&) -> std::optional<bool> { return std::nullopt; },
            [](std::shared_ptr<StopState>&&) { return true; });
      },
      asio::use_awaitable, std::move(stop));
}

}  // namespace omvi::core
