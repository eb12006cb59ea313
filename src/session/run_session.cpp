/*
 * Starts a run from its options. run_session holds the start lock while it stops the run in the
 * slot, picks a credential and opens playback and capture; only when no step has failed does it
 * take a run number, spawn the task and store the run. A null credential selects the demo path,
 * which opens neither playback nor the tap. The slot keeps the sending ends of stop and pause
 * while the task side gets the receivers, and the mute flag and volume cell are shared.
 */
#include "session/run_session.h"

#include <cstdio>

#include "account/credential_source.h"
#include "core/env.h"
#include "session/capture_item.h"
#include "session/engine_events.h"
#include "session/glossary.h"
#include "session/session_loop.h"
#include "session/session_task.h"
#include "translation/base_url.h"

namespace omvi::session {
namespace {

namespace asio = boost::asio;
using CaptureResult = Result<RunCapture, std::string>;

constexpr const char* kNotAvailable = "not available yet";

// A stored sign-in without a running account: every token request answers
// signed out, which the service client turns into "key_invalid".
class SignedOutCredential final : public account::Credential {
 public:
  asio::awaitable<Result<std::string, account::CredentialError>> access_token(bool) override {
    co_return unexpected(account::CredentialError::signed_out);
  }
};

std::string open_capture_failure(const std::string& text) { return "couldn't open audio capture: " + text; }

// Opens the capture that "me" runs, demo runs other than files, and failed taps use. Both failures
// get the same prefix, so a missing service reads "couldn't open audio capture: not available
// yet".
CaptureResult start_full_capture(const SessionServices& services, const StartOptions& options) {
  if (!services.start_capture) return unexpected(open_capture_failure(kNotAvailable));
  audio::capture::CaptureConfig config;
  config.mic_device = options.mic_device;
  config.chunk_size = kCaptureChunk;
  config.sample_rate = kCaptureRateHz;
  config.echo_cancellation = true;
  auto started = services.start_capture(std::move(config));
  if (!started) return unexpected(open_capture_failure(started.error().text()));
  return RunCapture(FullCapture{std::move(*started)});
}

asio::awaitable<CaptureResult> open_file_capture(std::shared_ptr<const SessionServices> services,
                                                 const StartOptions& options) {
  if (!options.file) co_return CaptureResult(unexpected(std::string(kNoFile)));
  if (!services->open_file_source) co_return CaptureResult(unexpected(std::string(kFileRunsMissing)));
  // The job runs on another thread, so it gets its own copies of the opener and the path and
  // doesn't refer to this coroutine's locals or to the options.
  auto open = services->open_file_source;
  // Every blocking job is made outside its co_await: GCC 12 destroys a
  // capturing lambda built inside one twice.
  auto job = services->runtime->run_blocking([open, path = *options.file] { return open(path); });
  auto opened = co_await std::move(job);
  if (!opened) co_return CaptureResult(unexpected(std::move(opened).error()));
  co_return CaptureResult(RunCapture(FileCapture{std::move(*opened)}));
}

// The capture starts out as an error until a result is put in. `fallback` says that the tap was
// given up for the full capture, and it is true even when that capture failed as well.
struct TapOutcome {
  CaptureResult capture = unexpected(std::string());
  bool fallback = false;
};

// The system-audio tap, with the microphone level of a "call" run; a tap
// that fails falls back to the full capture.
asio::awaitable<TapOutcome> start_tap_capture(std::shared_ptr<const SessionServices> services,
                                              const StartOptions& options) {
  // No structured bindings in coroutines: GCC 12 lays them out wrongly.
  auto chunks = core::make_bounded_channel<audio::tap::TapChunk>(kTapChannelChunks);
  auto chunks_tx = std::move(chunks.first);
  auto chunks_rx = std::move(chunks.second);
  auto status = std::make_shared<audio::tap::TapStatus>();
  // This text stays in place when there is no start_tap service, so that case takes the same
  // fallback path, with a usable reason in the diagnostic.
  Result<std::shared_ptr<void>, std::string> tap = unexpected(std::string("system audio didn't start"));
  if (services->start_tap) {
    auto start = services->start_tap;
    auto job = services->runtime->run_blocking(
        [start, tx = std::move(chunks_tx), status]() mutable { return start(std::move(tx), status); });
    tap = co_await std::move(job);
  }
  if (tap) {
    TapCapture capture{std::move(chunks_rx), status, nullptr, std::move(*tap)};
    // The kind must be exactly "call": any other spelling gets the tap without a microphone level.
    if (options.kind == "call" && services->start_mic_capture) {
      auto start_mic = services->start_mic_capture;
      auto job = services->runtime->run_blocking(
          [start_mic, device = options.mic_device] { return start_mic(device, kCaptureRateHz, kCaptureChunk); });
      auto mic = co_await std::move(job);
      if (mic) {
        // The capture owns the cell and the tracker gets only a weak pointer, so the tracking task
        // doesn't keep the level alive once the capture is gone.
        capture.level = std::make_shared<audio::check::LevelCell>(0.f);
        if (services->track_level)
          (void)services->runtime->spawn(
              "capture level", services->track_level(std::move(mic->frames),
                                                     std::weak_ptr<audio::check::LevelCell>(capture.level)));
      } else {
        // A microphone that won't open is reported but doesn't fail the run, since here it only
        // feeds the level. The tap goes on with no level cell.
        write_diagnostic(*services, "mic: " + mic.error().text());
      }
    }
    co_return TapOutcome{RunCapture(std::move(capture)), false};
  }
  write_diagnostic(*services, "system audio tap: " + tap.error() + "; falling back to native playback");
  co_return TapOutcome{start_full_capture(*services, options), true};
}

// Drops a started playback off the runtime's workers (it joins its thread).
asio::awaitable<void> drop_playback(std::shared_ptr<const SessionServices> services,
                                    std::optional<audio::playback::PlaybackHandle> playback) {
  if (!playback) co_return;
  // Resetting through the shared holder destroys the handle inside the job. Copies of `held` left
  // on either side then share an empty optional, so it doesn't matter which thread drops the last
  // one.
  auto held = std::make_shared<std::optional<audio::playback::PlaybackHandle>>(std::move(playback));
  auto job = services->runtime->run_blocking([held] { held->reset(); });
  co_await std::move(job);
}

}  // namespace

// A diagnostic callback takes the line alone; without one it goes both to stderr and to the log.
void write_diagnostic(const SessionServices& services, const std::string& line) {
  if (services.diagnostic) {
    services.diagnostic(line);
    return;
  }
  std::fprintf(stderr, "%s\n", line.c_str());
  core::Logger(*services.log, "session").info(line);
}

bool translation_test_mode(const StartOptions& options) {
  if (options.test_mode) return true;
  const auto value = core::env_text(kTranslationTestVariable);
  return value && *value == "1";
}

// With yourLang "en" and theirLang "de", kind "me" gives target "de" and source "en", and every
// other kind gives target "en" and source "de". The test target replaces the target only; the
// source is chosen as usual.
RunLanguages run_languages(const StartOptions& options, bool test) {
  const bool me = options.kind == "me";
  RunLanguages out;
  std::optional<std::string> test_target = test ? core::env_text(kTranslationTestTargetVariable) : std::nullopt;
  out.target = test_target ? *test_target : (me ? options.their_lang : options.your_lang);
  if (me) {
    out.source = options.your_lang;
  } else if (options.their_lang != "auto") {
    out.source = options.their_lang;
  }
  return out;
}

// The caller must still set `credential`. The hints go through prepare_hints first, so the
// parameters hold its output and not the raw context and glossary.
translation::TranslationParams run_params(const StartOptions& options, bool test) {
  translation::TranslationParams params;
  params.base_url = translation::translation_base_url(options.translation_url);
  auto languages = run_languages(options, test);
  params.target_language = std::move(languages.target);
  params.source_language = std::move(languages.source);
  auto hints = prepare_hints(options.context, options.glossary);
  params.context = std::move(hints.context);
  params.glossary = std::move(hints.glossary);
  params.test = test;
  return params;
}

asio::awaitable<std::shared_ptr<account::Credential>> pick_run_credential(
    std::shared_ptr<const SessionServices> services) {
  auto store = services->credentials;
  auto job = services->runtime->run_blocking([store]() -> std::optional<account::CredentialChoice> {
    // With a store, its answer is final: the key from the environment is read only when there is
    // no store at all, not when the store holds nothing.
    if (store) return account::translation_credential(*store);
    if (auto key = account::translation_key_from_env())
      return account::CredentialChoice{account::CredentialChoice::Kind::key, std::move(*key)};
    return std::nullopt;
  });
  auto choice = co_await std::move(job);
  if (!choice) co_return nullptr;
  if (auto credential = account::make_credential(*choice, services->account)) co_return credential;
  // A choice exists but no credential could be made from it. Returning null here would make
  // run_session start a demo, so a signed-out credential keeps the run a translating one.
  co_return std::make_shared<SignedOutCredential>();
}

asio::awaitable<Result<void, std::string>> run_session(std::shared_ptr<const SessionServices> services,
                                                       std::shared_ptr<AppState> state,
                                                       std::function<void(const core::Json&)> emit,
                                                       StartOptions options) {
  core::Clock& clock = *services->clock;
  // Held until this coroutine returns. A second start therefore waits until the first has stored
  // its run or failed, and its own stop_current_run then finds whatever was stored.
  auto start_guard = co_await state->start_lock.lock();
  co_await stop_current_run(*state, clock, *services->log);
  EmitContext context{std::move(emit), options.run_id};
  emit_engine_event(context, status_payload("connecting"));

  // Playback, the session loop and the slot all get these same two cells, which is how set_paused,
  // set_voices and stop_current_run reach the sound without going through the task.
  auto muted = std::make_shared<std::atomic<bool>>(false);
  auto volume = std::make_shared<std::atomic<std::uint8_t>>(initial_voices_volume(options));
  // No structured bindings in coroutines: GCC 12 lays them out wrongly.
  auto stop_pair = core::make_oneshot<bool>();
  auto stop_tx = std::move(stop_pair.first);
  auto stop_rx = std::move(stop_pair.second);
  auto pause_pair = core::make_watch<PauseState>(PauseState{});
  auto pause_tx = std::move(pause_pair.first);
  auto pause_rx = std::move(pause_pair.second);

  auto pick = pick_run_credential(services);
  auto credential = co_await std::move(pick);
  const bool demo = credential == nullptr;

  std::optional<audio::playback::PlaybackHandle> playback;
  std::optional<core::Receiver<audio::playback::PlaybackState>> playback_state;
  translation::TranslationParams params;
  std::optional<RunCapture> capture;
  bool tap_fallback = false;
  std::optional<std::string> failure;

  // Playback opens before the capture, and a playback failure skips the capture, so no input
  // device is opened for a run that can't be heard.
  if (!demo) {
    const bool test = translation_test_mode(options);
    params = run_params(options, test);
    params.credential = credential;
    auto state_pair = core::make_unbounded_channel<audio::playback::PlaybackState>();
    auto state_tx = std::move(state_pair.first);
    // Filled before playback is tried, so on this path it has a value whenever there is no
    // failure; the session branch below dereferences it without a check.
    playback_state.emplace(std::move(state_pair.second));
    if (!services->start_playback) {
      failure = std::string("couldn't play audio: ") + kNotAvailable;
    } else {
      auto start = services->start_playback;
      auto job = services->runtime->run_blocking(
          [start, muted, volume, tx = std::move(state_tx)]() mutable { return start(muted, volume, std::move(tx)); });
      auto started = co_await std::move(job);
      if (started) {
        playback.emplace(std::move(*started));
      } else {
        failure = "couldn't play audio: " + started.error();
      }
    }
    if (!failure) {
      CaptureResult started = unexpected(std::string());
      if (options.kind == "file") {
        auto open = open_file_capture(services, options);
        started = co_await std::move(open);
      } else if (options.kind == "me") {
        started = start_full_capture(*services, options);
      } else {
        // Every kind other than exactly "file" or "me" ends up here, unknown ones included.
        auto tap_start = start_tap_capture(services, options);
        auto tap = co_await std::move(tap_start);
        started = std::move(tap.capture);
        tap_fallback = tap.fallback;
      }
      if (started) {
        capture.emplace(std::move(*started));
      } else {
        failure = std::move(started).error();
      }
    }
  } else {
    CaptureResult started = unexpected(std::string());
    if (options.kind == "file") {
      auto open = open_file_capture(services, options);
      started = co_await std::move(open);
    } else {
      // A demo uses the full capture for "call" and "media" too, so tap_fallback stays false.
      started = start_full_capture(*services, options);
    }
    if (started) {
      capture.emplace(std::move(*started));
    } else {
      failure = std::move(started).error();
    }
  }

  if (failure) {
    // Devices are released before the error is emitted and before the start lock is let go, so the
    // next start doesn't compete with this one for them. The slot was already emptied by the stop
    // above and stays empty.
    capture.reset();
    auto drop = drop_playback(services, std::move(playback));
    co_await std::move(drop);
    emit_engine_event(context, status_payload("error", *failure));
    co_return unexpected(std::move(*failure));
  }

  // Taken only after the failure exit, so a failed start uses up no number: after run 0 and a
  // failed start, the next run is 1.
  const std::uint64_t number = state->next_run_number.fetch_add(1);
  {
    // The lock is held across spawning and storing. A task that ends at once has to wait for it
    // before removing itself; otherwise it could look for its number too early, and the finished
    // run would then be stored and stay in the slot.
    auto slot = co_await state->slot->lock();
    core::TaskHandle task;
    const bool is_me = options.kind == "me";
    if (demo) {
      // Each coroutine is made in its own statement (GCC 12 mishandles
      // by-value coroutine arguments built inside a larger expression of a
      // coroutine body).
      auto inputs = std::make_unique<DemoRunInputs>(context, std::move(capture), is_me, std::move(stop_rx));
      auto loop = demo_loop(services, std::move(inputs));
      auto body = session_task(context, state->slot, number, std::move(loop));
      task = services->runtime->spawn("demo run", std::move(body));
    } else {
      auto owned = std::make_unique<SessionLoopInputs>();
      SessionLoopInputs& inputs = *owned;
      inputs.emit = context;
      // `options` is moved from here on. The parameters were built from it earlier, so nothing
      // below may read it again.
      inputs.options = std::move(options);
      inputs.params = std::move(params);
      inputs.playback = std::move(playback);
      // Playback reports its state changes on this channel, whose sending end went to
      // start_playback.
      inputs.playback_state = std::move(*playback_state);
      inputs.capture = std::move(capture);
      inputs.tap_fallback = tap_fallback;
      inputs.muted = muted;
      inputs.pause = std::move(pause_rx);
      inputs.stop = std::move(stop_rx);
      auto loop = session_loop(services, std::move(owned));
      auto body = session_task(context, state->slot, number, std::move(loop));
      task = services->runtime->spawn("session", std::move(body));
    }
    *slot = RunningSession{std::move(task), muted, std::move(pause_tx), volume, number, std::move(stop_tx)};
  }
  // Success means the run's task is spawned and in the slot; what happens in the task later is
  // reported through events, not through this result.
  co_return Result<void, std::string>();
}

}  // namespace omvi::session
