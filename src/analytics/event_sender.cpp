/*
 * Hands event bodies from any thread to one posting thread through a bounded queue. The
 * constructor checks the address and starts the thread only when bodies may go there; otherwise
 * `post` refuses them all. The mutex guards the queue and both counters, and is not held during a
 * request, so `post` never waits for the network.
 */
#include "analytics/event_sender.h"

#include "net/url.h"

namespace omvi::analytics {

EventSender::EventSender(SenderOptions options, core::LogSink& log)
    : options_(std::move(options)), log_(log, "analytics") {
  if (options_.base_url.empty()) return;
  url_ = net::join_url(options_.base_url, kCapturePath);
  auto url = net::parse_url(url_);
  if (!url) {
    log_.warn("analytics off: the collector address does not read: " + url.error());
    return;
  }
  if (!net::may_carry_secret(*url)) {
    log_.warn("analytics off: the collector is neither https nor a loopback address");
    return;
  }
  // With no places at all every body would be dropped.
  if (options_.capacity == 0) options_.capacity = 1;
  // Read without a lock, so it is set before the thread starts and not changed afterwards.
  active_ = true;
  thread_ = core::NamedThread("omvi-analytics", [this](std::stop_token stop) { run(std::move(stop)); }, log);
}

EventSender::~EventSender() {
  thread_.request_stop();
  {
    std::lock_guard lock(mutex_);  // the thread sees the stop before it waits again
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool EventSender::post(std::string body) {
  if (!active_) return false;
  {
    std::lock_guard lock(mutex_);
    if (queue_.size() >= options_.capacity) {
      ++dropped_;
      return false;
    }
    queue_.push_back(std::move(body));
  }
  wake_.notify_one();
  return true;
}

std::uint64_t EventSender::dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

std::uint64_t EventSender::finished() const {
  std::lock_guard lock(mutex_);
  return finished_;
}

void EventSender::run(std::stop_token stop) {
  for (;;) {
    std::string body;
    {
      std::unique_lock lock(mutex_);
      // Returns the predicate's value: after a stop it ends the loop once the queue is empty.
      if (!wake_.wait(lock, stop, [this] { return !queue_.empty(); })) return;
      body = std::move(queue_.front());
      queue_.pop_front();
    }
    net::HttpRequest request;
    request.method = "POST";
    request.url = url_;
    request.body = std::move(body);
    request.add_header("Content-Type", "application/json");
    request.carries_secret = true;
    request.timeout = options_.timeout;
    request.max_body_bytes = 64 << 10;
    // Lets the destructor abandon a request under way instead of waiting out its timeout.
    request.stop = stop;
    // The answer and any failure are ignored: an event that is not delivered is lost.
    (void)client_.send(request);
    std::lock_guard lock(mutex_);
    ++finished_;
  }
}

}  // namespace omvi::analytics
