#include "audio/tap/system_audio_tap.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include "audio/common/spsc_ring.h"
#include "audio/dsp/sinc_resampler.h"
#include "audio/tap/monitor_ring.h"

namespace omvi::audio::tap {

void TapStatus::set_error(std::string text) {
  std::lock_guard lock(mutex_);
  last_error_ = std::move(text);
}

std::optional<std::string> TapStatus::error() const {
  std::lock_guard lock(mutex_);
  return last_error_;
}

namespace {

// How much audio one ducking compensation covers: one delivery (10 ms).
constexpr std::size_t kGainPiece = kTapRateHz / 100;

// What the subscription tells the tap thread; written on the server's thread.
struct Changes {
  std::atomic<bool> streams{false};
  std::atomic<bool> server_lost{false};
};

// The recording of one other program's stream.
struct Monitor {
  std::uint32_t index = device::kInvalidIndex;
  std::uint32_t sink_index = device::kInvalidIndex;
  std::shared_ptr<MonitorRing> ring;
  std::shared_ptr<std::atomic<bool>> failed;
  std::size_t take = 0;  // samples this wake reads
  core::Clock::time_point last_seen{};  // when its ring last held samples
  std::unique_ptr<device::RecordStream> stream;  // last: closed first
};

class TapLoop {
 public:
  TapLoop(TapSources sources, core::Sender<TapChunk> chunks, std::shared_ptr<std::atomic<bool>> stop,
          std::shared_ptr<TapStatus> status, core::LogSink& log)
      : src_(std::move(sources)),
        clock_(*src_.clock),
        chunks_(std::move(chunks)),
        stop_(std::move(stop)),
        status_(std::move(status)),
        log_(log, "tap"),
        own_pid_(src_.own_pid > 0 ? src_.own_pid : static_cast<int>(::getpid())),
        resampler_(kTapRateHz, common::kStreamSampleRateHz),
        marks_(kTapRateHz) {
    block_.reserve(kTapRateHz);
    scratch_.resize(kTapRateHz);
    resampled_.reserve(kTapRateHz);
  }

  void run(core::OneShotSender<TapStart> started) {
    if (auto ok = open(); !ok) {
      status_->set_error(ok.error());
      started.send(unexpected(ok.error()));
      return;
    }
    if (!started.send(std::monostate{})) return;  // nobody waits any more
    last_data_ = clock_.now();

    std::optional<std::string> failure;
    while (!stop_->load(std::memory_order_acquire)) {
      clock_.sleep_for(kTapWake);
      if (changes_->server_lost.load()) {
        failure = "System audio capture stopped.";
        break;
      }
      bool any_failed = false;
      for (const auto& m : monitors_) any_failed |= m.second.failed->load(std::memory_order_acquire);
      const bool retry = reopen_at_ && clock_.now() >= *reopen_at_;
      if (changes_->streams.exchange(false) || any_failed || retry) {
        if (auto ok = reconcile(); !ok) {
          failure = "System audio capture stopped.";
          log_.warn(ok.error());
          break;
        }
      }
      if (!wake()) break;  // the consumer is gone
    }
    subscription_.reset();
    monitors_.clear();
    if (failure) {
      log_.warn(*failure);
      status_->set_error(*failure);
    }
  }

 private:
  Result<std::monostate, std::string> open() {
    changes_ = std::make_shared<Changes>();
    auto sub = src_.audio->subscribe([changes = changes_](const device::AudioEvent& e) {
      if (e.facility == device::AudioFacility::sink_input) changes->streams.store(true);
      if (e.facility == device::AudioFacility::server && e.change == device::AudioChange::removed)
        changes->server_lost.store(true);
    });
    if (!sub) return unexpected("process loopback: " + sub.error().message);
    subscription_ = std::move(*sub);
    auto inputs = src_.audio->sink_inputs();
    if (!inputs) return unexpected("process loopback: " + inputs.error().message);
    std::optional<std::string> first_error;
    const std::size_t opened = sync(*inputs, first_error);
    if (opened == 0 && first_error) return unexpected("process loopback: " + *first_error);
    return std::monostate{};
  }

  Result<std::monostate, std::string> reconcile() {
    auto inputs = src_.audio->sink_inputs();
    if (!inputs) return unexpected(inputs.error().message);
    std::optional<std::string> first_error;
    sync(*inputs, first_error);
    return std::monostate{};
  }

  // Omvi's own process tree: its streams are never heard.
  std::set<int> own_tree() const {
    std::set<int> tree{own_pid_};
    if (src_.processes)
      for (int pid : src_.processes->descendants(own_pid_)) tree.insert(pid);
    return tree;
  }

  // Opens a recording for every stream that passes the filter and has none
  // (or whose recording failed or whose sink changed); closes the others.
  // Returns the number of recordings open.
  std::size_t sync(const std::vector<device::SinkInputInfo>& inputs, std::optional<std::string>& first_error) {
    const auto own = own_tree();
    std::set<std::uint32_t> wanted;
    for (const auto& in : inputs) {
      const auto pid = in.process_id();
      if (pid && own.count(*pid)) continue;
      wanted.insert(in.index);
      auto it = monitors_.find(in.index);
      if (it != monitors_.end() && !it->second.failed->load() && it->second.sink_index == in.sink_index) continue;
      if (it != monitors_.end()) {
        // The server ended its recording (the stream moved, or it failed):
        // what the stream plays until the new one runs is not heard.
        monitors_.erase(it);
        status_->discontinuities.fetch_add(1, std::memory_order_relaxed);
      }
      auto m = open_monitor(in);
      if (!m) {
        if (!first_error) first_error = m.error();
        continue;
      }
      monitors_.emplace(in.index, std::move(*m));
    }
    // A stream whose recording could not be opened (a time-out on a busy
    // machine) is tried again a little later, not only on the next change.
    reopen_at_.reset();
    if (first_error) reopen_at_ = clock_.now() + kTapReopenAfter;
    for (auto it = monitors_.begin(); it != monitors_.end();) {
      if (!wanted.count(it->first)) {
        it = monitors_.erase(it);
      } else {
        ++it;
      }
    }
    return monitors_.size();
  }

  Result<Monitor, std::string> open_monitor(const device::SinkInputInfo& in) {
    Monitor m;
    m.index = in.index;
    m.sink_index = in.sink_index;
    m.ring = std::make_shared<MonitorRing>(kTapRingSamples, kTapRingDeliveries);
    m.failed = std::make_shared<std::atomic<bool>>(false);
    m.last_seen = clock_.now();
    device::RecordStreamConfig config;
    config.sample_rate_hz = kTapRateHz;
    config.num_channels = 2;
    config.fragment_ms = 10;
    config.dont_move = true;
    config.monitor_sink_input = in.index;
    config.stream_name = "Omvi system audio";
    device::RecordCallbacks cb;
    // Stamped with the tap's clock, which the ducking gains share.
    cb.on_data = [ring = m.ring, status = status_, clock = &clock_](std::span<const float> x) {
      const std::size_t refused = ring->write_stereo(x, clock->now());
      if (refused > 0) status->skipped_frames.fetch_add(refused, std::memory_order_relaxed);
    };
    cb.on_hole = [status = status_](std::size_t) { status->discontinuities.fetch_add(1, std::memory_order_relaxed); };
    cb.on_error = [failed = m.failed] { failed->store(true, std::memory_order_release); };
    auto stream = src_.audio->open_record(config, std::move(cb));
    if (!stream) return unexpected(stream.error().message);
    m.stream = std::move(*stream);
    return m;
  }

  // The samples ready in a stream's ring. What it drops after an overflow is
  // lost like what it refused (`dropped` says so); the stream then counts as
  // delivering, so that the tap goes on with what comes next instead of
  // filling the stall with zeros.
  std::size_t ready(Monitor& m, bool& dropped) {
    const auto before = m.ring->dropped();
    const std::size_t n = m.ring->ready();
    dropped = m.ring->dropped() != before;
    if (dropped) status_->skipped_frames.fetch_add(m.ring->dropped() - before, std::memory_order_relaxed);
    return n;
  }

  // A round trip to the server. Its answer comes after every delivery the
  // server sent before it, so audio that was waiting in a starved connection
  // is in the rings once this returns (or has timed out).
  void flush_connection() { (void)src_.audio->server_info(); }

  // One wake: mix, gap rule, marks, resampling and chunks. False when the
  // consumer has gone.
  bool wake() {
    const auto now = clock_.now();
    // The block is as long as the shortest backlog among the streams that
    // deliver, so that each stream's samples stay contiguous (padding a short
    // one with zeros would tear holes into its sound). A stream that has
    // delivered nothing for kTapStreamWait no longer holds the others back.
    // A backlog is read whole, however long the tap or its connection was
    // held up: that audio is late, not missing.
    std::size_t len = SIZE_MAX;
    bool pending = false;
    for (auto& [index, m] : monitors_) {
      bool dropped = false;
      const std::size_t avail = ready(m, dropped);
      if (avail > 0 || dropped) {
        m.last_seen = now;
        pending = true;
      }
      m.take = 0;
      if (avail > 0 || now - m.last_seen < kTapStreamWait) len = std::min(len, avail);
    }
    if (len == SIZE_MAX) len = 0;
    if (len == 0 && pending) {
      // A delivering stream is waited for; this is not a gap.
      last_data_ = now;
      return true;
    }
    for (auto& [index, m] : monitors_) {
      bool dropped = false;
      const std::size_t avail = ready(m, dropped);
      // A stream further ahead of the block than kTapSkewCap (its device runs
      // faster than the others') loses its oldest excess, counted.
      if (avail > len + kTapSkewCap) {
        const std::size_t excess = avail - len - kTapSkewCap;
        m.ring->skip(excess);
        status_->skipped_frames.fetch_add(excess, std::memory_order_relaxed);
      }
      m.take = std::min(len, avail);
    }
    block_.assign(len, 0.f);
    for (auto& [index, m] : monitors_) {
      // The gain in force when the server delivered it, however late this is:
      // a delivery at a time, since a stretch across a gain change gets the
      // smaller factor (a backlog read whole would dip all of it).
      for (std::size_t done = 0; done < m.take;) {
        const std::size_t piece = std::min(m.take - done, kGainPiece);
        const auto got = m.ring->read(std::span<float>(scratch_.data(), piece));
        if (got.samples == 0) break;
        const float gain =
            src_.duck_gains ? src_.duck_gains->compensation(index, got.first_delivered, got.last_delivered) : 1.f;
        for (std::size_t i = 0; i < got.samples; ++i) block_[done + i] += gain * scratch_[i];
        done += got.samples;
      }
    }

    bool real = true;
    if (len > 0) {
      last_data_ = now;
      flushed_ = false;
    } else {
      const auto elapsed = now - last_data_;
      if (elapsed <= kTapGapAfter) return true;
      if (!monitors_.empty() && !flushed_) {
        // Streams are open but nothing came: before calling it silence, make
        // sure the audio is not just held up in the connection (a starved
        // connection thread delivers a stall's audio at once, later). Once per
        // gap; the next wake reads what the round trip brought in.
        flushed_ = true;
        flush_connection();
        return true;
      }
      const auto zeros = static_cast<std::size_t>(std::chrono::duration<double>(elapsed).count() * kTapRateHz);
      last_data_ = now;
      if (zeros == 0) return true;
      block_.assign(std::min<std::size_t>(zeros, kTapRateHz), 0.f);
      real = false;
    }

    // Marks: the block stands for n / 2 output samples, odd counts rounded up
    // and down in turn.
    const std::size_t n = block_.size();
    std::size_t outputs = n / 2;
    if (n % 2 == 1) {
      if (!parity_) ++outputs;
      parity_ = !parity_;
    }
    for (std::size_t i = 0; i < outputs; ++i) marks_.push(real ? 1 : 0);

    resampled_.clear();
    resampler_.push(block_, resampled_);
    for (float x : resampled_) {
      std::uint8_t mark = 0;
      marks_.pop(mark);
      chunk_.samples[fill_++] = x;
      chunk_.real += mark;
      if (fill_ == common::kChunkSamples) {
        chunk_.captured_at = now;
        auto sent = chunks_.try_send(chunk_);
        if (!sent) {
          if (sent.error().error == core::ChannelError::closed) return false;
          status_->dropped_samples.fetch_add(chunk_.real, std::memory_order_relaxed);
        }
        fill_ = 0;
        chunk_.real = 0;
      }
    }
    return true;
  }

  TapSources src_;
  core::Clock& clock_;
  core::Sender<TapChunk> chunks_;
  std::shared_ptr<std::atomic<bool>> stop_;
  std::shared_ptr<TapStatus> status_;
  core::Logger log_;
  const int own_pid_;

  std::shared_ptr<Changes> changes_;
  std::unique_ptr<device::Subscription> subscription_;
  std::map<std::uint32_t, Monitor> monitors_;

  dsp::SincResampler resampler_;
  common::SpscRing<std::uint8_t> marks_;
  bool parity_ = false;
  std::vector<float> block_;
  std::vector<float> scratch_;
  std::vector<float> resampled_;
  TapChunk chunk_;
  std::size_t fill_ = 0;
  core::Clock::time_point last_data_{};
  bool flushed_ = false;  // the connection was flushed in the current gap
  std::optional<core::Clock::time_point> reopen_at_;  // when to try failed opens again
};

}  // namespace

void system_audio_capture_loop(TapSources sources, core::OneShotSender<TapStart> started,
                               core::Sender<TapChunk> chunks, std::shared_ptr<std::atomic<bool>> stop,
                               std::shared_ptr<TapStatus> status, core::LogSink& log) {
  TapLoop loop(std::move(sources), std::move(chunks), std::move(stop), std::move(status), log);
  loop.run(std::move(started));
}

SystemAudioTap::~SystemAudioTap() {
  if (stop_) stop_->store(true, std::memory_order_release);
  if (thread_.joinable()) thread_.join();
}

Result<SystemAudioTap, std::string> start_system_audio_tap(TapSources sources, core::Sender<TapChunk> chunks,
                                                           std::shared_ptr<TapStatus> status, core::LogSink& log) {
  if (!sources.clock) sources.clock = &core::steady_clock();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto [started_tx, started_rx] = core::make_oneshot<TapStart>();
  core::NamedThread thread(
      "omvi-tap",
      [sources = std::move(sources), started = std::move(started_tx), chunks = std::move(chunks), stop, status,
       &log](std::stop_token) mutable {
        system_audio_capture_loop(std::move(sources), std::move(started), std::move(chunks), stop, status, log);
      },
      log);
  SystemAudioTap tap(stop, std::move(thread));
  auto result = started_rx.recv_for(kTapStartTimeout);
  if (!result || !*result) {
    stop->store(true);
    if (result && !*result) return unexpected(std::move(*result).error());
    return unexpected(std::string("system audio didn't start"));
  }
  return tap;
}

}  // namespace omvi::audio::tap
