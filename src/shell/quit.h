// The tray's "Quit": stop the live run, then dubbing, then Speak for me, and
// end the program with code 0. Every stop is awaited a bounded time, so a
// stop that hangs delays the exit but never prevents it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "core/clock.h"
#include "desktop/desktop.h"

namespace omvi::shell {

// What quitting stops, in this order, each awaited at most its bound. The
// defaults (default_quit_steps) work on the managed states; tests register
// their own QuitSteps as managed state in their place.
struct QuitSteps {
  std::function<boost::asio::awaitable<void>()> stop_run;
  std::function<boost::asio::awaitable<void>()> stop_dubbing;
  std::function<boost::asio::awaitable<void>()> stop_talk;
  core::Clock::duration run_bound = std::chrono::seconds(10);
  core::Clock::duration dubbing_bound = std::chrono::seconds(5);
  core::Clock::duration talk_bound = std::chrono::seconds(15);
};

// The steps over AppState, DubState and TalkState of `app`.
QuitSteps default_quit_steps(desktop::Desktop& app);

// The quit task. Holds AppState's start lock (when it gets it within the run's
// bound) from before the run is stopped until the exit is asked for, so no
// run starts meanwhile. Cancelled (the runtime shuts down), it ends before its
// next step and asks for no exit. Runtime thread.
boost::asio::awaitable<void> quit_app(desktop::Desktop& app, QuitSteps steps, core::Clock& clock);

// Starts the quit task on the command runner without waiting for it; when no
// runner takes it the program ends at once with code 0. Main thread.
void start_quit(desktop::Desktop& app);

}  // namespace omvi::shell
