// Runs a blocking HttpClient::send on a pool and resumes the awaiting
// coroutine on its own executor.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/http_client.h"

namespace omvi::net {

// `pool` is the executor of a pool for blocking work (for example a
// boost::asio::thread_pool's executor). Any coroutine.
template <typename PoolExecutor>
boost::asio::awaitable<HttpResult> async_send(const HttpClient& client, HttpRequest request, PoolExecutor pool) {
  co_return co_await boost::asio::co_spawn(
      pool,
      [&client, request = std::move(request)]() -> boost::asio::awaitable<HttpResult> { co_return client.send(request); },
      boost::asio::use_awaitable);
}

}  // namespace omvi::net
