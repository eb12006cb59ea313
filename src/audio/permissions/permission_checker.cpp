/*
 * Each trial gets its own thread, while the requesting coroutine waits for whichever comes first,
 * a one-shot reply or a timer. The atomic guard is taken and released inside the trial thread, so
 * it follows the probe and not the request. The mutex covers just the thread list; trial threads
 * don't take it, which lets the destructor join them while holding it.
 */
#include "audio/permissions/permission_checker.h"

#include <exception>
#include <variant>

#include "core/async_sleep.h"
#include "core/awaitable_operators.h"
#include "core/oneshot.h"

namespace omvi::audio::permissions {

using namespace core::awaitable_operators;

PermissionChecker::PermissionChecker(PermissionProbe probe, core::Clock& clock, core::LogSink& log)
    : probe_(std::move(probe)), clock_(clock), log_(log) {}

PermissionChecker::~PermissionChecker() {
  std::lock_guard lock(threads_mutex_);
  for (auto& t : threads_)
    if (t.joinable()) t.join();
}

boost::asio::awaitable<Result<TrialEnd, std::string>> PermissionChecker::run_trial(std::string kind) {
  auto [reply_tx, reply_rx] = core::make_oneshot<ProbeOutcome>();
  {
    std::lock_guard lock(threads_mutex_);
    // Without this sweep the list would grow by one entry per request until the destructor.
    threads_.remove_if([](core::NamedThread& t) { return t.finished(); });
    auto sender = std::make_shared<core::OneShotSender<ProbeOutcome>>(std::move(reply_tx));
    threads_.emplace_back(
        "omvi-permission",
        [this, sender, kind](std::stop_token) {
          bool expected = false;
          // A refused trial returns before the store(false) below, so it leaves the running
          // trial's guard alone.
          if (!guard_.compare_exchange_strong(expected, true)) {
            sender->send(unexpected(std::string(kTrialAlreadyOpen)));
            return;
          }
          try {
            sender->send(probe_(kind));
          } catch (const std::exception& e) {
            core::Logger(log_, "permissions").warn(std::string("permission check failed: ") + e.what());
          } catch (...) {
            core::Logger(log_, "permissions").warn("permission check failed");
          }
          // A trial that threw never replied: dropping the sender tells the request.
          *sender = {};
          // Released after the reply, so a caller that has its answer may still see trial_open()
          // true for a moment.
          guard_.store(false);
        },
        log_);
  }
  auto reply = co_await (reply_rx.recv() || core::sleep_for(clock_, kTrialReplyLimit));
  // Index 0 is the reply, index 1 the sleep.
  if (reply.index() == 1) co_return TrialEnd::timed_out;
  auto& outcome = std::get<0>(reply);
  // Two layers of failure: no reply arrived at all, then a reply that carries the probe's own
  // error.
  if (!outcome) co_return unexpected(std::string(kTrialStopped));
  if (!*outcome) co_return unexpected(std::move(outcome->error()));
  co_return TrialEnd::succeeded;
}

}  // namespace omvi::audio::permissions
