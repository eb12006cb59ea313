// Hands lines to a writer thread ("omvi-log") so that a caller never waits on a
// disk or a terminal: write() only copies the line into a bounded queue. When the
// queue is full the line is dropped and counted; the writer reports the count
// once there is room again. Lines keep the time and thread of the call.
#pragma once

#include "core/log.h"
#include "core/named_thread.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>

namespace omvi::core {

class BackgroundLogSink final : public LogSink {
 public:
  // `out` must outlive this sink.
  explicit BackgroundLogSink(LogSink& out, std::size_t max_queued = 4096);
  // Writes what is queued, then stops the writer thread.
  ~BackgroundLogSink() override;

  // Any thread but a real-time one (it takes a short lock and copies).
  void write(LogLevel level, std::string_view area, std::string_view message) noexcept override;
  void write_record(const LogRecord& r) noexcept override;

  // Waits until everything queued so far is written. Any thread but the writer.
  void flush();

  std::uint64_t num_dropped() const;

 private:
  struct Line {
    std::chrono::system_clock::time_point time;
    LogLevel level;
    std::string thread;
    std::string area;
    std::string message;
  };
  void run(std::stop_token stop);

  LogSink& out_;
  const std::size_t max_queued_;
  mutable std::mutex mutex_;
  std::condition_variable_any cv_;
  std::condition_variable_any idle_cv_;
  std::deque<Line> queue_;
  bool writing_ = false;
  std::uint64_t dropped_ = 0;
  std::uint64_t dropped_unreported_ = 0;
  NamedThread thread_;  // last: starts after the rest is ready
};

}  // namespace omvi::core
