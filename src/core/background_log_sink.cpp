/*
 * Takes log output off the calling threads: callers copy records into a bounded queue, and one
 * thread swaps out the whole queue and writes it to `out_` with the mutex released. Records
 * arriving at a full queue are dropped and counted. The destructor joins the thread, which returns
 * only once the queue is empty.
 */
#include "core/background_log_sink.h"

#include <utility>

namespace omvi::core {

BackgroundLogSink::BackgroundLogSink(LogSink& out, std::size_t max_queued)
    : out_(out), max_queued_(max_queued), thread_("omvi-log", [this](std::stop_token st) { run(st); }) {}

BackgroundLogSink::~BackgroundLogSink() {
  thread_.request_stop();
  thread_.join();
}

void BackgroundLogSink::write(LogLevel level, std::string_view area, std::string_view message) noexcept {
  write_record(make_log_record(level, area, message));
}

void BackgroundLogSink::write_record(const LogRecord& r) noexcept {
  try {
    Line line{r.time, r.level, std::string(r.thread), std::string(r.area), std::string(r.message)};
    std::lock_guard lock(mutex_);
    if (queue_.size() >= max_queued_) {
      ++dropped_;
      // Reset whenever the writer reports it, while `dropped_` keeps the total.
      ++dropped_unreported_;
      return;
    }
    queue_.push_back(std::move(line));
  } catch (...) {
    return;
  }
  cv_.notify_one();
}

void BackgroundLogSink::flush() {
  std::unique_lock lock(mutex_);
  // An empty queue is not enough: the writer may still be writing the batch it swapped out.
  idle_cv_.wait(lock, [&] { return queue_.empty() && !writing_; });
}

std::uint64_t BackgroundLogSink::num_dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

void BackgroundLogSink::run(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  for (;;) {
    cv_.wait(lock, stop, [&] { return !queue_.empty(); });
    if (queue_.empty()) {
      // Checked only on an empty queue, so lines queued before the stop are still written.
      if (stop.stop_requested()) return;
      continue;
    }
    std::deque<Line> batch;
    batch.swap(queue_);
    const std::uint64_t dropped = std::exchange(dropped_unreported_, 0);
    writing_ = true;
    lock.unlock();
    for (const Line& l : batch) out_.write_record(LogRecord{l.time, l.level, l.thread, l.area, l.message});
    if (dropped > 0) {
      out_.write(LogLevel::warn, "log", std::to_string(dropped) + " lines dropped: writer fell behind");
    }
    lock.lock();
    writing_ = false;
    idle_cv_.notify_all();
  }
}

}  // namespace omvi::core
