// Branches of a race between waits (`a || b || c` of Asio's awaitable
// operators) that put what they got into a slot of the caller's. A branch that
// loses the race is cancelled and takes nothing, so a value it already took is
// never dropped: the caller handles every filled slot, in any order, before it
// races again.
#pragma once

#include <optional>
#include <stop_token>

#include <boost/asio/awaitable.hpp>

#include "core/async_sleep.h"
#include "core/channel.h"
#include "core/clock.h"
#include "core/oneshot.h"

namespace omvi::audio::capture {

// A value, or the channel's end; nothing when the wait was cancelled. Runtime thread.
template <typename T>
boost::asio::awaitable<void> recv_into(core::Receiver<T>& rx, std::optional<core::RecvResult<T>>& slot) {
  auto r = co_await rx.recv();
  if (r || r.error() != core::ChannelError::cancelled) slot.emplace(std::move(r));
}

template <typename T>
boost::asio::awaitable<void> recv_into(core::OneShotReceiver<T>& rx, std::optional<core::RecvResult<T>>& slot) {
  auto r = co_await rx.recv();
  if (r || r.error() != core::ChannelError::cancelled) slot.emplace(std::move(r));
}

// Sets `fired` when `until` passed on `clock`. Runtime thread.
inline boost::asio::awaitable<void> sleep_into(core::Clock& clock, core::Clock::time_point until, std::stop_token stop,
                                               bool& fired) {
  const bool reached = co_await core::sleep_until(clock, until, std::move(stop));
  if (reached) fired = true;
}

}  // namespace omvi::audio::capture
