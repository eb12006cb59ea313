// The capture trial of "request_permission", one at a time in the process.
//
// A request starts a thread that takes the guard without waiting (a second
// request while a trial runs fails with "An audio permission check is already
// open."), runs the probe and replies, then releases the guard. The request
// waits up to 20 s on the clock for the reply; a trial that takes longer goes
// on in its thread, holding the guard, and its late reply is dropped.
#pragma once

#include <atomic>
#include <chrono>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "audio/permissions/permission_probe.h"
#include "core/clock.h"
#include "core/log.h"
#include "core/named_thread.h"
#include "core/result.h"

namespace omvi::audio::permissions {

inline constexpr auto kTrialReplyLimit = std::chrono::seconds(20);
inline constexpr const char* kTrialAlreadyOpen = "An audio permission check is already open.";
inline constexpr const char* kTrialStopped = "permission check stopped";

enum class TrialEnd { succeeded, timed_out };

class PermissionChecker {
 public:
  // `clock` and `log` must outlive the checker.
  PermissionChecker(PermissionProbe probe, core::Clock& clock, core::LogSink& log = core::null_log_sink());
  // Joins the trial threads that still run (each bounded by the probe's own limits).
  ~PermissionChecker();
  PermissionChecker(const PermissionChecker&) = delete;
  PermissionChecker& operator=(const PermissionChecker&) = delete;

  // Runtime thread. Runs one trial of `kind`; fails with the probe's message,
  // the "already open" text or "permission check stopped" (the trial thread
  // ended without a reply).
  boost::asio::awaitable<Result<TrialEnd, std::string>> run_trial(std::string kind);

  // Whether a trial holds the guard now. Any thread.
  bool trial_open() const { return guard_.load(); }

 private:
  PermissionProbe probe_;
  core::Clock& clock_;
  core::LogSink& log_;
  std::atomic<bool> guard_{false};
  std::mutex threads_mutex_;
  std::list<core::NamedThread> threads_;
};

}  // namespace omvi::audio::permissions
