// Helpers for tests against a real PulseAudio server: loading modules on the
// test services' server, and a private server that a test may kill and restart.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cmath>
#include <memory>
#include <numbers>
#include <span>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "audio/device/audio_system.h"
#include "platform/pulse/pulse_audio_system.h"
#include "tests/support/eventually.h"

namespace omvi::testing {

inline std::string run_command(const std::string& cmd, int* status = nullptr) {
  std::string out;
  FILE* pipe = ::popen(cmd.c_str(), "r");
  if (!pipe) return out;
  std::array<char, 256> buf;
  while (std::fgets(buf.data(), buf.size(), pipe)) out += buf.data();
  int rc = ::pclose(pipe);
  if (status) *status = rc;
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

inline void require_pulse() {
  ASSERT_NE(std::getenv("PULSE_SERVER"), nullptr) << "PULSE_SERVER is not set: run the tests inside scripts/services.sh";
}

// The connect limit of every test connection to a test server (the test
// services' one or a private one): the program's 3 s limit is for a
// desktop's own server, while a test server is shared by every test running
// at once, and a sanitized test on a loaded machine has taken longer than
// that to connect. A server that is not there still fails at once (refused).
inline constexpr std::chrono::milliseconds kTestPulseConnectTimeout = std::chrono::seconds(60);

// The test services' server, or the one at `server`; null (after a test
// failure) when it cannot be reached. The connection may take as long as it
// needs (kTestPulseConnectTimeout). Calls keep the program's limit, which
// some tests rely on.
inline std::shared_ptr<audio::device::AudioSystem> connect_test_pulse(const std::string& server = "") {
  if (server.empty()) require_pulse();
  platform::pulse::PulseOptions options;
  options.server = server;
  options.connect_timeout = kTestPulseConnectTimeout;
  auto system = platform::pulse::connect_pulse_audio(options);
  EXPECT_TRUE(system) << (system ? "" : system.error().message);
  return system ? *system : nullptr;
}

// The sources that this process records from (by source name).
inline std::vector<std::string> our_recordings(audio::device::AudioSystem& system) {
  std::vector<std::string> names;
  auto outputs = system.source_outputs();
  auto sources = system.sources();
  if (!outputs || !sources) return names;
  for (const auto& o : *outputs) {
    if (o.process_id() != ::getpid()) continue;
    for (const auto& s : *sources)
      if (s.index == o.source_index) names.push_back(s.name);
  }
  return names;
}

// A module loaded for the length of a scope, on the test services' server or
// on the one at `server`.
class ScopedModule {
 public:
  explicit ScopedModule(const std::string& args, const std::string& server = "")
      : pactl_(server.empty() ? std::string("pactl ") : "pactl --server=" + server + " ") {
    int status = 0;
    std::string out = run_command(pactl_ + "load-module " + args + " 2>&1", &status);
    if (status == 0) index_ = out;
    EXPECT_EQ(status, 0) << "pactl load-module " << args << ": " << out;
  }
  ~ScopedModule() { unload(); }
  void unload() {
    if (!index_.empty()) run_command(pactl_ + "unload-module " + index_ + " 2>&1");
    index_.clear();
  }
  bool loaded() const { return !index_.empty(); }

 private:
  std::string pactl_;
  std::string index_;
};

// A microphone of the test's own: a null sink at 48 kHz whose monitor is
// remapped into a source described as "<name>-microphone", fed by a playback
// stream of ours.
struct ToneMicrophone {
  explicit ToneMicrophone(const char* name)
      : feed(std::string("module-null-sink sink_name=") + name + "_feed rate=48000 channels=1"),
        mic(std::string("module-remap-source source_name=") + name + "_mic master=" + name +
            "_feed.monitor channels=1 source_properties=device.description=" + name + "-microphone"),
        feed_name(std::string(name) + "_feed") {}
  struct Tone {
    double hz;
    double amplitude;
  };
  // Plays the sum of `tones` into the feed at 48 kHz; by default a 1000 Hz
  // tone at 0.5 full scale.
  bool play(audio::device::AudioSystem& system, std::vector<Tone> tones = {{1000.0, 0.5}}) {
    tones_ = std::move(tones);
    audio::device::PlaybackStreamConfig config;
    config.device = feed_name;
    // A deep buffer: on a loaded machine a shallow one underruns, and the
    // gaps in the test's own tone would look like lost samples.
    config.latency_ms = 1000;
    auto stream = system.open_playback(
        config, {[this](std::span<float> out, std::chrono::microseconds) {
                   for (float& v : out) {
                     double sum = 0.0;
                     for (const Tone& t : tones_) sum += t.amplitude * std::sin(2 * std::numbers::pi * t.hz * n / 48000.0);
                     v = static_cast<float>(sum);
                     ++n;
                   }
                 },
                 nullptr});
    if (!stream) return false;
    playback = std::move(*stream);
    return true;
  }
  ScopedModule feed;
  ScopedModule mic;
  std::string feed_name;
  std::uint64_t n = 0;
  std::vector<Tone> tones_;
  std::unique_ptr<audio::device::PlaybackStream> playback;
};

// A PulseAudio server of the test's own, on its own socket.
class PrivatePulseServer {
 public:
  static constexpr const char* kDefaultDevices =
      "load-module module-null-sink sink_name=private_sink rate=48000 channels=1\n"
      "load-module module-sine-source source_name=private_sine rate=48000 frequency=440\n"
      "set-default-source private_sine\n";

  // `devices`: the script lines after the protocol module.
  explicit PrivatePulseServer(const std::string& devices = kDefaultDevices) {
    dir_ = std::filesystem::temp_directory_path() / ("omvi-pulse-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_ / "home");
    std::ofstream(dir_ / "client.conf") << "autospawn = no\n";
    std::ofstream(dir_ / "default.pa")
        << "load-module module-native-protocol-unix auth-anonymous=1 socket=" << socket_path() << "\n"
        << devices;
  }
  ~PrivatePulseServer() {
    kill();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::string socket_path() const { return (dir_ / "native").string(); }
  std::string address() const { return "unix:" + socket_path(); }

  bool start() {
    // No session bus and no X display: a private server must not claim the
    // bus name that other servers of the same session use.
    std::string env = "env -u PULSE_SERVER -u DISPLAY DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent PULSE_RUNTIME_PATH=" + dir_.string() + " PULSE_STATE_PATH=" + dir_.string() +
                      " PULSE_CLIENTCONFIG=" + (dir_ / "client.conf").string() + " HOME=" + (dir_ / "home").string();
    int status = 0;
    run_command(env + " pulseaudio -n -F " + (dir_ / "default.pa").string() +
                    " --exit-idle-time=-1 --daemonize=yes --use-pid-file=yes --realtime=no --high-priority=no"
                    " --log-target=file:" + (dir_ / "log").string() + " 2>&1",
                &status);
    if (status != 0) {
      std::ifstream log(dir_ / "log");
      std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
      ADD_FAILURE() << "pulseaudio did not start; its log:\n" << text;
      return false;
    }
    // A loaded machine can take many seconds to bring a server up.
    return eventually(
        [&] {
          return std::filesystem::exists(socket_path()) &&
                 run_command("env PULSE_SERVER=" + address() + " pactl info >/dev/null 2>&1; echo $?") == "0";
        },
        std::chrono::seconds(60));
  }

  // Stops and continues the server process, as a hung server would.
  void pause() { signal(SIGSTOP); }
  void resume() { signal(SIGCONT); }

  // Kills the server outright, as a crash would.
  void kill() {
    int pid = server_pid();
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      eventually([&] { return ::kill(pid, 0) != 0 || is_zombie(pid); });
    }
    std::error_code ec;
    std::filesystem::remove(dir_ / "pid", ec);
    std::filesystem::remove(socket_path(), ec);
  }

 private:
  // A daemon killed here may stay a zombie when nobody reaps orphans.
  static bool is_zombie(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
  }
  int server_pid() const {
    std::ifstream pidfile(dir_ / "pid");
    int pid = 0;
    return pidfile >> pid ? pid : 0;
  }
  void signal(int sig) const {
    if (int pid = server_pid(); pid > 0) ::kill(pid, sig);
  }

  std::filesystem::path dir_;
};

}  // namespace omvi::testing
