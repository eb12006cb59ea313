#include "audio/pipeline/processing_loop.h"

#include <algorithm>
#include <array>
#include <random>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "audio/capture/block_pool.h"
#include "audio/capture/race_slots.h"
#include "audio/capture/silence_fill.h"
#include "core/wakeup.h"

namespace omvi::audio::pipeline {
namespace {

namespace asio = boost::asio;
using capture::CaptureEvent;
using capture::CaptureSource;
using capture::FrameEvent;
using capture::SampleBlock;
using capture::SilenceClock;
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

// Blocks kept for use again: the three of every frame in the consumer's
// channel, and as many again for the frames a consumer still holds.
constexpr std::size_t kPooledBlocks = 3 * 2 * kCaptureEventCapacity;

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
    messages_.set_wakeup(wake_);
    stop_ring_.emplace(cancel_, wake_);

    for (;;) {
      const bool go_on = co_await pass();
      if (!go_on) break;
    }
    release();
  }

 private:
  // One pass: the first of cancellation, a tick (only while silence is owed)
  // and a message, chosen at random among those ready. False: the loop ends.
  // When none is ready it waits on the wake-up that the message channel and
  // the stop token ring (registered once, not per pass), up to the next tick
  // while one is owed: a chunk that meets a waiting loop costs one wake-up
  // and no allocation of the wait.
  asio::awaitable<bool> pass() {
    for (;;) {
      wake_->reset();  // what rang so far is looked at below
      // A message taken stays in its slot until a pass handles it, so one
      // that arrives together with a tick is never lost.
      if (!message_) {
        core::RecvResult<SourceEvent> r = messages_.try_recv();
        if (r || r.error() == core::ChannelError::closed) message_.emplace(std::move(r));
      }
      const bool ticking = silence_.has_value();
      const bool tick_due = ticking && clock_.now() >= next_tick_;
      const int chosen = pick(std::array<bool, 3>{cancel_.stop_requested(), tick_due, message_.has_value()});
      switch (chosen) {
        case 0: co_return false;
        case 1: {
          skip_missed_ticks();
          const bool ok = co_await catch_up_silence();
          co_return ok;
        }
        case 2: {
          core::RecvResult<SourceEvent> r = std::move(*message_);
          message_.reset();
          if (!r) co_return false;  // closed and empty: both supervisors ended
          const bool ok = co_await handle(std::move(*r));
          co_return ok;
        }
        default: break;
      }
      auto wait = wake_->wait_until(clock_, ticking ? next_tick_ : Clock::time_point::max());
      co_await std::move(wait);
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

  // Hands an event to the consumer: at once while its channel has room (a
  // coroutine send starts a wait, which allocates, even when it need not
  // wait), else waiting for room. False once cancelled or the consumer is gone.
  asio::awaitable<bool> send(CaptureEvent event) {
    if (cancel_.stop_requested()) co_return false;
    core::SendResult<CaptureEvent> tried = events_.try_send(std::move(event));
    if (tried) co_return true;
    if (tried.error().error != core::ChannelError::full) co_return false;
    auto r = co_await events_.send(std::move(tried.error().value), cancel_);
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
    frame.mic = to_block(mic, length);
    frame.speaker = to_block(ref, length);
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
      std::shared_ptr<std::vector<float>> out = blocks_.take(length);
      auto done = canceller_->process(m, r, *out);
      if (done) {
        frame.mic_echo_cancelled = std::move(out);
      } else if (!canceller_failure_logged_) {
        // The canceller has reset itself; the next pair runs normally.
        canceller_failure_logged_ = true;
        log_.warn("echo canceller failed a chunk: " + done.error().message);
      }
    }
    return frame;
  }

  // A block of the pair: the samples, zero-padded to `length`.
  SampleBlock to_block(const std::vector<float>& samples, std::size_t length) {
    std::shared_ptr<std::vector<float>> block = blocks_.take(length);
    const std::size_t n = std::min(samples.size(), length);
    std::copy_n(samples.begin(), n, block->begin());
    std::fill(block->begin() + static_cast<std::ptrdiff_t>(n), block->end(), 0.0f);
    return block;
  }

  // The order of release when the loop ends.
  void release() {
    stop_ring_.reset();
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
  std::shared_ptr<core::Wakeup> wake_ = std::make_shared<core::Wakeup>();
  std::optional<core::StopRing> stop_ring_;
  std::vector<float> mic_aligned_;
  std::vector<float> ref_aligned_;
  capture::BlockPool blocks_{kPooledBlocks};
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
