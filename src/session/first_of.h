// Waiting on several sources at once without losing what a losing source
// received: every operation runs to its end, the first to end wins, the
// others are asked to stop through their stop token and are awaited before
// first_of returns. An operation that received something before it saw the
// stop keeps it where it stores its result, so the caller can handle it on a
// later turn.
#pragma once

#include <cstddef>
#include <functional>
#include <stop_token>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace omvi::session {

// An operation of first_of: it ends when its source delivered (it stores what
// it got itself) or when the token asks it to stop.
using StoppableOp = std::function<boost::asio::awaitable<void>(std::stop_token)>;

// Runs `ops` together on the calling coroutine's executor and returns the
// index of the first to end. An exception of an operation is rethrown once
// all have ended; so is the caller's own cancellation (operation_aborted).
// Runtime thread; `ops` must not be empty.
boost::asio::awaitable<std::size_t> first_of(std::vector<StoppableOp> ops);

}  // namespace omvi::session
