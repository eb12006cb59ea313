/*
 * Runs the output thread that moves speech from a message channel through the voice path into a
 * ring, which a device callback empties through the mixer. The starter creates the channel, the
 * shared state and the loop, then waits for a one-shot report that the first stream opened. After
 * that each pass follows the default device, takes messages, refills the ring and publishes state.
 * The ring has one writer, the loop, and one reader, the callback; the loop reads it itself only
 * after detaching it from the mixer during a device change. Stopping joins the thread before the
 * sender is released.
 */
#include "audio/playback/playback_engine.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "audio/common/stream_format.h"
#include "audio/dsp/sinc_resampler.h"
#include "audio/playback/output_mixer.h"

namespace omvi::audio::playback {

namespace {

using StartResult = Result<std::monostate, std::string>;

// One running output stream and what its device callback reads. The stream is
// declared last so that it is closed (no callback runs any more) before the
// mixer and the ring go.
struct OutputStream {
  std::shared_ptr<VoiceRing> ring;  // the output thread writes; the callback reads through the mixer
  std::shared_ptr<OutputMixer> mixer;
  std::shared_ptr<std::atomic<bool>> failed;
  std::string device_id;
  std::uint32_t rate = 0;
  std::uint32_t channels = 0;
  std::unique_ptr<device::PlaybackStream> stream;
};

// Opens a stream on the current default sink, at the sink's own rate. The caller enables the mixer
// afterwards, which lets a replacement stream receive its leftover samples first. Nothing outside
// the returned object changes on failure, so a running stream can be kept while this is tried.
Result<std::unique_ptr<OutputStream>, std::string> open_output_stream(device::AudioSystem& audio,
                                                                      PlaybackShared& shared) {
  auto info = audio.server_info();
  if (!info) return unexpected(info.error().message);
  if (info->default_sink_name.empty()) return unexpected(std::string("no audio output"));
  auto sink = audio.sink_by_name(info->default_sink_name);
  if (!sink) {
    // A sink that vanished between the two queries is reported like having no default at all;
    // other errors keep the server's text.
    if (sink.error().kind == device::DeviceErrorKind::not_found) return unexpected(std::string("no audio output"));
    return unexpected(sink.error().message);
  }

  auto out = std::make_unique<OutputStream>();
  out->rate = sink->sample_rate_hz;
  out->channels = std::max<std::uint32_t>(sink->num_channels, 1);
  out->device_id = sink->name;
  out->ring = std::make_shared<VoiceRing>(out->rate);  // one second
  out->mixer = std::make_shared<OutputMixer>(shared, out->ring, out->channels, out->rate);
  out->failed = std::make_shared<std::atomic<bool>>(false);

  device::PlaybackStreamConfig config;
  config.device = sink->name;
  config.sample_rate_hz = out->rate;
  config.num_channels = out->channels;
  config.latency_ms = kOutputLatencyMs;
  config.dont_move = true;
  config.stream_name = "Omvi translation";
  device::PlaybackCallbacks callbacks;
  // The callback shares ownership of the mixer rather than pointing into OutputStream, whose
  // address it therefore never needs.
  callbacks.on_need = [mixer = out->mixer](std::span<float> buffer, std::chrono::microseconds delay) {
    mixer->mix(buffer, delay);
  };
  callbacks.on_error = [failed = out->failed] { failed->store(true, std::memory_order_release); };
  auto stream = audio.open_playback(config, std::move(callbacks));
  if (!stream) return unexpected(stream.error().message);
  out->stream = std::move(*stream);
  return out;
}

// The state of the playback thread. Once run has opened the first stream, out_ stays set until
// shutdown, because a replacement is opened completely before the old stream is given up; the
// helpers rely on this and use out_ without checking it.
class OutputLoop {
 public:
  OutputLoop(std::shared_ptr<device::AudioSystem> audio, std::shared_ptr<PlaybackShared> shared,
             core::Receiver<PlaybackMessage> rx, std::optional<core::Sender<PlaybackState>> state_tx,
             core::LogSink& log)
      : audio_(std::move(audio)),
        shared_(std::move(shared)),
        clock_(shared_->clock),
        rx_(std::move(rx)),
        state_tx_(std::move(state_tx)),
        log_(log, "playback"),
        voice_(clock_) {}

  void run(core::OneShotSender<StartResult> started, std::stop_token stop) {
    // The server tells when its default or its sinks change; asking it on every
    // check would stall the fill (a round trip can outlast the 100 ms queued).
    auto sub = audio_->subscribe([changed = devices_changed_](const device::AudioEvent& e) {
      if (e.facility == device::AudioFacility::server || e.facility == device::AudioFacility::sink)
        changed->store(true, std::memory_order_release);
    });
    // A failed subscription is not an error: subscription_ stays null and follow_device polls
    // instead.
    if (sub) subscription_ = std::move(*sub);
    auto opened = open_output_stream(*audio_, *shared_);
    if (!opened) {
      started.send(unexpected(std::move(opened).error()));
      return;
    }
    out_ = std::move(*opened);
    {
      auto lock = out_->mixer->lock_state();
      out_->mixer->set_enabled(true);
    }
    // Stored before the start is reported, so a caller that has received the success finds the
    // deadline already set.
    shared_->alive_until_ms.store(shared_->ms_now() + kAliveAheadMs);
    started.send(std::monostate{});
    voice_.set_device_rate(out_->rate);
    last_check_ = clock_.now();

    // Either flag ends the loop; the stop token is also handed to the sleep.
    while (!shared_->stop.load(std::memory_order_acquire) && !stop.stop_requested()) {
      pass();
      clock_.sleep_for(kPlaybackPass, stop);
    }
    // Stop: the streams first (no callback afterwards), then the rest.
    subscription_.reset();
    retiring_.reset();
    out_.reset();
    state_tx_.reset();
  }

 private:
  // Speech still waiting in the ring, in seconds at the device rate: 4800 samples at 48000 Hz give
  // 0.1.
  double device_seconds() const {
    return static_cast<double>(out_->ring->size()) / static_cast<double>(out_->rate);
  }
  void pass() {
    // The device comes first because it may replace out_, and everything below must measure and
    // fill the current ring.
    follow_device();
    const std::int64_t taken = take_messages();
    if (shared_->muted->load(std::memory_order_relaxed)) {
      // Messages were taken before this, so audio that arrives while muted is discarded instead of
      // piling up for later.
      flush();
    } else {
      voice_.intake(device_seconds());
      voice_.decide(device_seconds());
      voice_.fill(*out_->ring);
    }
    publish();
    // Rounds up, so a single sample left at 48000 Hz still counts as one at 24000 Hz: (24000 +
    // 47999) / 48000 is 1. The 64-bit product cannot overflow for a ring of this size.
    const std::uint64_t ring_24k =
        (static_cast<std::uint64_t>(out_->ring->size()) * kVoiceRate + out_->rate - 1) / out_->rate;
    shared_->queued_24k.store(static_cast<std::uint32_t>(std::min<std::uint64_t>(
                                  ring_24k + voice_.queued_samples(), UINT32_MAX)),
                              std::memory_order_relaxed);
    // The count drops only at the end of the pass, after queued_24k has taken the new chunks into
    // account.
    if (taken > 0) shared_->in_flight.fetch_sub(taken, std::memory_order_relaxed);
  }

  // ---------------------------------------------------------------- messages

  std::int64_t take_messages() {
    // Counts audio messages alone, because send_audio raises in_flight for those and control
    // messages do not touch it.
    std::int64_t audio = 0;
    while (true) {
      auto msg = rx_.try_recv();
      if (!msg) break;
      std::visit(
          [&](auto& m) {
            using M = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<M, PlaybackAudio>) {
              ++audio;
              voice_.take(std::move(m.samples), m.sent_at);
            } else if constexpr (std::is_same_v<M, PlaybackPlayAll>) {
              voice_.gate().set_play_all();
            } else if constexpr (std::is_same_v<M, PlaybackFlush>) {
              // Messages are handled in order, so audio sent before the flush is dropped and audio
              // sent after it survives. The acknowledgement goes out once the buffers have been
              // cleared.
              flush();
              m.ack.send(std::monostate{});
            } else {
              voice_.gate().on_signal(m.value);
              // Publishing here as well as at the end of the pass lets a short change show even if
              // another signal in the same batch reverses it.
              publish();
            }
          },
          *msg);
    }
    return audio;
  }

  // Sends only differences from the last published pair. The first comparison is against false and
  // false, so a start in that state sends nothing.
  void publish() {
    const PlaybackState now{voice_.gate().weak(), voice_.gate().holding_or_waiting()};
    if (now == published_) return;
    published_ = now;
    if (state_tx_) (void)state_tx_->try_send(now);
  }

  // ---------------------------------------------------------------- flush

  void flush() {
    // Empties the voice path, then the ring and the mixer's level tracking under one lock, so that
    // the callback cannot combine old samples with a reset envelope. The shared speech indicators
    // are cleared last.
    voice_.reset();
    {
      auto lock = out_->mixer->lock_state();
      out_->ring->discard_all();
      out_->mixer->state().envelope = 0.f;
      out_->mixer->state().hold = 0;
    }
    shared_->speaking_until_ms.store(0, std::memory_order_relaxed);
    shared_->last_audible_ms.store(0, std::memory_order_relaxed);
    shared_->level.store(0.f, std::memory_order_relaxed);
  }

  // ---------------------------------------------------------------- device following

  void follow_device() {
    const auto now = clock_.now();
    if (retiring_ && now >= retire_at_) retiring_.reset();
    // After a failed open nothing else is checked until the retry time. Once it has passed,
    // retry_at_ still holds a value and forces a rebuild without asking for the default first.
    if (retry_at_ && now < *retry_at_) return;
    bool rebuild = out_->failed->load(std::memory_order_acquire) || retry_at_.has_value();
    // The flag limits the warning to one per failed stream, although the failure is seen again on
    // each retry; a successful rebuild clears it.
    if (out_->failed->load(std::memory_order_acquire) && !failure_logged_) {
      log_.warn("the output stream on " + out_->device_id + " failed");
      failure_logged_ = true;
    }
    if (!rebuild) {
      // With the subscription, only a change the server announced is checked;
      // without it, the default is polled.
      if (subscription_) {
        // The flag is cleared before the server is asked, so a change announced during the query
        // sets it again and is checked on the next pass.
        if (!devices_changed_->exchange(false, std::memory_order_acq_rel)) return;
      } else {
        const auto interval = shared_->passthrough_enabled.load(std::memory_order_relaxed)
                                  ? core::Clock::duration(kPassthroughDeviceCheckInterval)
                                  : core::Clock::duration(kDeviceCheckInterval);
        if (now - last_check_ < interval) return;
      }
      auto info = audio_->server_info();
      // A failed query also leads to a rebuild, whose own open then decides whether output is
      // available.
      rebuild = !info || info->default_sink_name != out_->device_id;
      if (!rebuild) {
        last_check_ = now;
        return;
      }
    }
    rebuild_stream(now);
  }

  // Swaps streams in a fixed order: open the new one, silence the old one, move the unplayed
  // samples, enable the new one, then retire or close the old one. If opening fails, the old
  // stream stays in place and a retry is scheduled.
  void rebuild_stream(core::Clock::time_point now) {
    auto opened = open_output_stream(*audio_, *shared_);
    if (!opened) {
      log_.warn(opened.error());
      shared_->no_output.store(true, std::memory_order_relaxed);
      retry_at_ = now + kDeviceRetryInterval;
      return;
    }
    shared_->no_output.store(false, std::memory_order_relaxed);
    std::unique_ptr<OutputStream> next = std::move(*opened);

    // The old callback outputs silence from here on, so no sample is played twice.
    {
      auto lock = out_->mixer->lock_state();
      // Detaching the ring under the lock ends the callback's role as its reader. Only then may
      // this thread read the ring below, since it allows a single consumer.
      out_->mixer->state().ring.reset();
      out_->mixer->set_enabled(false);
    }
    std::vector<float> leftovers;
    if (shared_->muted->load(std::memory_order_relaxed)) {
      out_->ring->discard_all();
      voice_.reset_converter();
    } else {
      leftovers.resize(out_->ring->size());
      // The second resize trims the vector to the number of samples actually read.
      leftovers.resize(out_->ring->read(leftovers));
    }
    if (next->rate != out_->rate) {
      // The converter is drained before it learns the new rate, so its remainder is still at the
      // old rate and can be resampled together with the ring's samples.
      voice_.drain_converter(leftovers);
      voice_.set_device_rate(next->rate);
      if (!leftovers.empty()) {
        dsp::SincResampler convert(out_->rate, next->rate);
        std::vector<float> moved;
        // Space for the scaled length plus some slack: 4800 samples from 48000 to 44100 Hz reserve
        // 4410 + 64.
        moved.reserve(leftovers.size() * next->rate / out_->rate + 64);
        convert.push(leftovers, moved);
        convert.drain(moved);
        leftovers = std::move(moved);
      }
    }
    // Written before the mixer is enabled and before the next fill, so the old samples play ahead
    // of newer speech.
    next->ring->write(leftovers);
    {
      auto lock = next->mixer->lock_state();
      next->mixer->set_enabled(true);
    }
    retry_at_.reset();
    last_check_ = now;
    // A stream that still runs keeps playing what the server already holds of
    // it (silence after that) for a moment, so that nothing is cut off.
    if (out_->failed->load(std::memory_order_acquire)) {
      retiring_.reset();
    } else {
      // Assigning here closes any stream still retiring from an earlier change, so at most one
      // lingers.
      retiring_ = std::move(out_);
      retire_at_ = now + kRetiringStreamGrace;
    }
    failure_logged_ = false;
    out_ = std::move(next);
    log_.info("playing on " + out_->device_id + " at " + std::to_string(out_->rate) + " Hz");
  }

  std::shared_ptr<device::AudioSystem> audio_;
  std::shared_ptr<PlaybackShared> shared_;
  // Bound through shared_ and passed on to voice_, so the three must stay declared in this order.
  core::Clock& clock_;
  core::Receiver<PlaybackMessage> rx_;
  std::optional<core::Sender<PlaybackState>> state_tx_;
  core::Logger log_;

  VoicePath voice_;
  PlaybackState published_;

  // Shared with the subscription's callback, which sets it while the loop clears it.
  std::shared_ptr<std::atomic<bool>> devices_changed_ = std::make_shared<std::atomic<bool>>(false);
  std::unique_ptr<device::Subscription> subscription_;
  std::unique_ptr<OutputStream> out_;
  std::unique_ptr<OutputStream> retiring_;  // the previous stream, playing out the server's buffer
  core::Clock::time_point retire_at_{};
  core::Clock::time_point last_check_{};
  std::optional<core::Clock::time_point> retry_at_;
  bool failure_logged_ = false;
};

}  // namespace

// ---------------------------------------------------------------- the handle

PlaybackHandle::PlaybackHandle(core::Sender<PlaybackMessage> sender, std::shared_ptr<PlaybackShared> shared,
                               core::NamedThread thread)
    : sender_(std::move(sender)), shared_(std::move(shared)), thread_(std::move(thread)) {}

PlaybackHandle::~PlaybackHandle() { stop(); }

// Does nothing on a moved-from handle, whose shared_ is null. The stop request goes through both
// the shared flag and the thread's token, and the join ensures the loop has ended before the
// sender goes.
void PlaybackHandle::stop() {
  if (!shared_) return;
  shared_->stop.store(true, std::memory_order_release);
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
  sender_.reset();
}

bool PlaybackHandle::send(PlaybackMessage message) { return sender_ && sender_.try_send(std::move(message)).has_value(); }

bool PlaybackHandle::send_audio(std::vector<float> samples) {
  // Counted before sending, because the loop could otherwise receive the chunk and subtract it
  // before it was added.
  shared_->in_flight.fetch_add(1, std::memory_order_relaxed);
  if (send(PlaybackAudio{std::move(samples), shared_->clock.now()})) return true;
  shared_->in_flight.fetch_sub(1, std::memory_order_relaxed);
  return false;
}

// Builds the channel, shared state and thread, then blocks until run reports. The received value
// has two layers: the outer one is missing when no report came in time, the inner one carries the
// error from opening the stream.
Result<PlaybackHandle, std::string> start_playback(std::shared_ptr<device::AudioSystem> audio, core::Clock& clock,
                                                   std::shared_ptr<std::atomic<bool>> muted,
                                                   std::shared_ptr<std::atomic<std::uint8_t>> voices_volume,
                                                   std::optional<core::Sender<PlaybackState>> state_sender,
                                                   core::LogSink& log) {
  auto [tx, rx] = core::make_unbounded_channel<PlaybackMessage>();
  auto [started_tx, started_rx] = core::make_oneshot<StartResult>();
  auto shared = std::make_shared<PlaybackShared>(clock, std::move(muted), std::move(voices_volume));
  auto loop = std::make_shared<OutputLoop>(std::move(audio), shared, std::move(rx), std::move(state_sender), log);
  core::NamedThread thread(
      "omvi-playback",
      [loop, started = std::move(started_tx)](std::stop_token stop) mutable { loop->run(std::move(started), stop); },
      log);
  // Created before the wait so that both error returns destroy it, which stops and joins the
  // thread.
  PlaybackHandle handle(std::move(tx), shared, std::move(thread));
  auto result = started_rx.recv_for(kPlaybackStartTimeout);
  if (!result) return unexpected(std::string("audio output didn't start"));
  if (!*result) return unexpected(std::move(*result).error());
  return handle;
}

}  // namespace omvi::audio::playback
