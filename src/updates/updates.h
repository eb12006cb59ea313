// The update schedule and the downloaded package, as managed state.
//
// update_task waits 15 s, then runs one check pass every 21,600 s counted from
// the end of the previous pass, on the injectable clock. A pass asks for a
// newer release, downloads and verifies its package into memory, and installs
// it at once when the program started less than 180 s before the download
// ended (wall clock; a clock set back skips that); otherwise, or when that
// install is refused or fails, it keeps the package and announces it with
// "app://update-ready". The network work runs on the updater's own thread,
// never on the runtime's pools.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/log.h"
#include "core/wall_clock.h"
#include "updates/updater.h"

namespace omvi::updates {

inline constexpr std::string_view kUpdateReadyEvent = "app://update-ready";
inline constexpr std::chrono::seconds kFirstCheckDelay{15};
inline constexpr std::chrono::seconds kCheckPeriod{21'600};
inline constexpr std::chrono::seconds kInstallAtOnceWindow{180};

// A downloaded, verified package and the release it was offered as. Immutable
// and shared.
struct ReadyUpdate {
  Release release;
  std::vector<std::uint8_t> bytes;
};

class Updates {
 public:
  // `layout`: where to install, or why updates are off (checked once at start).
  Updates(std::chrono::system_clock::time_point started, UpdaterConfig config,
          Result<InstallLayout, std::string> layout, core::LogSink& log);
  ~Updates();

  // The wall-clock time the program started; never changes.
  const std::chrono::system_clock::time_point started;

  // The stored package's version, or none. Any thread.
  std::optional<std::string> ready_version() const;
  // A second reference to the stored package, or null. Any thread.
  std::shared_ptr<const ReadyUpdate> ready() const;
  // Replaces the stored package. Any thread.
  void store(std::shared_ptr<const ReadyUpdate> update);

  const Updater& updater() const { return updater_; }
  // Where to install; none when updates are off (see why_off()).
  const std::optional<InstallLayout>& layout() const { return layout_; }
  const std::string& why_off() const { return why_off_; }
  const core::Logger& log() const { return log_; }
  // The updater's own thread for blocking network and file work.
  boost::asio::thread_pool& pool() { return pool_; }

  // Ends the network work of a pass under way (program end). Any thread.
  void shut_down() { stop_.request_stop(); }
  std::stop_token stop_token() const { return stop_.get_token(); }

  // Tests inject a failure at an install step.
  InstallStepHook install_hook;
  // Keeps the start lock held after a successful install until the process
  // restarts, so no run starts in between.
  std::shared_ptr<void> held_for_restart;

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const ReadyUpdate> ready_;
  Updater updater_;
  std::optional<InstallLayout> layout_;
  std::string why_off_;
  core::Logger log_;
  std::stop_source stop_;
  boost::asio::thread_pool pool_{1};
};

// What a check pass needs from the program.
struct UpdateHooks {
  core::WallClock* wall = &core::system_wall_clock();
  // The guarded install (install_and_restart); comes back only when it was
  // refused or failed (its error text, which the pass drops).
  std::function<boost::asio::awaitable<void>(std::shared_ptr<const ReadyUpdate>)> install_now;
  // Emits "app://update-ready" with the version to every window.
  std::function<void(const std::string& version)> announce;
};

// One check pass; its requests end early when `stop` (or, without one, the
// Updates' own shut_down) is requested. Runtime thread.
boost::asio::awaitable<void> check_and_download(std::shared_ptr<Updates> updates, UpdateHooks hooks,
                                                std::stop_token stop);

// The background task: never ends by itself (stop ends it). Runtime thread.
boost::asio::awaitable<void> update_task(std::shared_ptr<Updates> updates, UpdateHooks hooks, core::Clock* clock,
                                         std::stop_token stop);

}  // namespace omvi::updates
