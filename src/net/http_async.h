// Runs a blocking HttpClient::send on a pool and resumes the awaiting
// coroutine on its own executor.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <optional>

#include "net/http_client.h"

namespace omvi::net {

namespace detail {
// A plain function, not a capturing coroutine lambda: GCC 12 destroys the
// captures of such a lambda twice when it is handed to co_spawn. The result is
// optional because co_spawn needs a default-constructible one.
inline boost::asio::awaitable<std::optional<HttpResult>> send_on_pool(const HttpClient* client,
                                                                      std::shared_ptr<const HttpRequest> request) {
  co_return client->send(*request);
}
}  // namespace detail

// `pool` is the executor of a pool for blocking work (the runtime's
// core::Runtime::blocking_executor(), or a boost::asio::thread_pool's). Any
// coroutine.
template <typename PoolExecutor>
boost::asio::awaitable<HttpResult> async_send(const HttpClient& client, HttpRequest request, PoolExecutor pool) {
  auto shared = std::make_shared<const HttpRequest>(std::move(request));
  auto result = co_await boost::asio::co_spawn(pool, detail::send_on_pool(&client, std::move(shared)),
                                               boost::asio::use_awaitable);
  co_return std::move(*result);
}

}  // namespace omvi::net
