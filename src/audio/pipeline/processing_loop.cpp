#include "audio/pipeline/processing_loop.h"

#include <algorithm>
#include <array>
#include <random>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "audio/capture/race_slots.h"
#include "audio/capture/silence_fill.h"
#include "core/async_sleep.h"
#include "core/awaitable_operators.h"
#include "core/stop_wait.h"

namespace omvi::audio::pipeline {
namespace {

namespace asio = boost::asio;
using namespace core::awaitable_operators;
using capture::CaptureEvent;
using capture::CaptureSource;
using capture::FrameEvent;
using capture::SampleBlock;
using capture::recv_into;
using capture::SilenceClock;
using capture::sleep_into;
using capture::SourceEvent;
using core::Clock;

// A first-in-first-out queue of at most kPairQueueLimit chunks; a push onto a
// full queue drops the oldest. The slots keep their storage, so a steady
// stream allocates nothing here.
class ChunkQueue {
 public:
  bool empty() const { return count_ == 0; }
  std::size_t size() const { return count_; }
  void push(std::vector<float> chunk) {
    if (count_ == kPairQueueLimit) pop_into_void();
    slots_[(head_ + count_) % kPairQueueLimit] = std::move(chunk);
    ++count_;
  }
  std::vector<float> pop() {
    std::vector<float> out = std::move(slots_[head_]);
    head_ = (head_ + 1) % kPairQueueLimit;
    --count_;
    return out;
  }
  void clear() {
    while (count_ > 0) pop_into_void();
  }
  void release() {
    clear();
    for (auto& s : slots_) std::vector<float>().swap(s);
  }

 private:
  void pop_into_void() {
    slots_[head_].clear();
    head_ = (head_ + 1) % kPairQueueLimit;
    --count_;
  }
  std::array<std::vector<float>, kPairQueueLimit> slots_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
};

// A chunk-sized block of the pair: the samples, zero-padded to `length`.
SampleBlock to_block(std::vector<float> samples, std::size_t length) {
  samples.resize(length, 0.0f);
  return std::make_shared<const std::vector<float>>(std::move(samples));
}

class ProcessingLoop {
 public:
  ProcessingLoop(core::Sender<CaptureEvent> events, std::stop_token cancel, std::uint32_t sample_rate_hz,
                 std::size_t chunk_size, EchoFlag echo_flag, core::Receiver<SourceEvent> messages,
                 ProcessingLoopOptions options)
      : events_(std::move(events)), cancel_(std::move(cancel)), sample_rate_hz_(sample_rate_hz),
        chunk_size_(std::max<std::size_t>(chunk_size, 1)), echo_flag_(std::move(echo_flag)),
        messages_(std::move(messages)), clock_(options.clock ? *options.clock : core::steady_clock()),
        log_(options.log ? *options.log : core::null_log_sink(), "capture: pipeline"),
        canceller_factory_(std::move(options.canceller)), estimator_factory_(std::move(options.estimator)),
        rng_(std::random_device{}()) {
    const double period_s = static_cast<double>(chunk_size_) / static_cast<double>(std::max<std::uint32_t>(sample_rate_hz_, 1));
    period_ = std::max<Clock::duration>(
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(period_s)), Clock::duration(1));
  }

  asio::awaitable<void> run() {
    // Set-up.
    echo_on_ = echo_flag_ && echo_flag_->load(std::memory_order_acquire);
    if (echo_on_) co_await build_canceller();
    rebuild_estimator();
    next_tick_ = clock_.now() + period_;

    for (;;) {
      const bool go_on = co_await pass();
      if (!go_on) break;
    }
    release();
  }

 private:
  // One pass: the first of cancellation, a tick (only while silence is owed)
  // and a message, chosen at random among those ready. False: the loop ends.
  asio::awaitable<bool> pass() {
    for (;;) {
      const bool ticking = silence_.has_value();
      const int chosen = pick(std::array<bool, 3>{cancel_.stop_requested(), ticking && ticked_, message_.has_value()});
      if (chosen >= 0) {
        switch (chosen) {
          case 0: co_return false;
          case 1: {
            ticked_ = false;
            skip_missed_ticks();
            const bool ok = co_await catch_up_silence();
            co_return ok;
          }
          default: {
            core::RecvResult<SourceEvent> r = std::move(*message_);
            message_.reset();
            if (!r) co_return false;  // closed and empty: both supervisors ended
            const bool ok = co_await handle(std::move(*r));
            co_return ok;
          }
        }
      }
      // What a race takes stays in its slot until a pass handles it, so a
      // message that arrives together with a tick is never lost.
      if (ticking) {
        auto race = core::until_stopped(cancel_) || recv_into(messages_, message_) ||
                    sleep_into(clock_, next_tick_, cancel_, ticked_);
        co_await std::move(race);
      } else {
        auto race = core::until_stopped(cancel_) || recv_into(messages_, message_);
        co_await std::move(race);
      }
    }
  }

  template <std::size_t N>
  int pick(const std::array<bool, N>& ready) {
    return capture::pick_ready(ready, rng_);
  }

  // The ticker's next instant after a tick: the next multiple of the period
  // that lies ahead, so ticks missed meanwhile are skipped, not made up.
  void skip_missed_ticks() {
    const Clock::time_point now = clock_.now();
    next_tick_ += period_;
    if (next_tick_ <= now) next_tick_ += ((now - next_tick_) / period_ + 1) * period_;
  }

  asio::awaitable<bool> catch_up_silence() {
    const bool caught_up =
        co_await capture::fill_silence_gap(*silence_, sample_rate_hz_, chunk_size_, clock_, events_, cancel_);
    co_return caught_up;
  }

  asio::awaitable<bool> send(CaptureEvent event) {
    auto r = co_await events_.send(std::move(event), cancel_);
    co_return r.has_value();
  }

  asio::awaitable<void> build_canceller() {
    canceller_.reset();
    if (!canceller_factory_) co_return;
    std::optional<aec::EchoCanceller> built = co_await canceller_factory_();
    canceller_ = std::move(built);
    if (!canceller_) log_.warn("echo cancellation unavailable: the canceller could not be built");
  }

  void rebuild_estimator() {
    estimator_.reset();
    if (!canceller_) return;
    if (estimator_factory_) {
      estimator_.emplace(estimator_factory_(sample_rate_hz_));
    } else {
      estimator_.emplace(sync::new_sync_estimator(sample_rate_hz_));
    }
  }

  bool& live(CaptureSource s) { return s == CaptureSource::Mic ? mic_live_ : ref_live_; }
  ChunkQueue& queue(CaptureSource s) { return s == CaptureSource::Mic ? mic_queue_ : ref_queue_; }

  asio::awaitable<bool> handle(SourceEvent message) {
    // The echo switch, read once per message.
    const bool flag = echo_flag_ && echo_flag_->load(std::memory_order_acquire);
    if (flag != echo_on_) {
      echo_on_ = flag;
      if (echo_on_) {
        co_await build_canceller();
      } else {
        canceller_.reset();
      }
      rebuild_estimator();
      log_.info(std::string("echo cancellation ") + (echo_on_ ? (canceller_ ? "on" : "on, but unavailable") : "off"));
    }

    if (auto* failed = std::get_if<capture::SourceFailedEvent>(&message)) {
      const CaptureSource source = failed->source;
      live(source) = false;
      queue(source).clear();
      if (!mic_live_ && !ref_live_ && !silence_ && last_pair_) silence_ = SilenceClock{*last_pair_, 0};
      if (canceller_) canceller_->reset();
      rebuild_estimator();
      const bool sent = co_await send(CaptureEvent(std::move(*failed)));
      if (!sent) co_return false;
    } else if (auto* started = std::get_if<capture::SourceStartedEvent>(&message)) {
      if (silence_) {
        SilenceClock owed = *silence_;
        silence_.reset();
        ticked_ = false;
        const bool ok = co_await capture::fill_silence_gap(owed, sample_rate_hz_, chunk_size_, clock_, events_, cancel_);
        if (!ok) co_return false;
      }
      live(started->source) = true;
      const bool sent = co_await send(CaptureEvent(std::move(*started)));
      if (!sent) co_return false;
    } else {
      auto& chunk = std::get<capture::SourceChunkEvent>(message);
      queue(chunk.source).push(std::move(chunk.samples));
    }
    const bool paired = co_await pair_all();
    co_return paired;
  }

  // Forms and sends pairs until none can be formed.
  asio::awaitable<bool> pair_all() {
    for (;;) {
      std::vector<float> mic, ref;
      bool formed = false;
      if (!mic_live_) {
        mic_queue_.clear();
        if (!ref_live_) ref_queue_.clear();
        if (!ref_queue_.empty()) {
          ref = ref_queue_.pop();
          formed = true;
        }
      } else if (!ref_live_) {
        ref_queue_.clear();
        if (!mic_queue_.empty()) {
          mic = mic_queue_.pop();
          formed = true;
        }
      } else if (!mic_queue_.empty() && !ref_queue_.empty()) {
        mic = mic_queue_.pop();
        ref = ref_queue_.pop();
        formed = true;
      } else if (mic_queue_.empty() && ref_queue_.size() >= kPartnerWaitChunks) {
        ref = ref_queue_.pop();
        formed = true;
      } else if (ref_queue_.empty() && mic_queue_.size() >= kPartnerWaitChunks) {
        mic = mic_queue_.pop();
        formed = true;
      }
      if (!formed) co_return true;
      FrameEvent frame = process_pair(std::move(mic), std::move(ref));
      const bool sent = co_await send(CaptureEvent(std::move(frame)));
      if (!sent) co_return false;
    }
  }

  // An empty side stands for zeros; the shorter side is zero-padded.
  FrameEvent process_pair(std::vector<float> mic, std::vector<float> ref) {
    last_pair_ = clock_.now();
    const std::size_t length = std::max(mic.size(), ref.size());
    FrameEvent frame;
    frame.mic = to_block(std::move(mic), length);
    frame.speaker = to_block(std::move(ref), length);
    if (!(mic_live_ && ref_live_)) return frame;

    std::span<const float> m(*frame.mic), r(*frame.speaker);
    if (estimator_) {
      const sync::SyncFeed fed = estimator_->feed(m, r);
      if (fed.alignment_changed) {
        if (canceller_ && fed.reset_canceller) canceller_->reset();
        log_.info("alignment " + sync::to_string(estimator_->alignment()));
      }
      if (mic_aligned_.size() < length) {
        mic_aligned_.resize(length);
        ref_aligned_.resize(length);
      }
      std::span<float> ma(mic_aligned_.data(), length), ra(ref_aligned_.data(), length);
      estimator_->align(m, r, ma, ra);
      m = ma;
      r = ra;
    }
    if (canceller_) {
      std::vector<float> out(length);
      auto done = canceller_->process(m, r, out);
      if (done) {
        frame.mic_echo_cancelled = std::make_shared<const std::vector<float>>(std::move(out));
      } else if (!canceller_failure_logged_) {
        // The canceller has reset itself; the next pair runs normally.
        canceller_failure_logged_ = true;
        log_.warn("echo canceller failed a chunk: " + done.error().message);
      }
    }
    return frame;
  }

  // The order of release when the loop ends.
  void release() {
    silence_.reset();
    estimator_.reset();
    canceller_.reset();
    mic_queue_.release();
    ref_queue_.release();
    messages_.reset();
    echo_flag_.reset();
    cancel_ = {};
    events_.reset();
  }

  core::Sender<CaptureEvent> events_;
  std::stop_token cancel_;
  const std::uint32_t sample_rate_hz_;
  const std::size_t chunk_size_;
  EchoFlag echo_flag_;
  core::Receiver<SourceEvent> messages_;
  Clock& clock_;
  core::Logger log_;
  CancellerFactory canceller_factory_;
  EstimatorFactory estimator_factory_;
  std::minstd_rand rng_;

  bool echo_on_ = false;
  ChunkQueue mic_queue_;
  ChunkQueue ref_queue_;
  bool mic_live_ = false;
  bool ref_live_ = false;
  std::optional<aec::EchoCanceller> canceller_;
  std::optional<sync::SyncEstimator> estimator_;
  bool canceller_failure_logged_ = false;
  Clock::duration period_{};
  Clock::time_point next_tick_{};
  std::optional<Clock::time_point> last_pair_;
  std::optional<SilenceClock> silence_;
  std::optional<core::RecvResult<SourceEvent>> message_;
  bool ticked_ = false;
  std::vector<float> mic_aligned_;
  std::vector<float> ref_aligned_;
};

}  // namespace

asio::awaitable<void> run_processing_loop(core::Sender<CaptureEvent> events, std::stop_token cancel,
                                          std::uint32_t sample_rate_hz, std::size_t chunk_size, EchoFlag echo_flag,
                                          core::Receiver<SourceEvent> messages, ProcessingLoopOptions options) {
  ProcessingLoop loop(std::move(events), std::move(cancel), sample_rate_hz, chunk_size, std::move(echo_flag),
                      std::move(messages), std::move(options));
  co_await loop.run();
}

}  // namespace omvi::audio::pipeline
