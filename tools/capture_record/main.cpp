// capture_record [--seconds N] [--mic NAME] [--no-echo-cancellation] [--mic-only] OUT
//
// Records N seconds (default 10) of what the capture interface delivers into
// OUT-mic.wav, OUT-speaker.wav and OUT-cancelled.wav (24 kHz mono; the
// cancelled file holds silence for frames without an echo-cancelled block).
// Prints one line per event that is not a frame ("SourceStarted Mic Test
// Microphone") and a summary line last. Exit status 0 when frames came, 1 when
// none did, 2 on a usage error or a failed start or write.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "audio/common/wav_file.h"
#include "audio/pipeline/capture_interface.h"
#include "core/runtime.h"
#include "core/stderr_log_sink.h"
#include "platform/proc/proc_process_table.h"
#include "platform/pulse/pulse_audio_system.h"

namespace {

using namespace omvi;
using namespace std::chrono_literals;

constexpr std::uint32_t kRate = 24000;
// 480 samples at 24,000 Hz are 20 ms.
constexpr std::size_t kChunk = 480;

// The handler does nothing but set this flag, since little else is allowed in a signal handler.
// The recording loop polls it, so an interrupted run still writes what it has.
std::atomic<bool> g_interrupted{false};
void on_signal(int) { g_interrupted.store(true); }

struct Options {
  double seconds = 10.0;
  std::optional<std::string> mic;
  bool echo_cancellation = true;
  bool mic_only = false;
  std::string out;
};

// Returns the exit status, so main can print the message and leave in one statement.
int usage(const char* why) {
  std::fprintf(stderr,
               "capture_record: %s\nusage: capture_record [--seconds N] [--mic NAME] [--no-echo-cancellation] "
               "[--mic-only] OUT\n",
               why);
  return 2;
}

std::optional<Options> parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--seconds" && i + 1 < argc) {
      char* end = nullptr;
      o.seconds = std::strtod(argv[++i], &end);
      // Refuses trailing text ("5s" stops at the s) and anything outside 0 to 24 hours. Writing
      // the test as !(x > 0) also catches NaN, for which every comparison is false, and an empty
      // value, which strtod reads as 0.
      if (!end || *end != '\0' || !(o.seconds > 0.0) || o.seconds > 24 * 3600.0) return std::nullopt;
    } else if (a == "--mic" && i + 1 < argc) {
      o.mic = argv[++i];
    } else if (a == "--no-echo-cancellation") {
      o.echo_cancellation = false;
    } else if (a == "--mic-only") {
      o.mic_only = true;
    } else if (!a.empty() && a[0] != '-' && o.out.empty()) {
      // Only the first plain argument is taken as OUT; a second one, like an unknown option or one
      // that lacks its value, makes the whole parse fail.
      o.out = a;
    } else {
      return std::nullopt;
    }
  }
  if (o.out.empty()) return std::nullopt;
  return o;
}

// Text for events that are not frames. The last return is the remaining case, which the loop in
// main does not reach because it handles frames itself.
std::string describe(const audio::capture::CaptureEvent& e) {
  using namespace audio::capture;
  if (auto* s = std::get_if<SourceStartedEvent>(&e)) {
    std::string line = std::string("SourceStarted ") + capture_source_name(s->source);
    if (s->device) line += " " + *s->device;
    return line;
  }
  if (auto* f = std::get_if<SourceFailedEvent>(&e))
    return std::string("SourceFailed ") + capture_source_name(f->source) + " " + f->error.text();
  if (auto* c = std::get_if<CaptureStoppedEvent>(&e)) return "CaptureStopped " + c->error.text();
  return "Frame";
}

}  // namespace

int main(int argc, char** argv) {
  const auto options = parse(argc, argv);
  if (!options) return usage("bad arguments");
  // Installed before the capture starts, so a Ctrl-C during start-up is remembered and ends the
  // loop at its first check.
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);

  // The runtime and the services below are given this sink, so it is declared first and destroyed
  // last.
  core::StderrLogSink log(core::LogLevel::warn);
  auto system = platform::pulse::connect_pulse_audio({}, log);
  if (!system) {
    std::fprintf(stderr, "capture_record: cannot reach the sound server: %s\n", system.error().message.c_str());
    return 2;
  }
  core::Runtime runtime(log, {.num_workers = 1, .num_blocking = 2, .name = "record"});
  // Holds plain pointers to the runtime and the log, both of which must stay alive as long as the
  // capture uses them.
  audio::pipeline::CaptureServices services;
  services.runtime = &runtime;
  services.audio = *system;
  services.processes = platform::proc::make_proc_process_table();
  services.log = &log;

  // Microphone-only capture takes no echo cancellation setting, so `--no-echo-cancellation` makes
  // no difference together with `--mic-only`.
  auto handle = options->mic_only
                    ? audio::pipeline::start_mic_capture(services, options->mic, kRate, kChunk)
                    : audio::pipeline::start_capture(
                          services, audio::capture::CaptureConfig{options->mic, kChunk, kRate, options->echo_cancellation});
  if (!handle) {
    std::fprintf(stderr, "capture_record: capture did not start: %s\n", handle.error().text().c_str());
    return 2;
  }

  // 10 seconds make 240,000 samples. Blocks are appended whole, so the recording can run slightly
  // over: 0.03 s asks for 720 samples and gets 960 with blocks of 480.
  const std::size_t wanted = static_cast<std::size_t>(options->seconds * kRate);
  // Frames come in real time; a capture that delivers nothing still ends.
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(options->seconds + 15.0));
  std::vector<float> mic, speaker, cancelled;
  std::size_t frames = 0, frames_cancelled = 0;
  // The microphone's length alone decides when enough has been recorded. The deadline leaves 15
  // seconds on top of the wanted time for a slow start.
  while (mic.size() < wanted && !g_interrupted.load() && std::chrono::steady_clock::now() < deadline) {
    // The short wait lets the loop look at the interrupt flag and the deadline about five times a
    // second even when no event arrives.
    auto e = handle->frames.next_for(200ms);
    if (!e) {
      // Only the end of the stream leaves the loop; any other reason for coming back empty-handed
      // tries again.
      if (e.error() == audio::pipeline::FramesEnd::ended) break;
      continue;
    }
    if (auto* f = std::get_if<audio::capture::FrameEvent>(&*e)) {
      ++frames;
      mic.insert(mic.end(), f->mic->begin(), f->mic->end());
      speaker.insert(speaker.end(), f->speaker->begin(), f->speaker->end());
      if (f->mic_echo_cancelled) {
        ++frames_cancelled;
        cancelled.insert(cancelled.end(), (*f->mic_echo_cancelled)->begin(), (*f->mic_echo_cancelled)->end());
      } else {
        // Silence of the same length keeps the cancelled file in step with the microphone file, so
        // a given sample is the same moment in both.
        cancelled.insert(cancelled.end(), f->mic->size(), 0.0f);
      }
    } else {
      std::printf("%s\n", describe(*e).c_str());
      // Events show up at once even when the output is piped into another program.
      std::fflush(stdout);
    }
  }
  // Nothing more is read from here on, so the frame stream is closed before the files are written.
  handle->frames.close();

  int status = frames > 0 ? 0 : 1;
  // A failed write does not stop the loop, so the other files are still saved. Status 2 then
  // replaces the 0 or 1 derived from the frame count.
  for (const auto& [suffix, samples] : {std::pair<const char*, const std::vector<float>*>{"-mic.wav", &mic},
                                        {"-speaker.wav", &speaker},
                                        {"-cancelled.wav", &cancelled}}) {
    auto written = audio::common::write_wav(options->out + suffix, *samples, 1, kRate);
    if (!written) {
      std::fprintf(stderr, "capture_record: %s%s: %s\n", options->out.c_str(), suffix, written.error().c_str());
      status = 2;
    }
  }
  std::printf("recorded %zu frames, %.2f s at %u Hz, %zu with echo cancellation%s\n", frames,
              static_cast<double>(mic.size()) / kRate, kRate, frames_cancelled, frames == 0 ? ": no frame came" : "");
  runtime.shutdown(2000ms);
  return status;
}
