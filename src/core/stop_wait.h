// Waiting for a std::stop_token inside a coroutine, to stop an operation that
// takes no stop token itself (a socket read, a third-party async call):
//
//   auto r = co_await (ws.async_read(buf, use_awaitable) || until_stopped(stop));
//   if (r.index() == 1) ...   // stopped: the read was cancelled by `||`
//
// std::stop_token is the program's cancellation token: plain threads poll it or
// pass it to blocking waits, coroutines pass it to the async primitives or race
// against until_stopped().
#pragma once

#include <boost/asio/awaitable.hpp>

#include <stop_token>

namespace omvi::core {

// Completes when `stop` is requested (at once when it already is). Never
// completes for a token without a stop source. Asio cancellation ends the wait
// too. Runtime thread.
boost::asio::awaitable<void> until_stopped(std::stop_token stop);

}  // namespace omvi::core
