// Helpers for tests against a real PulseAudio server: loading modules on the
// test services' server, and a private server that a test may kill and restart.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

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

// Polls `pred` every 5 ms until it holds or `limit` passes (state that only a
// sound server's own thread changes, which nothing can wait on).
template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

inline void require_pulse() {
  ASSERT_NE(std::getenv("PULSE_SERVER"), nullptr) << "PULSE_SERVER is not set: run the tests inside scripts/services.sh";
}

// A module loaded for the length of a scope.
class ScopedModule {
 public:
  explicit ScopedModule(const std::string& args) {
    int status = 0;
    std::string out = run_command("pactl load-module " + args + " 2>&1", &status);
    if (status == 0) index_ = out;
    EXPECT_EQ(status, 0) << "pactl load-module " << args << ": " << out;
  }
  ~ScopedModule() { unload(); }
  void unload() {
    if (!index_.empty()) run_command("pactl unload-module " + index_ + " 2>&1");
    index_.clear();
  }
  bool loaded() const { return !index_.empty(); }

 private:
  std::string index_;
};

// A PulseAudio server of the test's own, on its own socket.
class PrivatePulseServer {
 public:
  PrivatePulseServer() {
    dir_ = std::filesystem::temp_directory_path() / ("omvi-pulse-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_ / "home");
    std::ofstream(dir_ / "client.conf") << "autospawn = no\n";
    std::ofstream(dir_ / "default.pa")
        << "load-module module-native-protocol-unix auth-anonymous=1 socket=" << socket_path() << "\n"
        << "load-module module-null-sink sink_name=private_sink rate=48000 channels=1\n"
        << "load-module module-sine-source source_name=private_sine rate=48000 frequency=440\n"
        << "set-default-source private_sine\n";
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
    for (int i = 0; i < 100; ++i) {
      if (std::filesystem::exists(socket_path()) &&
          run_command("env PULSE_SERVER=" + address() + " pactl info >/dev/null 2>&1; echo $?") == "0")
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  // Stops and continues the server process, as a hung server would.
  void pause() { signal(SIGSTOP); }
  void resume() { signal(SIGCONT); }

  // Kills the server outright, as a crash would.
  void kill() {
    int pid = server_pid();
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      for (int i = 0; i < 100 && ::kill(pid, 0) == 0 && !is_zombie(pid); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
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
