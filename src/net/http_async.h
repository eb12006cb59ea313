// Runs a blocking HttpClient::send on a pool and resumes the awaiting
// coroutine on its own executor.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <optional>

#include "net/http_client.h"

namespace omvi::net {

// `pool` is the executor of a pool for blocking work (for example a
// boost::asio::thread_pool's executor). Any coroutine.
template <typename PoolExecutor>
boost::asio::awaitable<HttpResult> async_send(const HttpClient& client, HttpRequest request, PoolExecutor pool) {
  // Wrapped in an optional: co_spawn needs a default-constructible result.
  auto result = co_await boost::asio::co_spawn(
      pool,
      [&client, request = std::move(request)]() -> boost::asio::awaitable<std::optional<HttpResult>> {
        co_return client.send(request);
      },
      boost::asio::use_awaitable);
  co_return std::move(*result);
}

}  // namespace omvi::net
