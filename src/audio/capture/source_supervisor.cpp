#include "audio/capture/source_supervisor.h"

#include <array>
#include <atomic>
#include <exception>
#include <random>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/this_coro.hpp>

#include "audio/capture/race_slots.h"
#include "core/async_sleep.h"
#include "core/awaitable_operators.h"
#include "core/named_thread.h"
#include "core/oneshot.h"
#include "core/stop_wait.h"
#include "core/wakeup.h"

namespace omvi::audio::capture {
namespace {

namespace asio = boost::asio;
using namespace core::awaitable_operators;
using core::Clock;

std::array<std::atomic<bool>, 2> g_startup_flags{};

std::atomic<bool>& startup_flag(CaptureSource source) { return g_startup_flags[static_cast<std::size_t>(source)]; }

// What a start-up thread hands back: the factory's result, or none with the
// text of what it threw.
struct StartupOutcome {
  std::optional<SourceStartResult> result;
  std::string thrown;
};

class Supervisor {
 public:
  Supervisor(CaptureSource source, std::optional<std::string> preferred, SourceFactory factory,
             core::Receiver<SourceControl> control, core::Sender<SourceEvent> events, std::stop_token cancel,
             SupervisorOptions options)
      : kind_(source), preferred_(std::move(preferred)), factory_(std::move(factory)), control_(std::move(control)),
        events_(std::move(events)), cancel_(std::move(cancel)),
        clock_(options.clock ? *options.clock : core::steady_clock()),
        log_sink_(options.log ? *options.log : core::null_log_sink()),
        log_(log_sink_, source == CaptureSource::Mic ? "capture: mic" : "capture: speaker"),
        device_added_(std::move(options.device_added)), on_step_(std::move(options.on_step)),
        rng_(std::random_device{}()) {
    control_.set_wakeup(wake_);
  }

  asio::awaitable<void> run() {
    for (;;) {
      // (Results and arguments go through locals: GCC 12 mis-compiles co_await
      // inside a condition and temporaries with destructors inside a co_await.)
      const bool started = co_await start_attempt();
      if (!started) break;
      if (running_) {
        const bool ran = co_await run_source();
        if (!ran) break;
      }
      const bool again = co_await fail_step();
      if (!again) break;
    }
    running_.reset();
    step(SupervisorPhase::finished, std::nullopt);
  }

 private:
  void step(SupervisorPhase phase, std::optional<Clock::time_point> until) {
    if (on_step_) on_step_(SupervisorStep{phase, until});
  }

  bool cancelled() const { return cancel_.stop_requested(); }

  CaptureError failure(const char* text) const { return CaptureError::init_failed(kind_, text); }

  template <std::size_t N>
  int pick(const std::array<bool, N>& ready) {
    return pick_ready(ready, rng_);
  }

  // False when the event could not be sent (the processing loop is gone) or
  // the capture was cancelled meanwhile.
  asio::awaitable<bool> send(SourceEvent event) {
    if (cancelled()) co_return false;
    core::SendResult<SourceEvent> tried = events_.try_send(std::move(event));
    if (tried) co_return true;
    if (tried.error().error != core::ChannelError::full) co_return false;
    auto r = co_await events_.send(std::move(tried.error().value), cancel_);
    co_return r.has_value();
  }

  // Starting and WaitingLateStart. True: running, or a pending failure.
  asio::awaitable<bool> start_attempt() {
    retry_requested_ = false;
    // The factory sees every device there is now: only arrivals after this
    // point are news for the next wait.
    drain_arrivals();
    // (No structured binding: GCC 12 mishandles them inside coroutines.)
    auto channel = core::make_oneshot<StartupOutcome>();
    core::OneShotReceiver<StartupOutcome>& rx = channel.second;
    try {
      core::NamedThread thread(
          kSourceStartupThreadName,
          [source = kind_, factory = factory_, preferred = preferred_, excluded = excluded_, cancel = cancel_,
           tx = std::move(channel.first)](std::stop_token) mutable {
            StartupOutcome outcome;
            outcome.result = run_source_startup(source, factory, std::move(preferred), excluded, cancel, &outcome.thrown);
            // Nobody waiting any more: the result (a started source too) is dropped here.
            tx.send(std::move(outcome));
          });
      // Never waited for: a start-up that hangs must not hold the supervisor.
      thread.detach();
    } catch (const std::exception& e) {
      // The job is gone with its sender: the wait below sees the channel closed.
      log_.error(std::string("cannot start the start-up thread: ") + e.what());
    }

    const Clock::time_point deadline = clock_.now() + kSourceStartupDeadline;
    std::optional<core::RecvResult<StartupOutcome>> result;
    bool timed_out = false;
    for (;;) {
      const int chosen = pick(std::array<bool, 3>{cancelled(), result.has_value(), timed_out});
      if (chosen < 0) {
        step(SupervisorPhase::starting, deadline);
        auto race = core::until_stopped(cancel_) || recv_into(rx, result) || sleep_into(clock_, deadline, cancel_, timed_out);
        co_await std::move(race);
        continue;
      }
      switch (chosen) {
        case 0: co_return false;
        case 1: co_return take_start_result(std::move(*result));
        default: break;
      }
      break;
    }

    // The deadline passed: report it now, then wait for the late result so
    // that the next attempt never overlaps this one.
    pending_failure_ = failure("audio startup timed out");
    failure_reported_ = true;
    log_.warn("audio startup timed out");
    SourceEvent event = SourceFailedEvent{kind_, *pending_failure_};
    const bool sent = co_await send(std::move(event));
    if (!sent) co_return false;
    while (!result) {
      if (cancelled()) co_return false;
      step(SupervisorPhase::waiting_late_start, std::nullopt);
      auto race = core::until_stopped(cancel_) || recv_into(rx, result);
      co_await std::move(race);
    }
    if (cancelled()) co_return false;
    // A late source is dropped here, which stops it and releases its device.
    result.reset();
    co_return true;
  }

  bool take_start_result(core::RecvResult<StartupOutcome> r) {
    failure_reported_ = false;
    if (r && !r->thrown.empty()) log_.error("the source's start-up threw: " + r->thrown);
    if (!r || !r->result) {
      pending_failure_ = failure("channel closed");
    } else if (!*r->result) {
      pending_failure_ = std::move(*r->result).error();
    } else {
      running_.emplace(std::move(**r->result));
      first_chunk_at_.reset();
      last_chunk_at_ = clock_.now();
      pending_failure_.reset();
    }
    return true;
  }

  // Running. True: a pending failure follows; false: finished.
  //
  // The stream, the control channel and the cancellation ring one wake-up,
  // registered once; a pass with nothing ready waits on it alone, up to the
  // stall deadline. Chunks go on with try_send while the events channel has
  // room, so a chunk that meets a waiting supervisor allocates nothing beyond
  // its own samples.
  asio::awaitable<bool> run_source() {
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    if (auto watched = running_->chunks.set_wakeup(wake_, executor); !watched) {
      pending_failure_ = failure(watched.error().c_str());
      failure_reported_ = false;
      co_return true;
    }
    for (;;) {
      wake_->reset();  // what rang so far is looked at below
      const Clock::time_point stall_at = last_chunk_at_ + kSourceStallTimeout;
      if (!control_slot_) {
        core::RecvResult<SourceControl> msg = control_.try_recv();
        if (msg || msg.error() != core::ChannelError::empty) control_slot_.emplace(std::move(msg));
      }
      if (!chunk_slot_) {
        // An item already there beats an expired deadline.
        std::optional<ChunkItem> item = running_->chunks.try_next();
        if (item) {
          chunk_slot_.emplace(std::move(*item));
        } else if (clock_.now() >= stall_at) {
          chunk_slot_.emplace(ChunkItem{ChunkItem::Kind::deadline, {}, {}});
        }
      }
      const int chosen = pick(std::array<bool, 3>{cancelled(), control_slot_.has_value(), chunk_slot_.has_value()});
      if (chosen < 0) {
        step(SupervisorPhase::running, stall_at);
        auto wait = wake_->wait_until(clock_, stall_at);
        co_await std::move(wait);
        continue;
      }
      switch (chosen) {
        case 0: co_return false;
        case 1: {
          auto msg = take_control();
          if (!msg) co_return false;
          if (!restart_wanted(*msg)) continue;
          preferred_ = std::move(msg->preferred_device);
          clear_counters();
          retry_requested_ = true;
          pending_failure_ = failure("retry requested");
          failure_reported_ = false;
          co_return true;
        }
        default: {
          ChunkItem item = std::move(*chunk_slot_);
          chunk_slot_.reset();
          const char* text = nullptr;
          std::string error_text;
          switch (item.kind) {
            case ChunkItem::Kind::chunk: {
              // An empty chunk changes nothing, not even the stall deadline.
              if (item.samples.empty()) continue;
              const Clock::time_point now = clock_.now();
              last_chunk_at_ = now;
              if (!first_chunk_at_) {
                first_chunk_at_ = now;
                SourceEvent event = SourceStartedEvent{kind_, running_->device};
                const bool sent = co_await send(std::move(event));
                if (!sent) co_return false;
              }
              if (now - *first_chunk_at_ >= kSourceStableRun) clear_counters();
              SourceEvent event = SourceChunkEvent{kind_, std::move(item.samples)};
              const bool sent = co_await send(std::move(event));
              if (!sent) co_return false;
              continue;
            }
            case ChunkItem::Kind::stopped: continue;
            case ChunkItem::Kind::end: text = "audio stream ended"; break;
            case ChunkItem::Kind::deadline: text = "audio stream stopped delivering frames"; break;
            case ChunkItem::Kind::error: error_text = item.error.message; break;
          }
          if (text) error_text = text;
          if (running_->device) excluded_.push_back(*running_->device);
          pending_failure_ = CaptureError::init_failed(kind_, error_text);
          failure_reported_ = false;
          co_return true;
        }
      }
    }
  }

  // The message a race took; none when every sender is gone.
  std::optional<SourceControl> take_control() {
    auto msg = std::move(*control_slot_);
    control_slot_.reset();
    if (!msg) return std::nullopt;
    return std::move(*msg);
  }

  bool restart_wanted(const SourceControl& msg) const {
    if (!first_chunk_at_) return true;
    if (msg.force) return true;
    return kind_ == CaptureSource::Mic && msg.preferred_device != preferred_;
  }

  void drain_arrivals() {
    if (!device_added_) return;
    while (device_added_.try_recv()) {
    }
  }

  void clear_counters() {
    consecutive_failures_ = 0;
    excluded_.clear();
  }

  // Failing, then BackingOff or Parked. True: start a new attempt; false: finished.
  asio::awaitable<bool> fail_step() {
    running_.reset();
    chunk_slot_.reset();
    if (pending_failure_ && !failure_reported_) {
      log_.warn("source failed: " + pending_failure_->text());
      failure_reported_ = true;
      SourceEvent event = SourceFailedEvent{kind_, *pending_failure_};
      const bool sent = co_await send(std::move(event));
      if (!sent) co_return false;
    }
    pending_failure_.reset();
    if (retry_requested_) co_return true;

    const std::size_t n = consecutive_failures_++;
    const bool parked = n >= std::size(kSourceRetryDelays);
    const Clock::time_point until = clock_.now() + (parked ? Clock::duration(kSourceParkedRetry)
                                                           : Clock::duration(kSourceRetryDelays[n]));
    if (parked) log_.warn("no more automatic restarts; waiting for a device change");
    // An arrival since the last start attempt began (one still queued counts)
    // ends the wait at once: the attempt may not have seen that device.
    bool timer = false;
    std::optional<core::RecvResult<DeviceAdded>> added;
    for (;;) {
      const int chosen = pick(std::array<bool, 4>{cancelled(), control_slot_.has_value(), timer, added.has_value()});
      if (chosen < 0) {
        step(parked ? SupervisorPhase::parked : SupervisorPhase::backing_off, until);
        if (device_added_) {
          auto race = core::until_stopped(cancel_) || recv_into(control_, control_slot_) ||
                      sleep_into(clock_, until, cancel_, timer) || recv_into(device_added_, added);
          co_await std::move(race);
        } else {
          auto race = core::until_stopped(cancel_) || recv_into(control_, control_slot_) ||
                      sleep_into(clock_, until, cancel_, timer);
          co_await std::move(race);
        }
        continue;
      }
      switch (chosen) {
        case 0: co_return false;
        case 1: {
          auto msg = take_control();
          if (!msg) co_return false;
          preferred_ = std::move(msg->preferred_device);
          clear_counters();
          co_return true;
        }
        case 2:
          if (!parked) co_return true;
          // The parked retry: as a control message naming the current preference would.
          clear_counters();
          co_return true;
        default:
          if (!*added) {
            // The arrivals are gone for good: only the other branches remain.
            device_added_ = {};
            added.reset();
            continue;
          }
          log_.info(parked ? "a device was added; starting again" : "a device was added; retrying at once");
          // Backing off, the attempt only comes sooner: the back-off goes on
          // counting, so that devices that come and go still end in parking.
          // Parked, it starts afresh, as a control message would.
          if (parked) clear_counters();
          co_return true;
      }
    }
  }

  const CaptureSource kind_;
  std::optional<std::string> preferred_;
  SourceFactory factory_;
  core::Receiver<SourceControl> control_;
  core::Sender<SourceEvent> events_;
  std::stop_token cancel_;
  Clock& clock_;
  core::LogSink& log_sink_;
  core::Logger log_;
  core::Receiver<DeviceAdded> device_added_;
  std::function<void(const SupervisorStep&)> on_step_;
  std::minstd_rand rng_;
  // Rung by the running source's chunk stream, the control channel and the
  // cancellation; the running phase waits on it alone.
  const std::shared_ptr<core::Wakeup> wake_ = std::make_shared<core::Wakeup>();
  const core::StopRing stop_ring_{cancel_, wake_};

  std::size_t consecutive_failures_ = 0;
  std::vector<std::string> excluded_;
  std::optional<StartedSource> running_;
  std::optional<Clock::time_point> first_chunk_at_;
  Clock::time_point last_chunk_at_{};
  std::optional<CaptureError> pending_failure_;
  bool failure_reported_ = false;
  bool retry_requested_ = false;
  // What a race took but was not handled yet: a control message (or the
  // channel's end) and an item of the chunk stream.
  std::optional<core::RecvResult<SourceControl>> control_slot_;
  std::optional<ChunkItem> chunk_slot_;
};

}  // namespace

const char* supervisor_phase_name(SupervisorPhase phase) {
  switch (phase) {
    case SupervisorPhase::starting: return "starting";
    case SupervisorPhase::waiting_late_start: return "waiting_late_start";
    case SupervisorPhase::running: return "running";
    case SupervisorPhase::backing_off: return "backing_off";
    case SupervisorPhase::parked: return "parked";
    case SupervisorPhase::finished: return "finished";
  }
  return "unknown";
}

bool source_startup_in_progress(CaptureSource source) { return startup_flag(source).load(std::memory_order_acquire); }

std::optional<SourceStartResult> run_source_startup(CaptureSource source, const SourceFactory& factory,
                                                    std::optional<std::string> preferred,
                                                    const std::vector<std::string>& excluded, std::stop_token cancel,
                                                    std::string* thrown) {
  if (cancel.stop_requested()) return SourceStartResult(unexpected(CaptureError::init_failed(source, "capture cancelled")));
  std::atomic<bool>& flag = startup_flag(source);
  bool expected = false;
  if (!flag.compare_exchange_strong(expected, true, std::memory_order_acq_rel))
    return SourceStartResult(unexpected(CaptureError::init_failed(source, "previous audio startup is still pending")));
  struct Clear {
    std::atomic<bool>& flag;
    ~Clear() { flag.store(false, std::memory_order_release); }
  } clear{flag};
  try {
    return (*factory)(std::move(preferred), excluded);
  } catch (const std::exception& e) {
    if (thrown) *thrown = e.what();
  } catch (...) {
    if (thrown) *thrown = "an unknown exception";
  }
  return std::nullopt;
}

asio::awaitable<void> supervise_source(CaptureSource source, std::optional<std::string> preferred,
                                       SourceFactory factory, core::Receiver<SourceControl> control,
                                       core::Sender<SourceEvent> events, std::stop_token cancel,
                                       SupervisorOptions options) {
  Supervisor supervisor(source, std::move(preferred), std::move(factory), std::move(control), std::move(events),
                        std::move(cancel), std::move(options));
  co_await supervisor.run();
}

}  // namespace omvi::audio::capture
