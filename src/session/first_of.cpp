#include "session/first_of.h"

#include <exception>
#include <memory>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "core/channel.h"

namespace omvi::session {

boost::asio::awaitable<std::size_t> first_of(std::vector<StoppableOp> ops) {
  namespace asio = boost::asio;
  using Done = std::pair<std::size_t, std::exception_ptr>;
  auto ex = co_await asio::this_coro::executor;
  std::stop_source stop;
  // No structured bindings in coroutines: GCC 12 lays them out wrongly.
  auto channel = core::make_unbounded_channel<Done>();
  auto tx = std::move(channel.first);
  auto rx = std::move(channel.second);
  for (std::size_t i = 0; i < ops.size(); ++i) {
    asio::co_spawn(ex, ops[i](stop.get_token()),
                   [tx, i](std::exception_ptr e) mutable { (void)tx.try_send(Done{i, std::move(e)}); });
  }
  tx.reset();
  std::size_t first = ops.size();
  std::exception_ptr error;
  bool cancelled = false;
  for (std::size_t ended = 0; ended < ops.size();) {
    auto got = co_await rx.recv();
    if (!got && got.error() == core::ChannelError::closed) break;  // every handler has run
    if (!got) {
      // Our own wait was cancelled: the operations still refer to the
      // caller's state, so they are stopped and awaited before leaving.
      cancelled = true;
      stop.request_stop();
      co_await asio::this_coro::reset_cancellation_state();
      continue;
    }
    ++ended;
    if (first == ops.size()) {
      first = got->first;
      stop.request_stop();
    }
    if (got->second && !error) error = got->second;
  }
  if (error) std::rethrow_exception(error);
  if (cancelled) throw boost::system::system_error(asio::error::operation_aborted, "first_of");
  co_return first;
}

}  // namespace omvi::session
