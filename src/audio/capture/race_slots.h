// Branches of a race between waits (`a || b || c` of Asio's awaitable
// operators) that put what they got into a slot of the caller's. A branch that
// loses the race is cancelled and takes nothing, so a value it already took is
// never dropped: the caller handles every filled slot, in any order, before it
// races again.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <random>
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

// Among the ready branches, the index of one chosen at random (so that no
// branch has priority); -1 when none is ready.
template <std::size_t N, typename Rng>
int pick_ready(const std::array<bool, N>& ready, Rng& rng) {
  std::array<int, N> candidates{};
  int n = 0;
  for (std::size_t i = 0; i < N; ++i)
    if (ready[i]) candidates[n++] = static_cast<int>(i);
  if (n == 0) return -1;
  return candidates[std::uniform_int_distribution<int>(0, n - 1)(rng)];
}

}  // namespace omvi::audio::capture
