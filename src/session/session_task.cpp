/*
 * Wraps a run's coroutine so that its outcome becomes either a crash report or a quiet end, and
 * only then locks the slot to clear the run's entry. The demo body waits on a stop signal and a
 * capture feed together and handles one of them per turn. It ends by returning, which hands
 * control back to the wrapper.
 */
#include "session/session_task.h"

#include <random>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "audio/common/level_scale.h"
#include "core/wakeup.h"

namespace omvi::session {
namespace {

namespace asio = boost::asio;

bool is_cancellation(const boost::system::system_error& e) { return e.code() == asio::error::operation_aborted; }

}  // namespace

asio::awaitable<void> session_task(EmitContext emit, std::shared_ptr<RunSlot> slot, std::uint64_t number,
                                   asio::awaitable<void> body) {
  bool crashed = false;
  bool cancelled = false;
  try {
    // A local of the try block, so the body's frame is gone before the crash report and the slot
    // lock.
    auto run = std::move(body);
    co_await std::move(run);
  } catch (const boost::system::system_error& e) {
    if (is_cancellation(e)) {
      cancelled = true;
    } else {
      crashed = true;
    }
  } catch (...) {
    crashed = true;  // the fault's payload is not kept
  }
  if (crashed) report_session_crash(emit);
  // A cancelled coroutine would throw again at its next co_await, so without this reset the slot
  // entry would stay. It sits here because co_await is not allowed in a catch handler.
  if (cancelled) co_await asio::this_coro::reset_cancellation_state();
  {
    auto guard = co_await slot->lock();
    if (*guard && (*guard)->number == number) {
      // Moved out first so that the entry is destroyed after the unlock, not under the lock. If
      // run 3 ends while the slot holds run 4, nothing is removed.
      auto gone = std::exchange(*guard, std::nullopt);
      guard.unlock();
    }
  }
}

asio::awaitable<void> demo_loop(std::shared_ptr<const SessionServices> services,
                                std::unique_ptr<DemoRunInputs> inputs) {
  DemoRunInputs& in = *inputs;
  core::Clock& clock = *services->clock;
  std::minstd_rand rng(std::random_device{}());
  emit_engine_event(in.emit, live_payload(true, std::nullopt));
  auto last_levels_at = clock.now();
  CaptureCursor cursor{in.is_me, std::nullopt};
  const DiagnosticLine diagnostic = [&services](const std::string& line) { write_diagnostic(*services, line); };
  bool stopped = false;
  std::optional<CaptureItem> item;
  const auto end_idle = [&] {
    emit_engine_event(in.emit, audio::check::levels_payload(0.f, 0.f));
    emit_engine_event(in.emit, status_payload("idle"));
  };
  // Both sources ring one wake-up; each turn looks at both without waiting.
  const auto wake = std::make_shared<core::Wakeup>();
  in.stop.set_wakeup(wake);
  if (in.capture) set_capture_wakeup(*in.capture, wake);
  for (;;) {
    while (!stopped && !item) {
      // Reset comes before both looks: a ring during them then still ends the wait below.
      wake->reset();
      auto r = in.stop.try_recv();
      // Any value counts as a stop, as does a dropped sender.
      if (r || r.error() == core::ChannelError::closed) stopped = true;
      item = try_capture_item(in.capture, cursor, clock, diagnostic);
      if (stopped || item) break;
      auto wait = wake->wait_until(clock, capture_deadline(cursor));
      co_await std::move(wait);
    }
    // When both came, neither is always taken first.
    const bool take_stop = stopped && (!item || rng() % 2);
    if (take_stop) {
      end_idle();
      co_return;
    }
    CaptureItem next = std::move(*item);
    item.reset();
    if (std::holds_alternative<CaptureEnd>(next)) {
      end_idle();
      co_return;
    }
    if (auto* failed = std::get_if<CaptureFailed>(&next)) {
      emit_engine_event(in.emit, status_payload("error", failed->message));
      co_return;
    }
    const auto& chunk = std::get<CapturedChunk>(next);
    const auto now = clock.now();
    // Chunks in between are dropped, not averaged: at 50 ms, of chunks at 20, 40 and 60 ms only
    // the last is reported.
    if (now >= last_levels_at && now - last_levels_at >= kLevelsInterval) {
      last_levels_at = now;
      const auto system = samples_of(chunk.system);
      emit_engine_event(in.emit, audio::check::levels_payload(
                                     audio::common::level_of_rms(mic_rms_of(chunk)),
                                     system.empty() ? 0.f : audio::common::level_of_rms(audio::check::block_rms(system))));
    }
  }
}

}  // namespace omvi::session
