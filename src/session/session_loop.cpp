#include "session/session_loop.h"

#include <algorithm>
#include <cmath>
#include <random>
#include <span>
#include <unordered_map>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "audio/common/level_scale.h"
#include "audio/common/stream_format.h"
#include "core/async_sleep.h"
#include "session/session_analytics.h"
#include "translation/translation_link.h"

namespace omvi::session {
namespace {

namespace asio = boost::asio;
namespace ev = translation::translation_event;
using audio::common::kChunkSamples;
using audio::ducking::DuckCommand;
using audio::ducking::DuckOff;
using audio::ducking::DuckOn;
using audio::playback::PlaybackState;
using translation::TranslationEvent;

constexpr std::uint8_t kSignalResumed = 4;
constexpr int kNumBranches = 7;
enum Branch { kStop = 0, kPause, kDuck, kGap, kCapture, kPlayback, kEvent };

float level_of(float rms) { return audio::common::level_of_rms(rms); }

// to_frame_sample, without branches so that a block's loop vectorises.
inline std::int16_t frame_sample(float x) {
  const float v = x == x ? x : 0.0f;  // not a number: 0
  return static_cast<std::int16_t>(std::min(std::max(v, -1.0f), 1.0f) * 32767.0f);
}

// frame_sample over a block, eight samples at a time where SSE2 is there.
void frame_samples(std::span<const float> in, std::int16_t* out) {
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128 low = _mm_set1_ps(-1.0f);
  const __m128 high = _mm_set1_ps(1.0f);
  const __m128 scale = _mm_set1_ps(32767.0f);
  const auto four = [&](const float* p) {
    __m128 v = _mm_loadu_ps(p);
    v = _mm_and_ps(v, _mm_cmpord_ps(v, v));  // not a number: 0
    v = _mm_min_ps(_mm_max_ps(v, low), high);
    return _mm_cvttps_epi32(_mm_mul_ps(v, scale));  // truncated toward zero
  };
  for (; i + 8 <= in.size(); i += 8) {
    const __m128i packed = _mm_packs_epi32(four(in.data() + i), four(in.data() + i + 4));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), packed);
  }
#endif
  for (; i < in.size(); ++i) out[i] = frame_sample(in[i]);
}

struct DuckHandle {
  core::Sender<DuckCommand> commands;
  std::optional<core::NamedThread> thread;  // none: the thread could not be made
  DuckCommand last = DuckOff{};
};

class Loop {
 public:
  Loop(std::shared_ptr<const SessionServices> services, SessionLoopInputs inputs)
      : services_(std::move(services)),
        in_(std::move(inputs)),
        clock_(*services_->clock),
        rng_(std::random_device{}()) {}

  // Each turn handles the first ready source, starting at a random one. What
  // needs no wait (a chunk, a tick, a network state, most events) is handled
  // in place, so a loop that has fallen behind drains its queues without
  // suspending or allocating per item. When none is ready it waits on the
  // wake-up every source rings (registered once, not per turn) up to the
  // next tick.
  asio::awaitable<void> run() {
    start();
    for (;;) {
      wake_->reset();  // what rang so far is looked at below
      const int branch = ready_branch();
      if (branch < 0) {
        auto wait = wake_->wait_until(clock_, next_deadline());
        co_await std::move(wait);
        continue;
      }
      if (handle_at_once(branch)) continue;
      if (co_await handle(branch)) co_return;
    }
  }

 private:
  // ---- start

  translation::TranslationLink open_link() {
    auto params = translation::clone_translation_params(in_.params);
    if (services_->start_link) return services_->start_link(std::move(params));
    translation::TranslationTaskOptions options;
    options.clock = &clock_;
    return translation::start_translation_task(*services_->runtime, std::move(params), std::move(options));
  }

  // A new link whose events ring the wake-up.
  void replace_link() {
    link_.emplace(open_link());
    link_->events.set_wakeup(wake_);
  }

  void start() {
    replace_link();
    in_.stop.set_wakeup(wake_);
    in_.pause.set_wakeup(wake_);
    if (in_.playback_state) in_.playback_state.set_wakeup(wake_);
    if (in_.capture) set_capture_wakeup(*in_.capture, wake_);
    const std::string& kind = in_.options.kind;
    is_me_ = kind == "me";
    cursor_.is_me = is_me_;
    speaker_ = is_me_ ? "you" : "them";
    source_language_ = in_.params.source_language.value_or("auto");
    target_language_ = in_.params.target_language;
    target_name_ = in_.options.target_name.value_or(in_.params.target_language);
    started_at_ = clock_.now();
    last_levels_at_ = started_at_;
    analytics_ = make_session_analytics(in_.params.test, kind, in_.params.source_language, target_language_,
                                        started_at_);
    track(kTranslationStarted, core::Json::object());
    if (in_.capture && std::holds_alternative<TapCapture>(*in_.capture)) {
      auto [tx, rx] = core::make_unbounded_channel<DuckCommand>();
      DuckHandle duck{std::move(tx), std::nullopt, DuckOff{}};
      if (services_->start_duck) duck.thread = services_->start_duck(std::move(rx));
      duck_.emplace(std::move(duck));
    }
    next_duck_ = started_at_;
    next_gap_ = started_at_;
  }

  void track(const char* event, const core::Json& props) {
    track_session_event(analytics_, event, props, services_->track ? services_->track : no_analytics(), clock_);
  }

  void emit(core::Json payload) { emit_engine_event(in_.emit, std::move(payload)); }

  void diagnostic(const std::string& line) const { write_diagnostic(*services_, line); }

  // ---- the wait

  bool resume_pending() const { return in_.pause.peek().resumes != current_pause_.resumes; }
  bool pause_branch_on() const { return !capture_ended_ && !pause_closed_; }
  bool capture_branch_on() const { return !capture_ended_ && !resume_pending(); }

  // Whether a branch can be handled now; takes from a source only what the
  // handler will take anyway.
  bool ready(int branch) {
    switch (branch) {
      case kStop:
        if (!stash_.stop) {
          auto r = in_.stop.try_recv();
          if (r || r.error() == core::ChannelError::closed) stash_.stop = true;
        }
        return stash_.stop;
      case kPause:
        return pause_branch_on() && (stash_.pause || in_.pause.has_changed());
      case kDuck:
        return clock_.now() >= next_duck_;
      case kGap:
        return clock_.now() >= next_gap_;
      case kCapture:
        if (!capture_branch_on()) return false;
        if (!pending_frame_ && !stash_.capture) stash_.capture = try_capture_item(in_.capture, cursor_, clock_, line_);
        return pending_frame_ || stash_.capture;
      case kPlayback:
        if (!stash_.playback_state && !playback_closed_ && in_.playback_state) {
          auto r = in_.playback_state.try_recv();
          if (r) stash_.playback_state = *r;
          else if (r.error() == core::ChannelError::closed) playback_closed_ = true;
        }
        return stash_.playback_state.has_value();
      case kEvent:
        if (!link_) return false;
        if (!stash_.event && !stash_.events_closed) {
          auto r = link_->events.try_recv();
          if (r) stash_.event = std::move(*r);
          else if (r.error() == core::ChannelError::closed) stash_.events_closed = true;
        }
        if (stash_.event) return true;
        // A closed link that is about to be replaced is not an end.
        return stash_.events_closed && !resume_pending();
    }
    return false;
  }

  // The next tick, or the end of a failing main source's window.
  core::Clock::time_point next_deadline() const {
    return std::min({next_duck_, next_gap_, capture_deadline(cursor_)});
  }

  // Waits until a stop came (it is stashed) or `until` has passed; other
  // sources stay where they are for later turns.
  asio::awaitable<void> wait_stop_until(core::Clock::time_point until) {
    for (;;) {
      wake_->reset();
      if (ready(kStop) || clock_.now() >= until) co_return;
      auto wait = wake_->wait_until(clock_, until);
      co_await std::move(wait);
    }
  }

  // The first ready branch, starting at a random one; -1 when none is.
  int ready_branch() {
    const int first = static_cast<int>(rng_() % kNumBranches);
    for (int k = 0; k < kNumBranches; ++k) {
      const int branch = (first + k) % kNumBranches;
      if (ready(branch)) return branch;
    }
    return -1;
  }

  // Handles a ready branch that needs no wait; false leaves it to handle().
  bool handle_at_once(int branch) {
    switch (branch) {
      case kDuck:
        next_duck_ += kDuckTick;  // missed ticks come in a burst
        duck_tick();
        return true;
      case kGap: {
        const auto now = clock_.now();
        while (next_gap_ <= now) next_gap_ += kGapTick;  // missed ticks are skipped
        gap_check();
        return true;
      }
      case kCapture:
        if (pending_frame_) {
          CapturedChunk chunk = std::move(*pending_frame_);
          pending_frame_.reset();
          handle_chunk(std::move(chunk));
          return true;
        }
        if (auto* chunk = std::get_if<CapturedChunk>(&*stash_.capture)) {
          CapturedChunk taken = std::move(*chunk);
          stash_.capture.reset();
          handle_chunk(std::move(taken));
          return true;
        }
        return false;
      case kPlayback: {
        const PlaybackState state = *stash_.playback_state;
        stash_.playback_state.reset();
        emit(network_payload(state.weak, state.holding));
        return true;
      }
      case kEvent:
        if (!stash_.event || std::holds_alternative<ev::Ended>(*stash_.event)) return false;
        handle_event(std::move(*stash_.event));
        stash_.event.reset();
        return true;
    }
    return false;
  }

  // Handles a ready branch that handle_at_once left: the stop, a pause
  // change, the capture's end or failure, the link's end. True when the run
  // has ended.
  asio::awaitable<bool> handle(int branch) {
    switch (branch) {
      case kStop:
        co_await end_stop(false);
        co_return true;
      case kPause:
        co_return co_await handle_pause();
      case kCapture: {
        CaptureItem item = std::move(*stash_.capture);
        stash_.capture.reset();
        if (std::holds_alternative<CaptureEnd>(item)) {
          co_await handle_capture_end();
          co_return false;
        }
        // Arguments are built outside the co_await (GCC 12 may destroy them twice).
        auto failure = end_capture_failure(std::move(std::get<CaptureFailed>(item).message));
        co_await std::move(failure);
        co_return true;
      }
      case kEvent: {
        if (!stash_.event) {
          stash_.events_closed = false;
          co_await end_link_lost();
          co_return true;
        }
        auto ended = std::get<ev::Ended>(std::move(*stash_.event));
        stash_.event.reset();
        if (resume_pending()) co_return false;  // of a link about to be replaced
        auto end = end_service(std::move(ended.message), std::move(ended.code));
        co_await std::move(end);
        co_return true;
      }
    }
    co_return false;
  }

  // ---- captured audio

  audio::playback::PlaybackShared* shared() const { return in_.playback ? &in_.playback->shared() : nullptr; }

  bool voice_playing() const {
    auto* sh = shared();
    return sh && sh->speaking_until_ms.load(std::memory_order_relaxed) > sh->ms_now();
  }
  float voice_level() const {
    auto* sh = shared();
    return sh ? sh->level.load(std::memory_order_relaxed) : 0.f;
  }

  void handle_chunk(CapturedChunk chunk) {
    const auto now = clock_.now();
    if (now >= last_levels_at_ && now - last_levels_at_ >= kLevelsInterval) {
      last_levels_at_ = now;
      const auto system = samples_of(chunk.system);
      emit(levels_payload(level_of(mic_rms_of(chunk)), system.empty() ? 0.f : level_of(audio::check::block_rms(system)),
                          voice_level()));
    }
    const PauseState seen = in_.pause.peek();
    if (seen.resumes != current_pause_.resumes) {
      pending_frame_ = std::move(chunk);  // handled after the resume, on the new link
      return;
    }
    const auto picked = samples_of(is_me_ ? chunk.mic : chunk.system);
    bool silent = seen.paused || (seen.last_resume && chunk.captured_at < *seen.last_resume);
    if (!silent) {
      if (cursor_.failure_since) gap_.possible = true;
      // The whole output holds the translated voice, which must not go back
      // to the service.
      if (in_.tap_fallback && voice_playing()) {
        if (audio::check::block_rms(picked) > kFallbackLoudRms) gap_.possible = true;
        silent = true;
      }
    }
    std::uint64_t real_left = chunk.real_count.value_or(0);
    for (std::size_t at = 0; at < picked.size();) {
      const std::size_t n = std::min(picked.size() - at, kChunkSamples - frame_fill_);
      std::int16_t* into = frame_.data() + frame_fill_;
      if (silent) {
        std::fill_n(into, n, std::int16_t{0});  // zeros: silence as it is
      } else {
        frame_samples(picked.subspan(at, n), into);
      }
      frame_fill_ += n;
      at += n;
      if (frame_fill_ < kChunkSamples) break;
      frame_fill_ = 0;
      std::uint64_t real = kChunkSamples;
      if (chunk.real_count) {
        real = std::min<std::uint64_t>(real_left, kChunkSamples);
        real_left -= real;
      }
      if (!link_->audio.try_send(frame_) && !silent) add_lost_input(gap_, real);
    }
  }

  asio::awaitable<void> handle_capture_end() {
    capture_ended_ = true;
    in_.capture.reset();
    pending_frame_.reset();
    if (!finish_sent_) {
      finish_sent_ = true;
      (void)co_await link_->control.send(translation::kLinkFinish);  // a closed channel is ignored
    }
  }

  // ---- pause and resume

  asio::awaitable<bool> handle_pause() {
    const PauseState next = in_.pause.get();
    stash_.pause = false;
    in_.muted->store(true);
    frame_fill_ = 0;
    if (next.resumes != current_pause_.resumes) {
      (void)link_->control.try_send(translation::kLinkCancel);
      replace_link();  // the old task winds down once its ends are dropped
      stash_.event.reset();
      stash_.events_closed = false;
      if (in_.playback) (void)in_.playback->send(audio::playback::PlaybackSignal{kSignalResumed});
    }
    if (in_.playback) {
      // No structured bindings in coroutines: GCC 12 lays them out wrongly.
      auto ack = core::make_oneshot<std::monostate>();
      auto ack_rx = std::move(ack.second);
      (void)in_.playback->send(audio::playback::PlaybackFlush{std::move(ack.first)});
      if (!stash_.stop) {
        bool acked = false;
        ack_rx.set_wakeup(wake_);
        const auto until = clock_.now() + kFlushAckWait;
        for (;;) {
          wake_->reset();
          if (ready(kStop)) break;
          auto r = ack_rx.try_recv();
          // A dropped acknowledgement (the playback has gone) counts as one.
          if (r || r.error() == core::ChannelError::closed) {
            acked = true;
            break;
          }
          if (clock_.now() >= until) break;
          auto wait = wake_->wait_until(clock_, until);
          co_await std::move(wait);
        }
        if (!acked && !stash_.stop)
          core::Logger(*services_->log, "session").warn("playback: flush not acknowledged within 2 s; going on");
      }
      if (stash_.stop) {
        co_await end_stop(true);
        co_return true;
      }
    }
    current_pause_ = next;
    if (in_.pause.peek() == next) in_.muted->store(next.paused);
    co_return false;
  }

  // ---- ticks

  void duck_tick() {
    if (!duck_) return;
    auto* sh = shared();
    const std::uint8_t volume = sh ? sh->voices_volume->load() : kFullVolume;
    const bool on = sh && volume < kFullVolume && !in_.muted->load() && !sh->stop.load() && voice_playing();
    if (on) {
      const float level = duck_level(volume);
      if (const auto* last = std::get_if<DuckOn>(&duck_->last); last && last->level == level) return;
      (void)duck_->commands.try_send(DuckOn{level});
      duck_->last = DuckOn{level};
    } else if (std::holds_alternative<DuckOn>(duck_->last)) {
      (void)duck_->commands.try_send(DuckOff{});
      duck_->last = DuckOff{};
    }
  }

  void gap_check() {
    update_input_gap(in_.capture ? &*in_.capture : nullptr, tap_seen_, gap_, current_pause_.paused);
    if (gap_ != gap_reported_) {
      emit(input_gap_event(gap_));
      gap_reported_ = gap_;
    }
  }

  // ---- the translation task's events

  // Every event but Ended (handle() ends the run on that one).
  void handle_event(TranslationEvent event) {
    if (resume_pending()) return;  // of a link about to be replaced
    if (std::holds_alternative<ev::Connecting>(event)) {
      emit(status_payload("connecting"));
    } else if (auto* signal = std::get_if<ev::Signal>(&event)) {
      if (in_.playback) (void)in_.playback->send(audio::playback::PlaybackSignal{signal->code});
    } else if (std::holds_alternative<ev::Live>(event)) {
      emit(live_payload(false, in_.params.test));
    } else if (auto* reconnecting = std::get_if<ev::Reconnecting>(&event)) {
      emit(status_payload("reconnecting", reconnecting->message));
    } else if (auto* transcript = std::get_if<ev::Transcript>(&event)) {
      emit_segment(*transcript);
    } else if (auto* audio = std::get_if<ev::Audio>(&event)) {
      if (!in_.muted->load() && in_.playback) queue_voice_audio(*in_.playback, audio->samples);
    } else if (std::holds_alternative<ev::Discontinuity>(event)) {
      gap_.confirmed = true;
    } else if (auto* lost = std::get_if<ev::FramesLost>(&event)) {
      if (!current_pause_.paused) {
        const std::uint64_t samples =
            lost->count > UINT64_MAX / kChunkSamples ? UINT64_MAX : lost->count * kChunkSamples;
        add_lost_input(gap_, samples);
      }
    } else if (std::holds_alternative<ev::GapPossible>(event)) {
      gap_.possible = true;
    }
  }

  void emit_segment(const ev::Transcript& t) {
    std::string id = "p" + std::to_string(current_pause_.resumes) + "-" + t.id;
    auto [it, inserted] = segment_starts_.try_emplace(id, 0);
    if (inserted) {
      const auto elapsed = clock_.now() - started_at_;
      it->second = elapsed.count() > 0
                       ? static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count())
                       : 0;
    }
    SegmentFields s;
    s.id = std::move(id);
    s.speaker = speaker_;
    s.start_ms = it->second;
    s.source_language = source_language_;
    s.target_language = target_language_;
    s.source = t.source.value_or("");
    s.translation = t.translation;
    s.final = t.final;
    emit(segment_payload(s));
  }

  // ---- the ends

  void zero_levels() { emit(levels_payload(0.f, 0.f, 0.f)); }

  // A stop; from_step4 skips muting, dropping the capture and the cancel
  // (a link that went away, a stop while a Flush was acknowledged).
  asio::awaitable<void> end_stop(bool from_step4) {
    if (!from_step4) {
      in_.muted->store(true);
      in_.capture.reset();
      if (link_) (void)link_->control.try_send(translation::kLinkCancel);
    }
    if (!stop_reported_) {
      core::Json props = core::Json::object();
      props["ended"] = "stopped";
      track(kTranslationStopped, props);
      stop_reported_ = true;
    }
    zero_levels();
    emit(status_payload("idle"));
    co_await release();
  }

  // The translation task's events ended without its Ended and without a stop:
  // the run cannot go on, and "idle" would pass a failure off as a normal end.
  asio::awaitable<void> end_link_lost() {
    gap_check();
    in_.muted->store(true);
    in_.capture.reset();
    core::Json props = core::Json::object();
    props["ended"] = "error";
    props["error"] = "internal";
    track(kTranslationStopped, props);
    stop_reported_ = true;
    zero_levels();
    emit(status_payload("error", kSessionCrashed));
    co_await release();
  }

  asio::awaitable<void> end_capture_failure(std::string message) {
    gap_check();
    in_.muted->store(true);
    in_.capture.reset();
    if (link_) (void)link_->control.try_send(translation::kLinkCancel);
    core::Json props = core::Json::object();
    props["ended"] = "error";
    props["error"] = "capture";
    track(kTranslationStopped, props);
    stop_reported_ = true;
    emit(status_payload("error", message));
    co_await release();
  }

  asio::awaitable<void> end_service(std::optional<std::string> ended_message, std::optional<std::string> ended_code) {
    gap_check();
    if (in_.playback) (void)in_.playback->send(audio::playback::PlaybackPlayAll{});
    co_await close_duck();
    std::optional<std::string> message = ended_message;
    if (ended_code && *ended_code == "unsupported_language")
      message = "Omvi can't translate into " + target_name_ + " yet";
    in_.capture.reset();
    core::Json props = core::Json::object();
    if (message) {
      props["ended"] = "error";
      props["error"] = ended_code.value_or("unknown");
    } else {
      props["ended"] = "finished";
    }
    track(kTranslationStopped, props);
    stop_reported_ = true;

    const auto deadline = clock_.now() + kPlayOutLimit;
    auto* sh = shared();
    bool stopped = stash_.stop;
    while (!stopped && sh && clock_.now() < deadline &&
           (sh->in_flight.load() != 0 || sh->queued_24k.load() != 0)) {
      emit(levels_payload(0.f, 0.f, voice_level()));
      auto wait = wait_stop_until(std::min(clock_.now() + kPlayOutPoll, deadline));
      co_await std::move(wait);
      stopped = stash_.stop;
    }
    if (stopped) {
      zero_levels();
      emit(status_payload("idle"));
    } else {
      emit(message ? service_error_payload(*message, ended_code) : status_payload("idle"));
      zero_levels();
    }
    co_await release();
  }

  asio::awaitable<void> close_duck() {
    if (!duck_) co_return;
    DuckHandle duck = std::move(*duck_);
    duck_.reset();
    duck.commands.reset();  // the thread restores every volume and ends
    if (!duck.thread) co_return;
    auto thread = std::make_shared<core::NamedThread>(std::move(*duck.thread));
    bool joined = false;
    if (services_->runtime) {
      // Made outside the co_await: GCC 12 destroys a capturing lambda built
      // inside one twice.
      auto job = services_->runtime->run_blocking([thread] { return thread->join_for(kDuckCloseWait); });
      joined = co_await std::move(job);
    } else {
      joined = thread->join_for(kDuckCloseWait);
    }
    if (!joined) {
      core::Logger(*services_->log, "session").warn("omvi-duck did not end within 3 s; it restores on its own");
      thread->detach();
    }
  }

  // Releases the run in order; the emit context goes last (with the loop).
  asio::awaitable<void> release() {
    co_await close_duck();
    pending_frame_.reset();
    frame_fill_ = 0;
    segment_starts_.clear();
    stash_ = Stash{};
    link_.reset();
    in_.pause = {};
    in_.playback_state.reset();
    in_.stop = {};
    in_.muted.reset();
    if (in_.playback) {
      // Dropping the handle joins "omvi-playback": off the runtime's workers.
      auto playback = std::make_shared<std::optional<audio::playback::PlaybackHandle>>(std::move(in_.playback));
      in_.playback.reset();
      if (services_->runtime) {
        auto job = services_->runtime->run_blocking([playback] { playback->reset(); });
        co_await std::move(job);
      } else {
        playback->reset();
      }
    }
    in_.capture.reset();
    in_.params = {};
    in_.options = {};
  }

  // ---- state

  struct Stash {
    bool stop = false;
    bool pause = false;
    std::optional<CaptureItem> capture;
    std::optional<PlaybackState> playback_state;
    std::optional<TranslationEvent> event;
    bool events_closed = false;
  };

  std::shared_ptr<const SessionServices> services_;
  SessionLoopInputs in_;
  core::Clock& clock_;
  std::minstd_rand rng_;
  const DiagnosticLine line_ = [this](const std::string& l) { diagnostic(l); };
  std::optional<translation::TranslationLink> link_;
  bool is_me_ = false;
  std::string speaker_;
  std::string source_language_;
  std::string target_language_;
  std::string target_name_;
  core::Clock::time_point started_at_;
  SessionAnalytics analytics_;
  std::unordered_map<std::string, std::uint64_t> segment_starts_;
  translation::LinkFrame frame_{};  // the frame being filled: its first frame_fill_ samples
  std::size_t frame_fill_ = 0;
  core::Clock::time_point last_levels_at_;
  PauseState current_pause_;
  std::optional<CapturedChunk> pending_frame_;
  CaptureCursor cursor_;
  InputGap gap_;
  InputGap gap_reported_;
  TapSeen tap_seen_;
  std::optional<DuckHandle> duck_;
  core::Clock::time_point next_duck_;
  core::Clock::time_point next_gap_;
  bool capture_ended_ = false;
  bool finish_sent_ = false;
  bool stop_reported_ = false;
  bool pause_closed_ = false;
  bool playback_closed_ = false;
  Stash stash_;
  // Rung by every source (each holds it weakly, so dropping it ends them all).
  std::shared_ptr<core::Wakeup> wake_ = std::make_shared<core::Wakeup>();
};

}  // namespace

std::int16_t to_frame_sample(float x) { return frame_sample(x); }

void queue_voice_audio(audio::playback::PlaybackHandle& playback, const std::vector<std::int16_t>& samples) {
  std::vector<float> converted(samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i) converted[i] = static_cast<float>(samples[i]) / 32768.0f;
  (void)playback.send_audio(std::move(converted));
}

float duck_level(std::uint8_t volume) {
  const double v = std::min(static_cast<double>(volume) / 100.0, 1.0);
  return static_cast<float>(std::round(v * 100.0) / 100.0);
}

asio::awaitable<void> session_loop(std::shared_ptr<const SessionServices> services,
                                   std::unique_ptr<SessionLoopInputs> inputs) {
  Loop loop(std::move(services), std::move(*inputs));
  inputs.reset();
  co_await loop.run();
}

}  // namespace omvi::session
