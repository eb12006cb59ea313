// Waits for state that another thread or process changes and that the test can
// only poll (a PulseAudio server's stream list, a counter set by a device
// callback): checks `done` every 10 ms for up to `limit` of real time. The
// limit only ends a test that is failing anyway, so it is generous: on a
// machine of two busy cores, starting a handful of pacat players alone has
// taken more than five seconds.
#pragma once

#include <chrono>
#include <thread>

namespace omvi::testing {

template <typename Pred>
bool eventually(Pred done, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

}  // namespace omvi::testing
