// The analytics sender: one thread "omvi-analytics" posts the queued event
// bodies to the collector one at a time. The queue is bounded: when it is full
// a new body is dropped and counted, so a collector that never answers costs
// memory up to the bound and never blocks the caller. It never uses the
// runtime's pools, whose threads serve the commands.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "core/log.h"
#include "core/named_thread.h"
#include "net/http_client.h"

namespace omvi::analytics {

// The collector's capture path under the base address.
inline constexpr std::string_view kCapturePath = "/i/v0/e/";

struct SenderOptions {
  // Scheme and host of the collector; empty: nothing is posted. Bodies hold
  // the e-mail of "$identify", so only https or plain http to a loopback
  // address is used.
  std::string base_url;
  std::size_t capacity = 128;
  std::chrono::milliseconds timeout{30'000};  // one post, in all
};

class EventSender {
 public:
  // Starts the thread unless the base address is empty or refused (logged once).
  EventSender(SenderOptions options, core::LogSink& log);
  // Stops the thread: a post under way is abandoned, queued bodies are dropped.
  ~EventSender();
  EventSender(const EventSender&) = delete;
  EventSender& operator=(const EventSender&) = delete;

  // Queues one body; false when it was dropped (no collector, or the queue is
  // full). Never waits on the network. Any thread.
  bool post(std::string body);

  // Whether bodies go anywhere. Any thread.
  bool active() const { return active_; }
  // Bodies dropped because the queue was full. Any thread.
  std::uint64_t dropped() const;
  // Posts finished (answered or failed). Any thread.
  std::uint64_t finished() const;

 private:
  void run(std::stop_token stop);

  SenderOptions options_;
  core::Logger log_;
  std::string url_;
  bool active_ = false;
  net::HttpClient client_;
  mutable std::mutex mutex_;
  std::condition_variable_any wake_;
  std::deque<std::string> queue_;
  std::uint64_t dropped_ = 0;
  std::uint64_t finished_ = 0;
  core::NamedThread thread_;  // last: stops before the members it uses go
};

}  // namespace omvi::analytics
