// A program that plays a tone (forever) or a given signal (once) into a sink
// with pacat: by default outside the test's process tree (double fork and
// setsid, so that it is nobody's child of ours), or as a direct child of the
// test when asked. On request it counts the underruns that the server reports
// to it: the gaps in what it played.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <numbers>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/temp_dir.h"

extern char** environ;

namespace omvi::testing {

class ForeignPlayer {
 public:
  // `server`: a PulseAudio address, or empty for PULSE_SERVER.
  // `extra_args` go to pacat after the usual ones (a later option wins).
  ForeignPlayer(const std::string& server, const std::string& sink, bool own_child = false, double freq_hz = 1000.0,
                double amplitude = 0.5, const std::vector<std::string>& extra_args = {})
      : ForeignPlayer(server, sink, tone(freq_hz, amplitude), /*loop=*/true, own_child, 200, extra_args) {}

  // Plays `signal` (mono, 48 kHz) once, or over and over when `loop` is set,
  // with pacat's buffer of `latency_ms`. With `count_underruns`, pacat reports
  // (verbosely) into a file of ours, which underruns() reads.
  ForeignPlayer(const std::string& server, const std::string& sink, const std::vector<float>& signal, bool loop,
                bool own_child = false, int latency_ms = 200, const std::vector<std::string>& extra_args = {},
                bool count_underruns = false) {
    start(server, sink, signal, loop, own_child, latency_ms, extra_args, count_underruns);
  }

  static std::vector<float> tone(double freq_hz, double amplitude) {
    std::vector<float> out(48000);
    for (std::size_t i = 0; i < out.size(); ++i)
      out[i] = static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * freq_hz * i / 48000.0));
    return out;
  }

 private:
  void start(const std::string& server, const std::string& sink, const std::vector<float>& tone, bool loop,
             bool own_child, int latency_ms, const std::vector<std::string>& extra_args, bool count_underruns) {
    // Everything the children need is made before fork: they only call
    // async-signal-safe functions.
    std::vector<std::string> args = {"pacat",          "--playback",        "--device=" + sink,
                                     "--rate=48000",   "--channels=1",      "--format=float32le",
                                     "--latency-msec=" + std::to_string(latency_ms), "--client-name=foreign-player", "--stream-name=tone"};
    if (!server.empty()) args.push_back("--server=" + server);
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    // Reports in untranslated words, so that they can be counted.
    std::vector<std::string> env = {"LC_ALL=C"};
    for (char** e = environ; *e; ++e) {
      if (!std::string_view(*e).starts_with("LC_ALL=")) env.emplace_back(*e);
    }
    int report_file = -1;
    if (count_underruns) {
      args.emplace_back("--verbose");
      report_dir_.emplace("foreign-player");
      report_path_ = (*report_dir_ / "pacat.log").string();
      report_file = ::open(report_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (report_file < 0) {
        ADD_FAILURE() << "cannot create " << report_path_;
        return;
      }
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    int report[2];
    if (::pipe(report) != 0) {
      ADD_FAILURE() << "pipe";
      return;
    }
    const pid_t child = ::fork();
    if (child < 0) {
      ADD_FAILURE() << "fork";
      return;
    }
    if (child == 0) {
      ::close(report[0]);
      // A group of its own, so that the whole player goes with one kill.
      if (own_child) {
        ::setpgid(0, 0);
      } else {
        ::setsid();
        // The player proper is a grandchild: once this child exits, init
        // adopts it and the test's process tree no longer holds it.
        if (::fork() != 0) ::_exit(0);
      }
      play(argv.data(), envp.data(), tone, loop, report[1], report_file);
    }
    if (report_file >= 0) ::close(report_file);
    ::close(report[1]);
    pid_t pids[2] = {0, 0};
    std::size_t got = 0;
    while (got < sizeof pids) {
      const ssize_t n = ::read(report[0], reinterpret_cast<char*>(pids) + got, sizeof pids - got);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    ::close(report[0]);
    if (!own_child) ::waitpid(child, nullptr, 0);
    own_child_ = own_child;
    child_ = child;
    player_pid_ = pids[0];
    group_ = pids[1];
    EXPECT_GT(player_pid_, 0) << "the player did not start";
  }

 public:
  ~ForeignPlayer() { stop(); }
  ForeignPlayer(const ForeignPlayer&) = delete;
  ForeignPlayer& operator=(const ForeignPlayer&) = delete;

  // The pid that pacat reports as application.process.id.
  int pid() const { return player_pid_; }

  // The underruns that pacat has reported so far (each one a stretch of
  // silence in the sink where its signal should be); only when asked for at
  // the start. A report comes once pacat gets to run, which on a loaded
  // machine may be a while after the gap.
  int underruns() const {
    std::ifstream in(report_path_);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    int n = 0;
    for (auto at = text.find(kUnderrun); at != std::string::npos; at = text.find(kUnderrun, at + 1)) ++n;
    return n;
  }

  void stop() {
    if (group_ > 0) ::kill(-group_, SIGKILL);
    if (own_child_ && child_ > 0) ::waitpid(child_, nullptr, 0);
    group_ = 0;
    child_ = 0;
  }

 private:
  static constexpr std::string_view kUnderrun = "Stream underrun.";

  // In the player's process: a writer child feeds the signal (forever when
  // looping) through a pipe into pacat, which replaces this process; pacat
  // plays out what it got and ends when the writer is done. Its standard
  // error goes to `report_file` when there is one.
  [[noreturn]] static void play(char** argv, char** envp, const std::vector<float>& tone, bool loop, int report_fd,
                                int report_file) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) ::_exit(1);
    if (::fork() == 0) {
      ::close(pipe_fds[0]);
      const char* data = reinterpret_cast<const char*>(tone.data());
      const std::size_t bytes = tone.size() * sizeof(float);
      for (;;) {
        for (std::size_t done = 0; done < bytes;) {
          const ssize_t n = ::write(pipe_fds[1], data + done, bytes - done);
          if (n <= 0) ::_exit(0);
          done += static_cast<std::size_t>(n);
        }
        if (!loop) ::_exit(0);
      }
    }
    ::close(pipe_fds[1]);
    ::dup2(pipe_fds[0], 0);
    ::close(pipe_fds[0]);
    const pid_t ids[2] = {::getpid(), ::getpgrp()};
    [[maybe_unused]] ssize_t n = ::write(report_fd, ids, sizeof ids);
    ::close(report_fd);
    if (report_file >= 0) {
      ::dup2(report_file, 2);
      ::close(report_file);
    }
    ::execvpe(argv[0], argv, envp);
    ::_exit(127);
  }

  std::optional<TempDir> report_dir_;  // removed with the player
  std::string report_path_;
  bool own_child_ = false;
  pid_t child_ = 0;
  pid_t player_pid_ = 0;
  pid_t group_ = 0;
};

}  // namespace omvi::testing
