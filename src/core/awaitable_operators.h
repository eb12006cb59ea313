// Waiting for either or both of two coroutines: `a || b` ends when one
// succeeds and cancels the other; `a && b` ends when both succeed, or at the
// first that fails. Results are Asio's (a variant for `||`, a tuple for `&&`;
// chains such as `a || b || c` flatten).
//
//   using namespace core::awaitable_operators;
//   auto got = co_await (rx.recv() || sleep_for(clock, 1s));
//
// Use these, not Asio's own operators (boost/asio/experimental/
// awaitable_operators.hpp), which the waiting coroutine's cancellation does
// not reach in full: Asio runs each operand as a coroutine of its own that
// hears only terminal cancellation, and its group passes on only the first
// cancellation it gets. A task waiting in Asio's `a || b` drops the runtime's
// first round of shutdown (total) and never hears the second (terminal).
// Here:
//   - every operand hears each kind of cancellation its waiting coroutine lets
//     through (a runtime task lets through total, partial and terminal), so
//     an operand is cancelled exactly as a single wait in its place would be;
//   - a wait cancelled from outside ends by throwing operation_aborted (when
//     the waiting coroutine throws on cancellation, Asio's default), whatever
//     its operands returned: the core's waits answer a cancellation with a
//     value (`cancelled`, false), and a group that picked such a value would
//     read as a timeout or a result. What an operand took in that moment is
//     dropped with the group; a `race into a slot` (see
//     audio/capture/race_slots.h) keeps it in its slot.
//   - a group whose operands all threw rethrows the first operand's exception
//     itself, not Asio's multiple_exceptions wrapper, so a cancelled wait
//     still reads as operation_aborted.
// An operand that catches its cancellation and goes on is not reached by a
// later one: the group passes on only its first.
//
// Runtime thread.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace omvi::core {

namespace detail {

// An operand that hears every kind of cancellation: whatever reaches its group
// has already passed the waiting coroutine's own filter.
template <typename T, typename Executor>
boost::asio::awaitable<T, Executor> operand_hearing_all(boost::asio::awaitable<T, Executor> operand) {
  co_await boost::asio::this_coro::reset_cancellation_state(boost::asio::enable_total_cancellation());
  co_return co_await std::move(operand);
}

// Throws operation_aborted when the calling coroutine has been cancelled and
// throws on cancellation.
template <typename Executor>
boost::asio::awaitable<void, Executor> throw_if_wait_cancelled() {
  const bool throws = co_await boost::asio::this_coro::throw_if_cancelled();
  const boost::asio::cancellation_state state = co_await boost::asio::this_coro::cancellation_state;
  if (throws && state.cancelled() != boost::asio::cancellation_type::none)
    throw boost::system::system_error(boost::asio::error::operation_aborted);
}

// Awaits a group of operands, then applies the rules above.
template <typename T, typename Executor>
boost::asio::awaitable<T, Executor> end_group(boost::asio::awaitable<T, Executor> group) {
  std::exception_ptr first;
  if constexpr (std::is_void_v<T>) {
    try {
      co_await std::move(group);
    } catch (const boost::asio::multiple_exceptions& e) {
      first = e.first_exception();
    }
    co_await throw_if_wait_cancelled<Executor>();
    if (first) std::rethrow_exception(first);
  } else {
    std::optional<T> result;
    try {
      result.emplace(co_await std::move(group));
    } catch (const boost::asio::multiple_exceptions& e) {
      first = e.first_exception();
    }
    co_await throw_if_wait_cancelled<Executor>();
    if (first) std::rethrow_exception(first);
    co_return std::move(*result);
  }
}

}  // namespace detail

namespace awaitable_operators {

template <typename T, typename U, typename Executor>
auto operator||(boost::asio::awaitable<T, Executor> a, boost::asio::awaitable<U, Executor> b)
    -> decltype(boost::asio::experimental::awaitable_operators::operator||(std::move(a), std::move(b))) {
  return detail::end_group(boost::asio::experimental::awaitable_operators::operator||(
      detail::operand_hearing_all(std::move(a)), detail::operand_hearing_all(std::move(b))));
}

template <typename T, typename U, typename Executor>
auto operator&&(boost::asio::awaitable<T, Executor> a, boost::asio::awaitable<U, Executor> b)
    -> decltype(boost::asio::experimental::awaitable_operators::operator&&(std::move(a), std::move(b))) {
  return detail::end_group(boost::asio::experimental::awaitable_operators::operator&&(
      detail::operand_hearing_all(std::move(a)), detail::operand_hearing_all(std::move(b))));
}

}  // namespace awaitable_operators
}  // namespace omvi::core
